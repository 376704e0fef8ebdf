/*
 * Holds the text model, the anchor and caret, and the scroll position, and hands key, input-method
 * and mouse events to the controllers, which change the text and selection back through the
 * private members. Appends only change the model and start a 16 ms single-shot timer, so a stream
 * of data is repainted on ticks. Whole-text and selection replacements repaint at once through
 * TextReplaced, which also stops that timer. Every change to text or selection ends by telling
 * assistive technology, but only while AccessibilityListens().
 */
#include "controls/MemoView.h"

#include "controls/MemoContextMenu.h"
#include "controls/MemoEditCommands.h"
#include "controls/MemoEditHistory.h"
#include "controls/MemoKeyNavigator.h"
#include "controls/MemoMouseSelector.h"
#include "controls/MemoPainter.h"
#include "controls/MemoTextEditor.h"
#include "controls/TextAccessibility.h"
#include "controls/WideScroll.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>

namespace {

constexpr int kRepaintMs = 16;  // at most ~60 repaints a second however fast text arrives

}  // namespace

// The member order in the class matters: m_history is declared before m_commands and m_editor, so
// it exists when they take a reference to it.
MemoView::MemoView(QWidget *parent)
    : QAbstractScrollArea(parent),
      m_history(std::make_unique<MemoEditHistory>(*this)),
      m_commands(std::make_unique<MemoEditCommands>(*this, *m_history)),
      m_navigator(std::make_unique<MemoKeyNavigator>(*this)),
      m_editor(std::make_unique<MemoTextEditor>(*this, *m_history)),
      m_mouse(std::make_unique<MemoMouseSelector>(*this)),
      m_menu(std::make_unique<MemoContextMenu>(*this))
{
    m_rows = new WideScroll(verticalScrollBar());
    m_columns = new WideScroll(horizontalScrollBar());
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setCursor(Qt::IBeamCursor);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_pending.setSingleShot(true);
    m_pending.setInterval(kRepaintMs);
    connect(&m_pending, &QTimer::timeout, this, &MemoView::FlushPending);
    // Records whether the operator has left the view at the end, so later appends keep following
    // the end only in that case.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { m_atEnd = m_rows->AtEnd(); });
    // Must come after both WideScroll objects exist, because MeasureFont calls Relayout, which
    // sets their ranges and values.
    MeasureFont();
    InstallTextAccessibility();
}

MemoView::~MemoView() = default;

void MemoView::SetWordWrap(bool on)
{
    if (on == m_wordWrap)
        return;
    m_wordWrap = on;
    // Wrapping leaves nothing to scroll sideways, and turning it off starts again at the left
    // edge.
    m_columns->SetValue(0);
    Relayout();
}

void MemoView::SetReadOnly(bool on)
{
    m_readOnly = on;
    setAttribute(Qt::WA_InputMethodEnabled, !on);
    // Edits recorded while editable are dropped when the pane becomes read-only.
    if (on)
        m_history->Forget();
}

QByteArray MemoView::Text() const { return m_text.Bytes(0, m_text.Length()); }

void MemoView::SetText(const QByteArray &text)
{
    SetText(MemoBuffer::Run::Copy(text.constData(), text.size()));
}

void MemoView::SetText(MemoBuffer::Run text, const LineBreaks *breaks)
{
    const bool tell = AccessibilityListens();
    // The old text is copied only when someone listens, capped at kToldTextLimit bytes, and before
    // Clear discards it.
    const MemoBuffer::Run removed = tell ? m_text.Part(0, std::min(m_text.Length(), kToldTextLimit)) : MemoBuffer::Run();
    const qint64 inserted = text.Length();
    m_text.Clear();
    m_text.SetText(std::move(text), breaks);
    m_history->Forget();
    // The caret is reset before TellReplaced, so the event reports caret 0 and not an offset into
    // the old text.
    m_anchor = m_caret = 0;
    if (tell)
        TellReplaced(0, removed, inserted);
    m_caretRowEnd = false;
    m_goalX = -1;
    // A newly loaded text is shown from its start and is not followed. Clear, by contrast, sets
    // m_atEnd so that later appends are followed.
    m_atEnd = false;
    m_rows->SetValue(0);
    m_columns->SetValue(0);
    TextReplaced();
    TellSelection();
}

