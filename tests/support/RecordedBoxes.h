#pragma once
// Message boxes answered without an operator, each kept for the test to check.
#include "platform/Dialogs.h"

#include <QList>
#include <QString>

struct RecordedBox {
    QObject *owner;
    QString text;
    QString caption;
    unsigned flags;
};

// Reads like the list of boxes shown since Install, oldest first.
class RecordedBoxes {
public:
    RecordedBoxes() = default;
    RecordedBoxes(const RecordedBoxes &) = delete;
    RecordedBoxes &operator=(const RecordedBoxes &) = delete;
    ~RecordedBoxes() { Remove(); }

    // Forgets the boxes so far and records every box from now on, answering
    // a question (Yes/No, Connect Anyway/Cancel) with `answer` and any other
    // box with OK.
    void Install();
    // Back to no handler: boxes go to standard error.
    void Remove();

    int answer = IDYES;

    void clear() { m_boxes.clear(); }
    qsizetype size() const { return m_boxes.size(); }
    bool isEmpty() const { return m_boxes.isEmpty(); }
    const RecordedBox &operator[](qsizetype index) const { return m_boxes[index]; }

private:
    QList<RecordedBox> m_boxes;
    bool m_installed = false;
};
