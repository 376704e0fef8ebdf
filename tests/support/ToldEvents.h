#pragma once
// What the text panes tell assistive technology, kept while this is held; it
// can also make a listener seem present (QAccessible::setActive), as the
// platform does when a screen reader starts. For tests that link the
// controls: header only, so the support library stays below them.
#include "controls/TextAccessibility.h"

#include <QAccessible>
#include <QList>
#include <QStringList>

struct ToldEvent {
    const QObject *pane;
    QAccessible::Event type;
    int pos;
    QString removed;
    QString inserted;
    int cursor;
};

class ToldEvents {
public:
    // Without `listening`, only keeps what would be told regardless.
    explicit ToldEvents(bool listening = true)
    {
        s_current = this;
        accessibility_seam::SetEventSink(&Record);
        if (listening)
            QAccessible::setActive(true);
    }
    ~ToldEvents()
    {
        QAccessible::setActive(false);
        accessibility_seam::SetEventSink(nullptr);
        s_current = nullptr;
    }
    ToldEvents(const ToldEvents &) = delete;
    ToldEvents &operator=(const ToldEvents &) = delete;

    // What one pane was told, each as `insert 4 "01AB"`, `remove 0 "ab"`,
    // `update 0 "ab" "xy"`, `caret 3` or `selection 1 3`.
    QStringList Of(const QObject *pane) const
    {
        QStringList told;
        for (const ToldEvent &event : m_told) {
            if (event.pane != pane)
                continue;
            const auto quoted = [](const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); };
            switch (event.type) {
            case QAccessible::TextInserted:
                told << QStringLiteral("insert %1 %2").arg(event.pos).arg(quoted(event.inserted));
                break;
            case QAccessible::TextRemoved:
                told << QStringLiteral("remove %1 %2").arg(event.pos).arg(quoted(event.removed));
                break;
            case QAccessible::TextUpdated:
                told << QStringLiteral("update %1 %2 %3").arg(event.pos).arg(quoted(event.removed), quoted(event.inserted));
                break;
            case QAccessible::TextCaretMoved:
                told << QStringLiteral("caret %1").arg(event.cursor);
                break;
            case QAccessible::TextSelectionChanged:
                told << QStringLiteral("selection %1 %2").arg(event.pos).arg(event.cursor);
                break;
            default:
                told << QStringLiteral("event %1").arg(int(event.type));
            }
        }
        return told;
    }
    const QList<ToldEvent> &All() const { return m_told; }
    void clear() { m_told.clear(); }

private:
    static void Record(QAccessibleEvent *event)
    {
        if (!s_current)
            return;
        ToldEvent told{event->object(), event->type(), -1, {}, {}, -1};
        switch (event->type()) {
        case QAccessible::TextInserted: {
            const auto *insert = static_cast<QAccessibleTextInsertEvent *>(event);
            told.pos = insert->changePosition();
            told.inserted = insert->textInserted();
            told.cursor = insert->cursorPosition();
            break;
        }
        case QAccessible::TextRemoved: {
            const auto *remove = static_cast<QAccessibleTextRemoveEvent *>(event);
            told.pos = remove->changePosition();
            told.removed = remove->textRemoved();
            told.cursor = remove->cursorPosition();
            break;
        }
        case QAccessible::TextUpdated: {
            const auto *update = static_cast<QAccessibleTextUpdateEvent *>(event);
            told.pos = update->changePosition();
            told.removed = update->textRemoved();
            told.inserted = update->textInserted();
            told.cursor = update->cursorPosition();
            break;
        }
        case QAccessible::TextCaretMoved:
            told.cursor = static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition();
            break;
        case QAccessible::TextSelectionChanged: {
            // The selection as [pos, cursor): its start and its end.
            const auto *selection = static_cast<QAccessibleTextSelectionEvent *>(event);
            told.pos = selection->selectionStart();
            told.cursor = selection->selectionEnd();
            break;
        }
        default:
            break;
        }
        s_current->m_told.append(told);
    }

    inline static ToldEvents *s_current = nullptr;
    QList<ToldEvent> m_told;
};
