#pragma once
// The standard edit commands of a pane and their keys: undo, redo, cut,
// copy, paste, delete and select all. Read-only panes copy and select all,
// and nothing more. What a pane copies pastes back into a pane byte for
// byte (MemoClipboard).
#include "controls/MemoController.h"

class MemoEditHistory;

class MemoEditCommands : public MemoController {
public:
    MemoEditCommands(MemoView &view, MemoEditHistory &history) : MemoController(view), m_history(history) {}
    bool KeyPress(QKeyEvent *event) override;

    void Copy();
    void Cut();
    void Paste();
    void DeleteSelection();

private:
    MemoEditHistory &m_history;
};