void MemoView::Append(const char *data, qsizetype length)
{
    // A zero or negative length does nothing, so no repaint is scheduled.
    if (length <= 0)
        return;
    const qint64 pos = m_text.Length();
    m_text.Append(data, length);
    if (AccessibilityListens())
        TellReplaced(pos, MemoBuffer::Run(), length);
    ScheduleUpdate();
}

bool MemoView::AppendReceived(const char *data, qsizetype n, ReceivedStore::Failure *failure)
{
    if (n <= 0)
        return true;
    const qint64 pos = m_text.Length();
    // On failure nothing has been appended, told or scheduled.
    if (!m_text.AppendReceived(data, n, failure))
        return false;
    // Each received byte shows as two hex digits: 3 bytes tell 6 inserted characters.
    if (AccessibilityListens())
        TellReplaced(pos, MemoBuffer::Run(), 2 * n);
    ScheduleUpdate();
    return true;
}

void MemoView::AddLine(const QByteArray &line)
{
    const qint64 pos = m_text.Length();
    m_text.AppendLine(line.constData(), line.size());
    if (AccessibilityListens())
        TellReplaced(pos, MemoBuffer::Run(), m_text.Length() - pos);
    ScheduleUpdate();
}

void MemoView::Clear()
{
    const bool tell = AccessibilityListens();
    const MemoBuffer::Run removed = tell ? m_text.Part(0, std::min(m_text.Length(), kToldTextLimit)) : MemoBuffer::Run();
    m_text.Clear();
    m_history->Forget();
    m_anchor = m_caret = 0;
    if (tell)
        TellReplaced(0, removed, 0);
    m_caretRowEnd = false;
    m_goalX = -1;
    // An empty pane follows whatever is appended next.
    m_atEnd = true;
    TextReplaced();
    TellSelection();
}

void MemoView::SetSel(qint64 start, qint64 length)
{
    const qint64 n = m_text.Length();
    m_anchor = std::clamp<qint64>(start, 0, n);
    // The caret is anchor plus length, clamped. SetSel(8, 5) on 10 bytes gives anchor 8 and caret
    // 10; SetSel(5, -3) gives caret 2, before the anchor, with SelStart 2.
    m_caret = std::clamp<qint64>(m_anchor + length, 0, n);
    m_caretRowEnd = false;
    m_goalX = -1;
    // Moving the selection ends the current run of typing, so the next characters start a new undo
    // step.
    m_history->EndTyping();
    viewport()->update();
    TellSelection();
}

QByteArray MemoView::SelText() const { return m_text.Bytes(SelStart(), SelLength()); }

void MemoView::SetSelText(const QByteArray &text)
{
    SetSelText(MemoBuffer::Run::Copy(text.constData(), text.size()));
}

void MemoView::SetSelText(MemoBuffer::Run text, const LineBreaks *breaks)
{
    // The end is taken from the old SelStart before Replace changes the text, so the caret lands
    // right after the inserted bytes.
    const qint64 end = SelStart() + text.Length();
    // The program's own change: what could be undone no longer fits the text.
    m_history->Forget();
    Replace(SelStart(), SelLength(), std::move(text), end, end, Snap::None, breaks);
}

MemoBuffer::Run MemoView::Replace(qint64 pos, qint64 length, MemoBuffer::Run with, qint64 anchor, qint64 caret,
                                  Snap snap, const LineBreaks *breaks)
{
    const qint64 inserted = with.Length();
    MemoBuffer::Run removed = m_text.Replace(pos, length, std::move(with), breaks);
    if (AccessibilityListens())
        TellReplaced(pos, removed, inserted);
    if (snap == Snap::LineBreaks) {
        // The edit may have made a CR and an LF meet where the caret lands.
        m_anchor = m_text.Snap(anchor);
        m_caret = m_text.Snap(caret);
    } else {
        // Without snapping, the positions are only clamped to the new length.
        m_anchor = std::min(anchor, m_text.Length());
        m_caret = std::min(caret, m_text.Length());
    }
    m_caretRowEnd = false;
    m_goalX = -1;
    TextReplaced();
    EnsureCaretVisible();
    TellSelection();
    return removed;
}

