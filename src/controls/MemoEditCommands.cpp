/*
 * Handles the standard editing keys and the clipboard commands of a pane. KeyPress walks a fixed
 * table of standard key sequences. A command that edits is skipped in a read-only pane, so
 * KeyPress returns false and the view offers the key to its next controller. Cut, Paste and Delete
 * type through m_history, which replaces the selection.
 */
#include "controls/MemoEditCommands.h"

#include "controls/MemoClipboard.h"
#include "controls/MemoEditHistory.h"
#include "controls/MemoView.h"

#include <QKeyEvent>

bool MemoEditCommands::KeyPress(QKeyEvent *event)
{
    struct Command {
        QKeySequence::StandardKey key;
        void (*run)(MemoView &view);
        bool edits;
    };
    static constexpr Command kCommands[] = {
        {QKeySequence::SelectAll, [](MemoView &view) { view.selectAll(); }, false},
        {QKeySequence::Copy, [](MemoView &view) { view.copy(); }, false},
        {QKeySequence::Undo, [](MemoView &view) { view.undo(); }, true},
        {QKeySequence::Redo, [](MemoView &view) { view.redo(); }, true},
        {QKeySequence::Cut, [](MemoView &view) { view.cut(); }, true},
        {QKeySequence::Paste, [](MemoView &view) { view.paste(); }, true},
    };
    for (const Command &command : kCommands) {
        // Ctrl+V in a read-only pane matches no row and is not taken here.
        if ((!command.edits || !m_view.ReadOnly()) && event->matches(command.key)) {
            command.run(m_view);
            return true;
        }
    }
    return false;
}

void MemoEditCommands::Copy()
{
    // With nothing selected the clipboard keeps what it held.
    if (m_view.SelLength() > 0)
        OfferBytes(m_view.SelText());
}

void MemoEditCommands::Cut()
{
    if (m_view.ReadOnly() || m_view.SelLength() == 0)
        return;
    Copy();
    // Typing an empty run over the selection removes it after the copy.
    m_history.Type(MemoBuffer::Run(), false);
}

void MemoEditCommands::Paste()
{
    if (!m_view.ReadOnly())
        m_history.TypeBytes(PastedBytes(), false);
}

void MemoEditCommands::DeleteSelection()
{
    if (!m_view.ReadOnly() && m_view.SelLength() > 0)
        m_history.Type(MemoBuffer::Run(), false);
}
