/*
 * Turns keystrokes and input-method commits into edits of a MemoView, made through
 * MemoEditHistory. KeyPress and InputMethod decline in a read-only pane, so the key or event is
 * left to others. A deletion widens an empty selection by one step and has the history replace it
 * with nothing. Typed text replaces the selection through TypeBytes. InputMethodQuery answers from
 * the view's model and caret, in int offsets within the caret's line.
 */
#include "controls/MemoTextEditor.h"

#include "controls/MemoEditHistory.h"
#include "controls/MemoView.h"
#include "text/ByteText.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

#include <algorithm>
#include <climits>

bool MemoTextEditor::KeyPress(QKeyEvent *event)
{
    if (m_view.ReadOnly())
        return false;
    // Shift and the keypad flag are masked off, so Shift+Backspace or keypad Enter still counts as
    // the plain key; with any other modifier the key goes on to the text check below.
    const Qt::KeyboardModifiers plain = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    if (plain == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Backspace:
            Backspace();
            return true;
        case Qt::Key_Delete:
            DeleteForward();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_history.TypeBytes(QByteArray("\r\n", 2), true);
            return true;
        default:
            break;
        }
    }
    const QString text = event->text();
    // Text holding any control code is declined, and so is any key with Ctrl or Meta held, so
    // shortcuts are never typed as characters.
    const bool printable =
        !text.isEmpty() && std::none_of(text.begin(), text.end(), [](QChar c) { return IsControlCode(c.unicode()); });
    if (!printable || (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)))
        return false;
    m_history.TypeBytes(TypedToBytes(text), true);
    return true;
}

void MemoTextEditor::Backspace()
{
    if (m_view.SelLength() == 0)
        m_view.m_anchor = m_view.m_text.StepBack(m_view.m_caret);
    m_history.Type(MemoBuffer::Run(), false);
}

void MemoTextEditor::DeleteForward()
{
    const MemoBuffer &text = m_view.m_text;
    if (m_view.SelLength() == 0)
        m_view.m_anchor = text.StepForward(text.Snap(m_view.m_caret));
    m_history.Type(MemoBuffer::Run(), false);
}

void MemoTextEditor::InputMethod(QInputMethodEvent *event)
{
    if (m_view.ReadOnly()) {
        event->ignore();
        return;
    }
    if (!event->commitString().isEmpty())
        m_history.TypeBytes(TypedToBytes(event->commitString()), true);
    event->accept();
}

QVariant MemoTextEditor::InputMethodQuery(Qt::InputMethodQuery query) const
{
    const MemoBuffer &text = m_view.m_text;
    const qint64 caret = m_view.m_caret;
    switch (query) {
    case Qt::ImEnabled:
        return !m_view.ReadOnly();
    case Qt::ImCursorRectangle:
        return m_view.CaretRect();
    case Qt::ImFont:
        return m_view.font();
    case Qt::ImHints:
        return int(Qt::ImhNone);
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
        // Within the caret's line, as far as an int reaches.
        const qint64 pos = query == Qt::ImCursorPosition ? caret : m_view.m_anchor;
        const qint64 lineStart = text.LineStart(text.LineOf(caret));
        // The offset is counted from the start of the caret's line and clamped: a caret at
        // 1,000,005 on a line starting at 1,000,000 reports 5.
        return int(std::clamp<qint64>(pos - lineStart, 0, INT_MAX));
    }
    case Qt::ImSurroundingText: {
        const qint64 line = text.LineOf(caret);
        const qint64 start = text.LineStart(line);
        // At most 4096 bytes of the line are given, read as Latin-1 with one character per byte.
        return QString::fromLatin1(text.Bytes(start, std::min<qint64>(text.LineLength(line), 4096)));
    }
    case Qt::ImCurrentSelection:
        return QString::fromLatin1(text.Bytes(m_view.SelStart(), std::min<qint64>(m_view.SelLength(), 4096)));
    default:
        return QVariant();
    }
}