qint64 MemoView::LineCount() const { return m_text.LineCount(); }
qint64 MemoView::TopRow() const { return m_rows->Value(); }
qint64 MemoView::LeftColumn() const { return m_columns->Value(); }
void MemoView::SetTopRow(qint64 row) { m_rows->SetValue(row); }
void MemoView::SetLeftColumn(qint64 column) { m_columns->SetValue(column); }
bool MemoView::CanUndo() const { return m_history->CanUndo(); }
bool MemoView::CanRedo() const { return m_history->CanRedo(); }
void MemoView::copy() { m_commands->Copy(); }
void MemoView::cut() { m_commands->Cut(); }
void MemoView::paste() { m_commands->Paste(); }
void MemoView::undo() { m_history->Undo(); }
void MemoView::redo() { m_history->Redo(); }
void MemoView::deleteSelection() { m_commands->DeleteSelection(); }
void MemoView::selectAll() { SetSel(0, Length()); }

void MemoView::FlushPending()
{
    // Stopped because FlushPending can be called directly while a tick is pending, and that tick
    // would otherwise repeat the work.
    m_pending.stop();
    UpdateScrollBars();
    viewport()->update();
}

void MemoView::ScheduleUpdate()
{
    // Painting follows the screen, not the arrivals: the model is current at
    // once, the view catches up on the next tick.
    if (!m_pending.isActive())
        m_pending.start();
}

void MemoView::TextReplaced()
{
    // Does the pending work now, so the tick is dropped.
    m_pending.stop();
    UpdateScrollBars();
    viewport()->update();
}

void MemoView::MeasureFont()
{
    m_geometry.Measure(font());
    Relayout();
}

void MemoView::Relayout()
{
    // Keep the first byte shown at the top, unless the view follows the end.
    const qint64 topPos = m_text.PosAt(TopRow(), 0);
    const qint64 rowsBefore = m_text.Rows();
    if (m_geometry.Proportional() && m_wordWrap)
        m_text.SetPixelWrap(m_geometry.Advances(), qint64(viewport()->width()) * qint64(MemoGeometry::kUnit));
    else
        m_text.SetColumns(m_wordWrap ? m_geometry.VisibleColumns() : 0);
    // Only when the row count changed and the view is not following the end; the range is updated
    // first so the old top byte's new row is not clamped to the old maximum.
    if (!m_atEnd && m_text.Rows() != rowsBefore) {
        UpdateScrollBars();
        m_rows->SetValue(m_text.RowColOf(topPos).row);
    }
    UpdateScrollBars();
    viewport()->update();
}

void MemoView::UpdateScrollBars()
{
    const int page = m_geometry.VisibleRows();
    // Captured before SetRange, which may clamp the value and change AtEnd.
    const bool follow = m_atEnd;
    // With 1000 rows and 40 visible, the first row shown ranges from 0 to 960.
    m_rows->SetRange(m_text.Rows() - page, page);
    if (follow)
        m_rows->SetValue(m_rows->Maximum());
    m_atEnd = m_rows->AtEnd();

    QScrollBar *horizontal = horizontalScrollBar();
    if (m_wordWrap) {
        m_columns->SetRange(0, 1);
        horizontal->setEnabled(false);
    } else {
        // In columns, not pixels: a line of hundreds of millions of bytes
        // is wider than an int counts pixels. One cell beyond the longest
        // line so the caret at its end shows.
        const int columns = m_geometry.VisibleColumns();
        // A longest line of 120 bytes with 80 visible columns lets the first column go up to 41.
        m_columns->SetRange(m_text.LongestLine() + 1 - columns, columns);
        horizontal->setEnabled(true);
    }
}

void MemoView::MoveCaret(qint64 pos, bool extend, bool rowEnd, bool keepGoal)
{
    m_caret = pos;
    m_caretRowEnd = rowEnd;
    // Without extend, the selection collapses onto the caret.
    if (!extend)
        m_anchor = pos;
    if (!keepGoal)
        m_goalX = -1;
    m_history->EndTyping();
    EnsureCaretVisible();
    RestartBlink();
    viewport()->update();
    TellSelection();
}

