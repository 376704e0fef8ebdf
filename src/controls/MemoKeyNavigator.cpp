/*
 * Maps arrow, paging, Home and End keys to a new caret position and hands it to the view's
 * MoveCaret, with Shift extending the selection. Vertical moves store an x in m_goalX and reuse it
 * on the next vertical move. Keys not handled here return false, leaving the event unhandled.
 */
#include "controls/MemoKeyNavigator.h"

#include "controls/MemoView.h"

#include <QKeyEvent>

#include <algorithm>
#include <climits>
#include <cmath>

bool MemoKeyNavigator::KeyPress(QKeyEvent *event)
{
    const MemoBuffer &text = m_view.m_text;
    const MemoGeometry &geometry = m_view.m_geometry;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const qint64 caret = m_view.m_caret;
    const MemoBuffer::RowCol at = text.RowColOf(caret, m_view.m_caretRowEnd);
    switch (event->key()) {
    case Qt::Key_Left:
        // Without Shift, Left over a selection collapses it to its start instead of stepping back
        // a byte.
        m_view.MoveCaret(!shift && m_view.SelLength() ? m_view.SelStart() : text.StepBack(caret), shift);
        return true;
    case Qt::Key_Right:
        m_view.MoveCaret(!shift && m_view.SelLength() ? m_view.SelStart() + m_view.SelLength() : text.StepForward(caret),
                         shift);
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
        // The column aimed at stays while the caret passes shorter rows.
        const qreal goal = m_view.m_goalX >= 0 ? m_view.m_goalX : geometry.XOf(at.row, at.col) + geometry.LeftPixels();
        const qint64 page = geometry.VisibleRows();
        qint64 step = 1;
        if (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown) {
            step = page;
            const qint64 sign = event->key() == Qt::Key_PageUp ? -1 : 1;
            // Paging scrolls the view by a page as well as moving the caret a page of rows.
            m_view.SetTopRow(m_view.TopRow() + sign * page);
        }
        const bool up = event->key() == Qt::Key_Up || event->key() == Qt::Key_PageUp;
        const qint64 row = std::clamp<qint64>(at.row + (up ? -step : step), 0, text.Rows() - 1);
        bool rowEnd = false;
        qint64 col;
        if (geometry.Proportional())
            col = geometry.OffsetAtX(text.RowAt(row), goal - geometry.LeftPixels());
        else
            col = qint64(std::lround(goal / geometry.CellWidth()));
        const qint64 pos = text.PosAt(row, col, &rowEnd);
        m_view.MoveCaret(pos, shift, rowEnd, true);
        m_view.m_goalX = goal;
        return true;
    }
    case Qt::Key_Home:
        m_view.MoveCaret(ctrl ? 0 : text.PosAt(at.row, 0), shift);
        return true;
    case Qt::Key_End: {
        bool rowEnd = false;
        // LLONG_MAX / 2 asks PosAt for the far end of the row, and the rowEnd it sets goes on to
        // MoveCaret.
        const qint64 pos = ctrl ? text.Length() : text.PosAt(at.row, LLONG_MAX / 2, &rowEnd);
        m_view.MoveCaret(pos, shift, rowEnd);
        return true;
    }
    default:
        return false;
    }
}
