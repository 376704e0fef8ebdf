#pragma once
// Moves the caret of a pane by key: Left and Right by a byte (a CR LF is one
// step), Up, Down, Page Up and Page Down by rows at the column aimed at,
// Home and End to the ends of the row, with Ctrl to the ends of the text;
// with Shift each extends the selection. Read-only panes navigate too.
#include "controls/MemoController.h"

class MemoKeyNavigator : public MemoController {
public:
    using MemoController::MemoController;
    bool KeyPress(QKeyEvent *event) override;
};
