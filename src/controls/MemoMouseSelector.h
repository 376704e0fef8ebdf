#pragma once
// Selecting with the mouse: a left press puts the caret (with Shift, moves
// the selection's far end), a drag extends the selection and scrolls while
// the pointer is outside the viewport, a release offers the selection as the
// X11 primary selection, and a double-click selects a word.
#include <QPoint>
#include <QTimer>

class MemoView;
class QMouseEvent;

class MemoMouseSelector {
public:
    explicit MemoMouseSelector(MemoView &view);
    MemoMouseSelector(const MemoMouseSelector &) = delete;
    MemoMouseSelector &operator=(const MemoMouseSelector &) = delete;

    // Whether the press and the release were this controller's.
    bool Press(QMouseEvent *event);
    void Move(QMouseEvent *event);
    bool Release(QMouseEvent *event);
    void DoubleClick(QMouseEvent *event);

private:
    void DragTo(const QPoint &point);
    void AutoScroll();
    // The selection's far end to the byte under the drag point.
    void SelectToDragPoint();

    MemoView &m_view;
    bool m_dragging = false;
    QPoint m_dragPoint;
    QTimer m_autoScroll;
};
