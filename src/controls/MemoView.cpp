#include "controls/MemoView.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// One cell per byte: control bytes as their control pictures, the rest as
// ISO-8859-1.
inline QChar Glyph(uchar byte)
{
    if (byte < 0x20)
        return QChar(0x2400 + byte);
    if (byte == 0x7F)
        return QChar(0x2421);
    return QChar(byte);
}

// Glyphs the text font may lack; a fallback font need not keep the cell
// width, so these are drawn one by one at their own cell.
inline bool OffGrid(uchar byte)
{
    return byte < 0x20 || (byte >= 0x7F && byte < 0xA0);
}

constexpr int kRepaintMs = 16;  // at most ~60 repaints a second however fast text arrives
constexpr int kAutoScrollMs = 50;

}  // namespace

MemoView::MemoView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setCursor(Qt::IBeamCursor);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_pending.setSingleShot(true);
    m_pending.setInterval(kRepaintMs);
    connect(&m_pending, &QTimer::timeout, this, &MemoView::FlushPending);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!m_settingRange)
            m_atEnd = value >= verticalScrollBar()->maximum();
    });
    MeasureFont();
}

MemoView::~MemoView() = default;

void MemoView::SetWordWrap(bool on)
{
    if (on == m_wordWrap)
        return;
    m_wordWrap = on;
    horizontalScrollBar()->setValue(0);
    Relayout();
}

QByteArray MemoView::Text() const
{
    return m_text.Bytes(0, m_text.Length());
}

void MemoView::SetText(const QByteArray &text)
{
    m_text.Clear();
    m_text.Append(text.constData(), text.size());
    m_anchor = m_caret = 0;
    m_caretRowEnd = false;
    m_goalCol = -1;
    m_atEnd = false;
    m_settingRange = true;
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    m_settingRange = false;
    TextReplaced();
}

void MemoView::Append(const char *data, qsizetype length)
{
    if (length <= 0)
        return;
    m_text.Append(data, length);
    ScheduleUpdate();
}

void MemoView::AddLine(const QByteArray &line)
{
    m_text.AppendLine(line.constData(), line.size());
    ScheduleUpdate();
}

void MemoView::Clear()
{
    m_text.Clear();
    m_anchor = m_caret = 0;
    m_caretRowEnd = false;
    m_goalCol = -1;
    m_atEnd = true;
    TextReplaced();
}

void MemoView::SetSel(qint64 start, qint64 length)
{
    const qint64 n = m_text.Length();
    m_anchor = std::clamp<qint64>(start, 0, n);
    m_caret = std::clamp<qint64>(m_anchor + length, 0, n);
    m_caretRowEnd = false;
    m_goalCol = -1;
    viewport()->update();
}

QByteArray MemoView::SelText() const
{
    return m_text.Bytes(SelStart(), SelLength());
}

void MemoView::SetSelText(const QByteArray &text)
{
    const qint64 start = SelStart();
    m_text.Replace(start, SelLength(), text.constData(), text.size());
    m_anchor = m_caret = start + text.size();
    m_caretRowEnd = false;
    m_goalCol = -1;
    TextReplaced();
    EnsureCaretVisible();
}

qint64 MemoView::LineCount() const
{
    return m_text.LineCount();
}

qint64 MemoView::TopRow() const
{
    return verticalScrollBar()->value();
}

void MemoView::copy()
{
    if (SelLength() > 0)
        QGuiApplication::clipboard()->setText(QString::fromLatin1(SelText()));
}

void MemoView::selectAll()
{
    m_anchor = 0;
    m_caret = m_text.Length();
    m_caretRowEnd = false;
    m_goalCol = -1;
    viewport()->update();
}

void MemoView::FlushPending()
{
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
    m_pending.stop();
    UpdateScrollBars();
    viewport()->update();
}

void MemoView::MeasureFont()
{
    const QFontMetricsF metrics(font());
    m_cellWidth = metrics.horizontalAdvance(QLatin1Char('0'));
    if (m_cellWidth <= 0)
        m_cellWidth = 1;
    m_rowHeight = std::max(1, int(std::ceil(metrics.height())));
    m_ascent = int(std::ceil(metrics.ascent()));
    Relayout();
}

