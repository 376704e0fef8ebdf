#pragma once
// One way of driving a MemoView. The view offers each key press to its key
// controllers in turn until one takes it; the rest of a controller's events
// it hands to that controller alone.
class MemoView;
class QKeyEvent;

class MemoController {
public:
    explicit MemoController(MemoView &view) : m_view(view) {}
    virtual ~MemoController() = default;
    MemoController(const MemoController &) = delete;
    MemoController &operator=(const MemoController &) = delete;

    // Whether the key was this controller's to act on.
    virtual bool KeyPress(QKeyEvent *event) = 0;

protected:
    MemoView &m_view;
};
