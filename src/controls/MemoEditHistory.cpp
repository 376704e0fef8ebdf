/*
 * Records each replacement of the selection as an Edit with the bytes it removed and inserted, and
 * replays Edits backwards and forwards through the view's Replace. m_done splits m_edits into
 * applied steps and redoable ones.
 */
#include "controls/MemoEditHistory.h"

#include "controls/MemoView.h"

void MemoEditHistory::Type(MemoBuffer::Run text, bool typing)
{
    const qint64 pos = m_view.SelStart();
    const qint64 length = text.Length();
    // An empty insertion over an empty selection changes nothing and records no step.
    if (m_view.SelLength() == 0 && length == 0)
        return;
    const qint64 anchor = m_view.m_anchor;
    const qint64 caret = m_view.m_caret;
    const MemoBuffer::Run inserted = text;
    MemoBuffer::Run removed = m_view.Replace(pos, m_view.SelLength(), std::move(text), pos + length, pos + length);
    // A new edit drops every step that could still be redone.
    m_edits.resize(m_done);
    // Characters typed one after the other undo together.
    Edit *last = m_edits.empty() ? nullptr : &m_edits.back();
    // Joining needs nothing replaced and the new text to start where the last insertion ended.
    // Typing "a" at 10 and then "b" at 11 gives one Edit at 10, whose inserted part is reread from
    // the buffer as both bytes.
    if (typing && m_typingOpen && last && last->typing && removed.IsEmpty() &&
        last->pos + last->inserted.Length() == pos) {
        last->inserted = m_view.m_text.Part(last->pos, last->inserted.Length() + length);
    } else {
        m_edits.push_back({pos, std::move(removed), inserted, anchor, caret, typing});
        m_done = m_edits.size();
    }
    m_typingOpen = typing;
    m_view.RestartBlink();
}

void MemoEditHistory::TypeBytes(const QByteArray &bytes, bool typing)
{
    Type(MemoBuffer::Run::Copy(bytes.constData(), bytes.size()), typing);
}

void MemoEditHistory::Undo()
{
    if (m_done == 0)
        return;
    const Edit &edit = m_edits[--m_done];
    m_typingOpen = false;
    m_view.Replace(edit.pos, edit.inserted.Length(), edit.removed, edit.anchor, edit.caret);
}

void MemoEditHistory::Redo()
{
    if (m_done >= m_edits.size())
        return;
    const Edit &edit = m_edits[m_done++];
    const qint64 end = edit.pos + edit.inserted.Length();
    m_typingOpen = false;
    m_view.Replace(edit.pos, edit.removed.Length(), edit.inserted, end, end);
}

void MemoEditHistory::Forget()
{
    m_edits.clear();
    m_done = 0;
    m_typingOpen = false;
}