int MemoView::VisibleRows() const
{
    return std::max(1, viewport()->height() / m_rowHeight);
}

int MemoView::VisibleColumns() const
{
    return std::max(1, int(viewport()->width() / m_cellWidth));
}

void MemoView::Relayout()
{
    const qint64 columns = m_wordWrap ? VisibleColumns() : 0;
    if (columns != m_text.Columns()) {
        // Keep the first byte shown at the top, unless the view follows the end.
        const qint64 topPos = m_text.PosAt(TopRow(), 0);
        m_text.SetColumns(columns);
        if (!m_atEnd) {
            UpdateScrollBars();
            verticalScrollBar()->setValue(int(std::min<qint64>(m_text.RowColOf(topPos).row, INT_MAX)));
        }
    }
    UpdateScrollBars();
    viewport()->update();
}

void MemoView::UpdateScrollBars()
{
    QScrollBar *vertical = verticalScrollBar();
    const int page = VisibleRows();
    // Scroll bars count in int; a text of more rows than that keeps its
    // first INT_MAX rows reachable by scrolling (and the end by following).
    const qint64 maxRow = std::clamp<qint64>(m_text.Rows() - page, 0, INT_MAX);
    const bool follow = m_atEnd;
    m_settingRange = true;
    vertical->setRange(0, int(maxRow));
    vertical->setPageStep(page);
    vertical->setSingleStep(1);
    if (follow)
        vertical->setValue(vertical->maximum());
    m_settingRange = false;
    m_atEnd = vertical->value() >= vertical->maximum();

    QScrollBar *horizontal = horizontalScrollBar();
    if (m_wordWrap) {
        horizontal->setRange(0, 0);
        horizontal->setEnabled(false);
    } else {
        const int columns = VisibleColumns();
        // One cell beyond the longest line so the caret at its end shows.
        horizontal->setRange(0, int(std::clamp<qint64>(m_text.LongestLine() + 1 - columns, 0, INT_MAX)));
        horizontal->setPageStep(columns);
        horizontal->setSingleStep(1);
        horizontal->setEnabled(true);
    }
}

qint64 MemoView::PosAtPoint(const QPoint &point, bool *rowEnd) const
{
    const qint64 row = TopRow() + qint64(std::floor(qreal(point.y()) / m_rowHeight));
    // A click on the right half of a cell puts the caret after that byte.
    qreal cell = point.x() / m_cellWidth + 0.5;
    if (!m_wordWrap)
        cell += horizontalScrollBar()->value();
    return m_text.PosAt(row, qint64(std::floor(std::max<qreal>(cell, 0))), rowEnd);
}

void MemoView::MoveCaret(qint64 pos, bool extend, bool rowEnd, bool keepGoal)
{
    m_caret = pos;
    m_caretRowEnd = rowEnd;
    if (!extend)
        m_anchor = pos;
    if (!keepGoal)
        m_goalCol = -1;
    EnsureCaretVisible();
    RestartBlink();
    viewport()->update();
}

void MemoView::EnsureCaretVisible()
{
    if (m_pending.isActive())
        UpdateScrollBars();
    const MemoBuffer::RowCol at = m_text.RowColOf(m_caret, m_caretRowEnd);
    QScrollBar *vertical = verticalScrollBar();
    const qint64 top = vertical->value();
    const qint64 rows = VisibleRows();
    if (at.row < top)
        vertical->setValue(int(std::min<qint64>(at.row, INT_MAX)));
    else if (at.row >= top + rows)
        vertical->setValue(int(std::min<qint64>(at.row - rows + 1, INT_MAX)));
    if (!m_wordWrap) {
        QScrollBar *horizontal = horizontalScrollBar();
        const qint64 left = horizontal->value();
        const qint64 columns = VisibleColumns();
        if (at.col < left)
            horizontal->setValue(int(std::min<qint64>(at.col, INT_MAX)));
        else if (at.col >= left + columns)
            horizontal->setValue(int(std::min<qint64>(at.col - columns + 1, INT_MAX)));
    }
}