void MemoView::Select(qint64 anchor, qint64 caret)
{
    // Both ends are snapped so neither lands between the CR and the LF of a break.
    m_anchor = m_text.Snap(anchor);
    MoveCaret(m_text.Snap(caret), true);
}

void MemoView::EditRange(qint64 start, qint64 end, const QByteArray &bytes)
{
    if (m_readOnly)
        return;
    m_anchor = m_text.Snap(start);
    m_caret = m_text.Snap(end);
    // Goes through the history, so the edit can be undone like typing.
    m_history->TypeBytes(bytes, false);
    TellSelection();
}

void MemoView::ScrollTo(qint64 pos)
{
    EnsureVisible(m_text.Snap(pos), false);
}

void MemoView::EnsureVisible(qint64 pos, bool rowEnd)
{
    // Pending appends leave the scroll range stale; it is refreshed first so SetValue is not
    // clamped to the old maximum.
    if (m_pending.isActive())
        UpdateScrollBars();
    const MemoBuffer::RowCol at = m_text.RowColOf(pos, rowEnd);
    const qint64 top = TopRow();
    const qint64 rows = m_geometry.VisibleRows();
    // Scrolls as little as possible: with 40 visible rows and row 100 on top, row 150 brings the
    // top to 111.
    if (at.row < top)
        m_rows->SetValue(at.row);
    else if (at.row >= top + rows)
        m_rows->SetValue(at.row - rows + 1);
    if (!m_wordWrap) {
        const qint64 left = LeftColumn();
        const qint64 columns = m_geometry.VisibleColumns();
        // The caret's column, in cells of the average width when proportional.
        const qint64 col = Proportional() ? qint64((XOf(at.row, at.col) + m_geometry.LeftPixels()) / CellWidth()) : at.col;
        if (col < left)
            m_columns->SetValue(col);
        else if (col >= left + columns)
            m_columns->SetValue(col - columns + 1);
    }
}

void MemoView::RestartBlink()
{
    m_caretOn = true;
    const int flash = QApplication::cursorFlashTime();
    // A flash time of zero or less means no blinking; the timer fires every half cycle, for
    // example every 500 ms for 1000.
    if (hasFocus() && flash > 0)
        m_blink.start(flash / 2, this);
    else
        m_blink.stop();
}

void MemoView::keyPressEvent(QKeyEvent *event)
{
    // The commands come first: on some desktops Shift+Delete is Cut.
    MemoController *const controllers[] = {m_commands.get(), m_navigator.get(), m_editor.get()};
    for (MemoController *controller : controllers) {
        if (controller->KeyPress(event)) {
            event->accept();
            return;
        }
    }
    // A key no controller took goes to the base class.
    QAbstractScrollArea::keyPressEvent(event);
}

void MemoView::inputMethodEvent(QInputMethodEvent *event) { m_editor->InputMethod(event); }

QVariant MemoView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    const QVariant answer = m_editor->InputMethodQuery(query);
    // An invalid answer means the editor leaves the query to the base class.
    return answer.isValid() ? answer : QAbstractScrollArea::inputMethodQuery(query);
}

QRect MemoView::CaretRect() const
{
    const MemoBuffer::RowCol at = m_text.RowColOf(m_caret, m_caretRowEnd);
    const qreal x = XOf(at.row, at.col);
    const int height = RowHeight();
    const qint64 y = (at.row - TopRow()) * height;
    // x is clamped to the viewport and y to a bounded range, so a caret far outside the view still
    // converts to int without overflow.
    return QRect(int(std::clamp<qreal>(x, -1, viewport()->width())), int(std::clamp<qint64>(y, -height, INT_MAX / 2)), 1,
                 height)
        .translated(viewport()->pos());
}

void MemoView::TellReplaced(qint64 pos, const MemoBuffer::Run &removed, qint64 inserted)
{
    // Offsets beyond an int are out of the interface's reach.
    if (pos > INT_MAX)
        return;
    // What is told is capped by the limit and by what remains after pos, so a later edit that
    // shortened the text cannot make the read run past the end.
    const qint64 told = std::min({inserted, kToldTextLimit, m_text.Length() - pos});
    TellTextChanged(this, int(pos), AccessibleText(removed, 0, std::min(removed.Length(), kToldTextLimit)),
                    AccessibleText(m_text.Text(), pos, told), int(std::min<qint64>(m_caret, INT_MAX)));
}

