#pragma once
// The right-click menu of a pane: the edit commands with their shortcuts,
// each enabled when it can act. A read-only pane offers Copy and Select All.
class MemoView;
class QContextMenuEvent;

class MemoContextMenu {
public:
    explicit MemoContextMenu(MemoView &view) : m_view(view) {}
    MemoContextMenu(const MemoContextMenu &) = delete;
    MemoContextMenu &operator=(const MemoContextMenu &) = delete;

    void Exec(QContextMenuEvent *event);

private:
    MemoView &m_view;
};