void MemoView::RestartBlink()
{
    m_caretOn = true;
    const int flash = QApplication::cursorFlashTime();
    if (hasFocus() && flash > 0)
        m_blink.start(flash / 2, this);
    else
        m_blink.stop();
}

void MemoView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const MemoBuffer::RowCol at = m_text.RowColOf(m_caret, m_caretRowEnd);
    const qint64 goal = m_goalCol >= 0 ? m_goalCol : at.col;
    switch (event->key()) {
    case Qt::Key_Left:
        MoveCaret(!shift && SelLength() ? SelStart() : m_text.StepBack(m_caret), shift);
        break;
    case Qt::Key_Right:
        MoveCaret(!shift && SelLength() ? SelStart() + SelLength() : m_text.StepForward(m_caret), shift);
        break;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
        const qint64 page = VisibleRows();
        qint64 step = 1;
        if (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown) {
            step = page;
            QScrollBar *vertical = verticalScrollBar();
            const qint64 sign = event->key() == Qt::Key_PageUp ? -1 : 1;
            vertical->setValue(int(std::clamp<qint64>(vertical->value() + sign * page, 0, INT_MAX)));
        }
        const bool up = event->key() == Qt::Key_Up || event->key() == Qt::Key_PageUp;
        const qint64 row = std::clamp<qint64>(at.row + (up ? -step : step), 0, m_text.Rows() - 1);
        bool rowEnd = false;
        const qint64 pos = m_text.PosAt(row, goal, &rowEnd);
        MoveCaret(pos, shift, rowEnd, true);
        m_goalCol = goal;
        break;
    }
    case Qt::Key_Home:
        MoveCaret(ctrl ? 0 : m_text.PosAt(at.row, 0), shift);
        break;
    case Qt::Key_End: {
        bool rowEnd = false;
        const qint64 pos = ctrl ? m_text.Length() : m_text.PosAt(at.row, LLONG_MAX, &rowEnd);
        MoveCaret(pos, shift, rowEnd);
        break;
    }
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void MemoView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    bool rowEnd = false;
    const qint64 pos = PosAtPoint(event->position().toPoint(), &rowEnd);
    MoveCaret(pos, event->modifiers() & Qt::ShiftModifier, rowEnd);
    m_dragging = true;
    m_dragPoint = event->position().toPoint();
}

void MemoView::DragTo(const QPoint &point)
{
    m_dragPoint = point;
    m_caret = PosAtPoint(point, &m_caretRowEnd);
    m_goalCol = -1;
    const QRect area = viewport()->rect();
    const bool outside = point.y() < 0 || point.y() >= area.height() ||
                         (!m_wordWrap && (point.x() < 0 || point.x() >= area.width()));
    if (outside && !m_autoScroll.isActive())
        m_autoScroll.start(kAutoScrollMs, this);
    else if (!outside)
        m_autoScroll.stop();
    viewport()->update();
}

void MemoView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton))
        DragTo(event->position().toPoint());
}

void MemoView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragging || event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    DragTo(event->position().toPoint());
    m_dragging = false;
    m_autoScroll.stop();
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection() && SelLength() > 0)
        clipboard->setText(QString::fromLatin1(SelText()), QClipboard::Selection);
}

void MemoView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const MemoBuffer::Range word = m_text.WordAt(PosAtPoint(event->position().toPoint()));
    if (word.start == word.end)
        return;
    m_anchor = word.start;
    MoveCaret(word.end, true);
    m_dragging = false;
}

void MemoView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(tr("&Copy"), this, &MemoView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(SelLength() > 0);
    QAction *allAction = menu.addAction(tr("Select &All"), this, &MemoView::selectAll);
    allAction->setShortcut(QKeySequence::SelectAll);
    allAction->setEnabled(Length() > 0);
    menu.exec(event->globalPos());
}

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
    viewport()->update();
}