void MemoView::TellSelection()
{
    const qint64 start = SelStart();
    const qint64 end = start + SelLength();
    const qint64 toldStart = std::min(m_toldAnchor, m_toldCaret);
    const qint64 toldEnd = std::max(m_toldAnchor, m_toldCaret);
    // An empty selection that moves with the caret is no news.
    const bool selectionMoved = (start != toldStart || end != toldEnd) && (start < end || toldStart < toldEnd);
    const bool caretMoved = m_caret != m_toldCaret;
    // Remembered even when no one listens, so the first report after listening starts compares
    // against the real last state.
    m_toldAnchor = m_anchor;
    m_toldCaret = m_caret;
    if (!AccessibilityListens())
        return;
    // Offsets past INT_MAX are reported as INT_MAX.
    const auto offset = [](qint64 pos) { return int(std::min<qint64>(pos, INT_MAX)); };
    if (selectionMoved)
        TellSelectionChanged(this, offset(start), offset(end), offset(m_caret));
    if (caretMoved)
        TellCaretMoved(this, offset(m_caret));
}

void MemoView::mousePressEvent(QMouseEvent *event)
{
    if (!m_mouse->Press(event))
        QAbstractScrollArea::mousePressEvent(event);
}

void MemoView::mouseMoveEvent(QMouseEvent *event) { m_mouse->Move(event); }

void MemoView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_mouse->Release(event))
        QAbstractScrollArea::mouseReleaseEvent(event);
}

void MemoView::mouseDoubleClickEvent(QMouseEvent *event) { m_mouse->DoubleClick(event); }
void MemoView::contextMenuEvent(QContextMenuEvent *event) { m_menu->Exec(event); }

void MemoView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    RestartBlink();
    viewport()->update();
}

void MemoView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    m_blink.stop();
    m_caretOn = false;
    m_history->EndTyping();
    viewport()->update();
}

void MemoView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_blink.timerId()) {
        m_caretOn = !m_caretOn;
        // Repaints only the caret's rectangle, widened by a pixel on each side.
        viewport()->update(CaretRect().translated(-viewport()->pos()).adjusted(-1, 0, 1, 0));
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

// Nothing is shifted in pixels; painting reads the first row and column from the WideScroll
// objects.
void MemoView::scrollContentsBy(int, int) { viewport()->update(); }

void MemoView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Wrapping depends on the viewport width, so a resize re-wraps the rows.
    Relayout();
}

void MemoView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        MeasureFont();
    else if (event->type() == QEvent::PaletteChange)
        viewport()->update();
}

bool MemoView::event(QEvent *event)
{
    // The base class paints first, so the mark is drawn over the frame it drew.
    const bool handled = QAbstractScrollArea::event(event);
    // A caret alone does not tell that a read-only pane has the keyboard. The
    // mark covers the frame the style drew around the viewport, so no text moves.
    if (event->type() == QEvent::Paint && hasFocus()) {
        QPainter painter(this);
        PaintFocusMark(painter, frameRect(), frameWidth(), palette().color(QPalette::Highlight));
    }
    return handled;
}

void MemoView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    std::optional<MemoBuffer::RowCol> caret;
    // The caret is drawn only while the pane has focus and the blink is in its on phase.
    if (hasFocus() && m_caretOn)
        caret = m_text.RowColOf(m_caret, m_caretRowEnd);
    PaintMemoRows(painter, *this, m_geometry, caret);
}

MemoBuffer::Range WorkingRange(const MemoView *memo)
{
    if (memo->SelLength() >= 1)
        return {memo->SelStart(), memo->SelStart() + memo->SelLength()};
    return {0, memo->Length()};
}

MemoBuffer::HeldBytes WorkingText(const MemoView *memo)
{
    const MemoBuffer::Range range = WorkingRange(memo);
    // Contiguous takes a start and a length, so the range's end is converted to a length here.
    return memo->Model().Contiguous(range.start, range.end - range.start);
}
