#pragma once
// A position along the rows or columns of a pane, which can pass what a
// scroll bar's int counts (32 GiB received are some 2·10⁹ rows). The
// position is kept exact here; the bar shows it scaled, one of its steps
// standing for several rows once there are more than it counts well, and a
// move of the bar by the operator is scaled back.
#include <QObject>
#include <QtGlobal>

class QScrollBar;

class WideScroll : public QObject {
public:
    explicit WideScroll(QScrollBar *bar);

    // Positions 0..maximum, `page` of them shown at a time.
    void SetRange(qint64 maximum, qint64 page);
    qint64 Value() const { return m_value; }
    qint64 Maximum() const { return m_maximum; }
    bool AtEnd() const { return m_value >= m_maximum; }
    // Clamped to the range.
    void SetValue(qint64 value);

private:
    void Show();
    void Moved(int value);

    QScrollBar *m_bar;
    qint64 m_value = 0;
    qint64 m_maximum = 0;
    qint64 m_scale = 1;
    bool m_showing = false;
};