void MemoView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_blink.timerId()) {
        m_caretOn = !m_caretOn;
        viewport()->update();
    } else if (event->timerId() == m_autoScroll.timerId()) {
        const QRect area = viewport()->rect();
        QScrollBar *vertical = verticalScrollBar();
        if (m_dragPoint.y() < 0)
            vertical->setValue(vertical->value() - 1);
        else if (m_dragPoint.y() >= area.height())
            vertical->setValue(vertical->value() + 1);
        if (!m_wordWrap) {
            QScrollBar *horizontal = horizontalScrollBar();
            if (m_dragPoint.x() < 0)
                horizontal->setValue(horizontal->value() - 1);
            else if (m_dragPoint.x() >= area.width())
                horizontal->setValue(horizontal->value() + 1);
        }
        m_caret = PosAtPoint(m_dragPoint, &m_caretRowEnd);
        viewport()->update();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

void MemoView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void MemoView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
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

void MemoView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette &colors = palette();
    const QColor textColor = colors.color(QPalette::Text);
    const QColor selectedColor = colors.color(QPalette::HighlightedText);
    const QColor highlight = colors.color(QPalette::Highlight);

    const qint64 columns = m_text.Columns();
    const qint64 left = m_wordWrap ? 0 : horizontalScrollBar()->value();
    const qint64 shownColumns = qint64(std::ceil(viewport()->width() / m_cellWidth)) + 1;
    const qint64 top = TopRow();
    const qint64 rows = m_text.Rows();
    const qint64 bottom = std::min(rows, top + viewport()->height() / m_rowHeight + 1);
    const qint64 selStart = SelStart();
    const qint64 selEnd = selStart + SelLength();

    QByteArray bytes;
    QString cells;
    for (qint64 row = top; row < bottom; ++row) {
        const MemoBuffer::Row shown = m_text.RowAt(row);
        const qint64 line = shown.line;
        const qint64 lineStart = m_text.LineStart(line);
        const qint64 length = m_text.LineLength(line);
        qint64 begin = shown.start;
        qint64 count = shown.length;
        if (columns <= 0) {
            begin += left;
            count = std::clamp<qint64>(length - left, 0, shownColumns);
        }
        const int y = int(row - top) * m_rowHeight;

        bytes.resize(count);
        m_text.Read(begin, count, bytes.data());
        cells.resize(count);
        for (qint64 i = 0; i < count; ++i)
            cells[i] = Glyph(uchar(bytes[i]));

        const qint64 from = std::max(selStart, begin);
        const qint64 to = std::min(selEnd, begin + count);
        if (from < to)
            painter.fillRect(QRectF((from - begin) * m_cellWidth, y, (to - from) * m_cellWidth, m_rowHeight),
                             highlight);
        // A selected line break shows as one highlighted cell after the line.
        const bool lastRowOfLine = begin + count == lineStart + length;
        if (lastRowOfLine && line + 1 < m_text.Lines() && selStart <= lineStart + length &&
            selEnd >= lineStart + length + 2 && (columns <= 0 || count < columns || length == 0))
            painter.fillRect(QRectF(count * m_cellWidth, y, m_cellWidth, m_rowHeight), highlight);

        // Runs of one colour and of grid-safe glyphs are drawn in one call.
        const int baseline = y + m_ascent;
        qint64 i = 0;
        while (i < count) {
            const bool selected = begin + i >= selStart && begin + i < selEnd;
            const bool single = OffGrid(uchar(bytes[i]));
            qint64 j = i + 1;
            if (!single)
                while (j < count && !OffGrid(uchar(bytes[j])) && (begin + j >= selStart && begin + j < selEnd) == selected)
                    ++j;
            painter.setPen(selected ? selectedColor : textColor);
            painter.drawText(QPointF(i * m_cellWidth, baseline), cells.mid(i, j - i));
            i = j;
        }
    }

    if (hasFocus() && m_caretOn) {
        const MemoBuffer::RowCol at = m_text.RowColOf(m_caret, m_caretRowEnd);
        if (at.row >= top && at.row < bottom)
            painter.fillRect(QRectF((at.col - left) * m_cellWidth, (at.row - top) * m_rowHeight, 1, m_rowHeight),
                             textColor);
    }
}
