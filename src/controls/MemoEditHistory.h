#pragma once
// The operator's edits of a pane, kept so that they can be undone and redone.
// Typing, the editing keys, cut, paste and edits from assistive technology
// all change the text here; the program's own changes (SetText, SetSelText,
// Clear) make the history forget, since its steps no longer fit the text.
#include "text/MemoBuffer.h"

#include <QByteArray>

#include <vector>

class MemoView;

class MemoEditHistory {
public:
    explicit MemoEditHistory(MemoView &view) : m_view(view) {}
    MemoEditHistory(const MemoEditHistory &) = delete;
    MemoEditHistory &operator=(const MemoEditHistory &) = delete;

    // Puts text in place of the selection as one step, the caret after it.
    // Characters typed one after the other (`typing`) make one step together.
    void Type(MemoBuffer::Run text, bool typing);
    // The same, from bytes. Callers keep a read-only pane's text as it is;
    // such a pane has no history to undo or redo.
    void TypeBytes(const QByteArray &bytes, bool typing);
    void Undo();
    void Redo();
    bool CanUndo() const { return m_done > 0; }
    bool CanRedo() const { return m_done < m_edits.size(); }
    // The next typed character starts a step of its own.
    void EndTyping() { m_typingOpen = false; }
    void Forget();

private:
    // At pos, `removed` gave way to `inserted`.
    struct Edit {
        qint64 pos;
        MemoBuffer::Run removed;
        MemoBuffer::Run inserted;
        qint64 anchor;  // the selection before it
        qint64 caret;
        bool typing;
    };

    MemoView &m_view;
    std::vector<Edit> m_edits;
    size_t m_done = 0;          // edits applied; those after it can be redone
    bool m_typingOpen = false;  // the next typed character joins the last edit
};
