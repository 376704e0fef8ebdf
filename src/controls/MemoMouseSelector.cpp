/*
 * Turns left-button presses, drags, releases and double-clicks into caret and selection changes on
 * the view. A press sets the caret and records the point; moves with the button held go to DragTo.
 * While the pointer is outside the viewport, DragTo runs a 50 ms timer, so AutoScroll scrolls a
 * row or column per tick and reselects up to the drag point.
 */
#include "controls/MemoMouseSelector.h"

#include "controls/MemoClipboard.h"
#include "controls/MemoView.h"

#include <QGuiApplication>
#include <QMouseEvent>

namespace {
constexpr int kAutoScrollMs = 50;
}

MemoMouseSelector::MemoMouseSelector(MemoView &view) : m_view(view)
{
    m_autoScroll.setInterval(kAutoScrollMs);
    // With the view as context object, the connection ends when the view is destroyed.
    QObject::connect(&m_autoScroll, &QTimer::timeout, &view, [this] { AutoScroll(); });
}

bool MemoMouseSelector::Press(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return false;
    bool rowEnd = false;
    const qint64 pos = m_view.m_geometry.PosAtPoint(event->position().toPoint(), &rowEnd);
    m_view.MoveCaret(pos, event->modifiers() & Qt::ShiftModifier, rowEnd);
    m_dragging = true;
    m_dragPoint = event->position().toPoint();
    return true;
}

void MemoMouseSelector::DragTo(const QPoint &point)
{
    m_dragPoint = point;
    m_view.m_goalX = -1;
    const QRect area = m_view.viewport()->rect();
    // With word wrap on, the pane does not scroll sideways, so only leaving above or below counts.
    const bool outside = point.y() < 0 || point.y() >= area.height() ||
                         (!m_view.WordWrap() && (point.x() < 0 || point.x() >= area.width()));
    if (outside && !m_autoScroll.isActive())
        m_autoScroll.start();
    else if (!outside)
        m_autoScroll.stop();
    SelectToDragPoint();
}

void MemoMouseSelector::SelectToDragPoint()
{
    // Sets the caret and its row-end flag directly, leaving m_anchor where the press put it, then
    // repaints and reports the selection.
    m_view.m_caret = m_view.m_geometry.PosAtPoint(m_dragPoint, &m_view.m_caretRowEnd);
    m_view.viewport()->update();
    m_view.TellSelection();
}

void MemoMouseSelector::Move(QMouseEvent *event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton))
        DragTo(event->position().toPoint());
}

bool MemoMouseSelector::Release(QMouseEvent *event)
{
    if (!m_dragging || event->button() != Qt::LeftButton)
        return false;
    DragTo(event->position().toPoint());
    m_dragging = false;
    m_autoScroll.stop();
    // The selection is offered only where the platform has a primary selection, and only when it
    // is not empty.
    if (QGuiApplication::clipboard()->supportsSelection() && m_view.SelLength() > 0)
        OfferBytes(m_view.SelText(), QClipboard::Selection);
    return true;
}

void MemoMouseSelector::DoubleClick(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const MemoBuffer::Range word = m_view.m_text.WordAt(m_view.m_geometry.PosAtPoint(event->position().toPoint()));
    // A point on no word leaves the selection as it was.
    if (word.start == word.end)
        return;
    m_view.m_anchor = word.start;
    m_view.MoveCaret(word.end, true);
    // With m_dragging cleared, later moves and the release leave the word selection alone.
    m_dragging = false;
}

void MemoMouseSelector::AutoScroll()
{
    const QRect area = m_view.viewport()->rect();
    if (m_dragPoint.y() < 0)
        m_view.SetTopRow(m_view.TopRow() - 1);
    else if (m_dragPoint.y() >= area.height())
        m_view.SetTopRow(m_view.TopRow() + 1);
    if (!m_view.WordWrap()) {
        if (m_dragPoint.x() < 0)
            m_view.SetLeftColumn(m_view.LeftColumn() - 1);
        else if (m_dragPoint.x() >= area.width())
            m_view.SetLeftColumn(m_view.LeftColumn() + 1);
    }
    SelectToDragPoint();
}
