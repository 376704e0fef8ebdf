#pragma once
// Typing into an editable pane: Backspace and Delete (a CR LF goes whole),
// Enter as CR LF, printable keys and text composed by the input method, each
// as 8-bit text (TypedToBytes) in place of the selection. Characters typed
// one after the other undo together.
#include "controls/MemoController.h"

#include <QVariant>

class MemoEditHistory;
class QInputMethodEvent;

class MemoTextEditor : public MemoController {
public:
    MemoTextEditor(MemoView &view, MemoEditHistory &history) : MemoController(view), m_history(history) {}
    bool KeyPress(QKeyEvent *event) override;
    void InputMethod(QInputMethodEvent *event);
    // What the input method asks of the pane; invalid for what it leaves to Qt.
    QVariant InputMethodQuery(Qt::InputMethodQuery query) const;

private:
    void Backspace();
    void DeleteForward();

    MemoEditHistory &m_history;
};
