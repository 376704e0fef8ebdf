#include "controls/MemoView.h"

#include "controls/HexBytes.h"
#include "controls/MemoPainter.h"
#include "controls/MemoText.h"
#include "controls/TextAccessibility.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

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
    InstallTextAccessibility();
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

void MemoView::SetReadOnly(bool on)
{
    m_readOnly = on;
    setAttribute(Qt::WA_InputMethodEnabled, !on);
    if (on)
        ForgetEdits();
}

QByteArray MemoView::Text() const
{
    return m_text.Bytes(0, m_text.Length());
}

void MemoView::SetText(const QByteArray &text)
{
    SetText(MemoBuffer::Run::Copy(text.constData(), text.size()));
}

void MemoView::SetText(MemoBuffer::Run text)
{
    const bool tell = AccessibilityListens();
    const MemoBuffer::Run removed = tell ? m_text.Part(0, std::min(m_text.Length(), kToldTextLimit)) : MemoBuffer::Run();
    const qint64 inserted = text.Length();
    m_text.Clear();
    m_text.SetText(std::move(text));
    ForgetEdits();
    m_anchor = m_caret = 0;
    if (tell)
        TellReplaced(0, removed, inserted);
    m_caretRowEnd = false;
    m_goalX = -1;
    m_atEnd = false;
    m_settingRange = true;
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    m_settingRange = false;
    TextReplaced();
    TellSelection();
}

void MemoView::Append(const char *data, qsizetype length)
{
    if (length <= 0)
        return;
    const qint64 pos = m_text.Length();
    m_text.Append(data, length);
    if (AccessibilityListens())
        TellReplaced(pos, MemoBuffer::Run(), length);
    ScheduleUpdate();
}

void MemoView::AppendHexOf(const char *data, qsizetype n)
{
    if (n <= 0)
        return;
    const qint64 pos = m_text.Length();
    m_text.AppendWritten(2 * n, [data, n](char *to) { EncodeHex(data, n, to); });
    if (AccessibilityListens())
        TellReplaced(pos, MemoBuffer::Run(), 2 * n);
    ScheduleUpdate();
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
    ForgetEdits();
    m_anchor = m_caret = 0;
    if (tell)
        TellReplaced(0, removed, 0);
    m_caretRowEnd = false;
    m_goalX = -1;
    m_atEnd = true;
    TextReplaced();
    TellSelection();
}

void MemoView::SetSel(qint64 start, qint64 length)
{
    const qint64 n = m_text.Length();
    m_anchor = std::clamp<qint64>(start, 0, n);
    m_caret = std::clamp<qint64>(m_anchor + length, 0, n);
    m_caretRowEnd = false;
    m_goalX = -1;
    m_typingOpen = false;
    viewport()->update();
    TellSelection();
}

QByteArray MemoView::SelText() const
{
    return m_text.Bytes(SelStart(), SelLength());
}

void MemoView::SetSelText(const QByteArray &text)
{
    SetSelText(MemoBuffer::Run::Copy(text.constData(), text.size()));
}

void MemoView::SetSelText(MemoBuffer::Run text)
{
    const qint64 start = SelStart();
    const qint64 length = text.Length();
    const MemoBuffer::Run removed = m_text.Replace(start, SelLength(), std::move(text));
    if (AccessibilityListens())
        TellReplaced(start, removed, length);
    // The program's own change: what could be undone no longer fits the text.
    ForgetEdits();
    m_anchor = m_caret = start + length;
    m_caretRowEnd = false;
    m_goalX = -1;
    TextReplaced();
    EnsureCaretVisible();
    TellSelection();
}

qint64 MemoView::LineCount() const
{
    return m_text.LineCount();
}

qint64 MemoView::TopRow() const
{
    return verticalScrollBar()->value();
}

void MemoView::ForgetEdits()
{
    m_edits.clear();
    m_done = 0;
    m_typingOpen = false;
}

void MemoView::Type(MemoBuffer::Run text, bool typing)
{
    const qint64 pos = SelStart();
    const qint64 length = text.Length();
    if (SelLength() == 0 && length == 0)
        return;
    const MemoBuffer::Run inserted = text;
    MemoBuffer::Run removed = m_text.Replace(pos, SelLength(), std::move(text));
    if (AccessibilityListens())
        TellReplaced(pos, removed, length);
    m_edits.resize(m_done);
    // Characters typed one after the other undo together.
    Edit *last = m_edits.empty() ? nullptr : &m_edits.back();
    if (typing && m_typingOpen && last && last->typing && removed.IsEmpty() &&
        last->pos + last->inserted.Length() == pos) {
        last->inserted = m_text.Part(last->pos, last->inserted.Length() + length);
    } else {
        m_edits.push_back({pos, std::move(removed), inserted, m_anchor, m_caret, typing});
        m_done = m_edits.size();
    }
    m_typingOpen = typing;
    m_anchor = m_caret = pos + length;
    m_caretRowEnd = false;
    m_goalX = -1;
    TextReplaced();
    EnsureCaretVisible();
    RestartBlink();
    TellSelection();
}

void MemoView::TypeBytes(const QByteArray &bytes, bool typing)
{
    if (m_readOnly)
        return;
    Type(MemoBuffer::Run::Copy(bytes.constData(), bytes.size()), typing);
}

void MemoView::undo()
{
    if (m_readOnly || m_done == 0)
        return;
    const Edit &edit = m_edits[--m_done];
    ReplayEdit(edit.pos, edit.inserted.Length(), edit.removed, edit.anchor, edit.caret);
}

void MemoView::redo()
{
    if (m_readOnly || m_done >= m_edits.size())
        return;
    const Edit &edit = m_edits[m_done++];
    const qint64 end = edit.pos + edit.inserted.Length();
    ReplayEdit(edit.pos, edit.removed.Length(), edit.inserted, end, end);
}

void MemoView::ReplayEdit(qint64 pos, qint64 length, const MemoBuffer::Run &with, qint64 anchor, qint64 caret)
{
    const MemoBuffer::Run replaced = m_text.Replace(pos, length, with);
    if (AccessibilityListens())
        TellReplaced(pos, replaced, with.Length());
    m_anchor = std::min(anchor, m_text.Length());
    m_caret = std::min(caret, m_text.Length());
    m_caretRowEnd = false;
    m_goalX = -1;
    m_typingOpen = false;
    TextReplaced();
    EnsureCaretVisible();
    TellSelection();
}

void MemoView::copy()
{
    if (SelLength() > 0)
        QGuiApplication::clipboard()->setText(QString::fromLatin1(SelText()));
}

void MemoView::cut()
{
    if (m_readOnly || SelLength() == 0)
        return;
    copy();
    Type(MemoBuffer::Run(), false);
}

void MemoView::paste()
{
    if (m_readOnly)
        return;
    TypeBytes(TypedToBytes(QGuiApplication::clipboard()->text()), false);
}

void MemoView::deleteSelection()
{
    if (!m_readOnly && SelLength() > 0)
        Type(MemoBuffer::Run(), false);
}

void MemoView::Backspace()
{
    if (SelLength() == 0)
        m_anchor = m_text.StepBack(m_caret);
    Type(MemoBuffer::Run(), false);
}

void MemoView::DeleteForward()
{
    if (SelLength() == 0)
        m_anchor = m_text.StepForward(m_text.Snap(m_caret));
    Type(MemoBuffer::Run(), false);
}

void MemoView::selectAll()
{
    m_anchor = 0;
    m_caret = m_text.Length();
    m_caretRowEnd = false;
    m_goalX = -1;
    m_typingOpen = false;
    viewport()->update();
    TellSelection();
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
    if (!m_atEnd && m_text.Rows() != rowsBefore) {
        UpdateScrollBars();
        verticalScrollBar()->setValue(int(std::min<qint64>(m_text.RowColOf(topPos).row, INT_MAX)));
    }
    UpdateScrollBars();
    viewport()->update();
}

void MemoView::UpdateScrollBars()
{
    QScrollBar *vertical = verticalScrollBar();
    const int page = m_geometry.VisibleRows();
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
        // In columns, not pixels: a line of hundreds of millions of bytes
        // is wider than an int counts pixels. One cell beyond the longest
        // line so the caret at its end shows.
        const int columns = m_geometry.VisibleColumns();
        horizontal->setRange(0, int(std::clamp<qint64>(m_text.LongestLine() + 1 - columns, 0, INT_MAX)));
        horizontal->setPageStep(columns);
        horizontal->setSingleStep(1);
        horizontal->setEnabled(true);
    }
}

void MemoView::MoveCaret(qint64 pos, bool extend, bool rowEnd, bool keepGoal)
{
    m_caret = pos;
    m_caretRowEnd = rowEnd;
    if (!extend)
        m_anchor = pos;
    if (!keepGoal)
        m_goalX = -1;
    m_typingOpen = false;
    EnsureCaretVisible();
    RestartBlink();
    viewport()->update();
    TellSelection();
}

void MemoView::Select(qint64 anchor, qint64 caret)
{
    m_anchor = m_text.Snap(anchor);
    MoveCaret(m_text.Snap(caret), true);
}

void MemoView::EditRange(qint64 start, qint64 end, const QByteArray &bytes)
{
    if (m_readOnly)
        return;
    m_anchor = m_text.Snap(start);
    m_caret = m_text.Snap(end);
    TypeBytes(bytes, false);
    TellSelection();
}

void MemoView::ScrollTo(qint64 pos)
{
    EnsureVisible(m_text.Snap(pos), false);
}

void MemoView::EnsureVisible(qint64 pos, bool rowEnd)
{
    if (m_pending.isActive())
        UpdateScrollBars();
    const MemoBuffer::RowCol at = m_text.RowColOf(pos, rowEnd);
    QScrollBar *vertical = verticalScrollBar();
    const qint64 top = vertical->value();
    const qint64 rows = m_geometry.VisibleRows();
    if (at.row < top)
        vertical->setValue(int(std::min<qint64>(at.row, INT_MAX)));
    else if (at.row >= top + rows)
        vertical->setValue(int(std::min<qint64>(at.row - rows + 1, INT_MAX)));
    if (!m_wordWrap) {
        QScrollBar *horizontal = horizontalScrollBar();
        const qint64 left = horizontal->value();
        const qint64 columns = m_geometry.VisibleColumns();
        // The caret's column, in cells of the average width when proportional.
        const qint64 col = Proportional() ? qint64((XOf(at.row, at.col) + m_geometry.LeftPixels()) / CellWidth()) : at.col;
        if (col < left)
            horizontal->setValue(int(std::min<qint64>(col, INT_MAX)));
        else if (col >= left + columns)
            horizontal->setValue(int(std::min<qint64>(col - columns + 1, INT_MAX)));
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
    struct Command {
        QKeySequence::StandardKey key;
        void (MemoView::*run)();
        bool edits;
    };
    static constexpr Command kCommands[] = {
        {QKeySequence::SelectAll, &MemoView::selectAll, false}, {QKeySequence::Copy, &MemoView::copy, false},
        {QKeySequence::Undo, &MemoView::undo, true},            {QKeySequence::Redo, &MemoView::redo, true},
        {QKeySequence::Cut, &MemoView::cut, true},              {QKeySequence::Paste, &MemoView::paste, true},
    };
    for (const Command &command : kCommands) {
        if ((!command.edits || !m_readOnly) && event->matches(command.key)) {
            (this->*command.run)();
            return;
        }
    }
    if (!m_readOnly) {
        const Qt::KeyboardModifiers plain = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
        if (plain == Qt::NoModifier) {
            switch (event->key()) {
            case Qt::Key_Backspace:
                Backspace();
                return;
            case Qt::Key_Delete:
                DeleteForward();
                return;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                TypeBytes(QByteArray("\r\n", 2), true);
                return;
            default:
                break;
            }
        }
    }
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const MemoBuffer::RowCol at = m_text.RowColOf(m_caret, m_caretRowEnd);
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
        // The column aimed at stays while the caret passes shorter rows.
        const qreal goal = m_goalX >= 0 ? m_goalX : XOf(at.row, at.col) + m_geometry.LeftPixels();
        const qint64 page = m_geometry.VisibleRows();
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
        qint64 col;
        if (Proportional())
            col = m_geometry.OffsetAtX(m_text.RowAt(row), goal - m_geometry.LeftPixels());
        else
            col = qint64(std::lround(goal / CellWidth()));
        const qint64 pos = m_text.PosAt(row, col, &rowEnd);
        MoveCaret(pos, shift, rowEnd, true);
        m_goalX = goal;
        break;
    }
    case Qt::Key_Home:
        MoveCaret(ctrl ? 0 : m_text.PosAt(at.row, 0), shift);
        break;
    case Qt::Key_End: {
        bool rowEnd = false;
        const qint64 pos = ctrl ? m_text.Length() : m_text.PosAt(at.row, LLONG_MAX / 2, &rowEnd);
        MoveCaret(pos, shift, rowEnd);
        break;
    }
    default: {
        const QString text = event->text();
        const bool printable = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c.unicode() >= 0x20 && c.unicode() != 0x7F && !(c.unicode() >= 0x80 && c.unicode() < 0xA0);
        });
        if (!m_readOnly && printable && !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
            TypeBytes(TypedToBytes(text), true);
            break;
        }
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    }
    event->accept();
}

void MemoView::inputMethodEvent(QInputMethodEvent *event)
{
    if (m_readOnly) {
        event->ignore();
        return;
    }
    if (!event->commitString().isEmpty())
        TypeBytes(TypedToBytes(event->commitString()), true);
    event->accept();
}

QRect MemoView::CaretRect() const
{
    const MemoBuffer::RowCol at = m_text.RowColOf(m_caret, m_caretRowEnd);
    const qreal x = XOf(at.row, at.col);
    const int height = RowHeight();
    const qint64 y = (at.row - TopRow()) * height;
    return QRect(int(std::clamp<qreal>(x, -1, viewport()->width())), int(std::clamp<qint64>(y, -height, INT_MAX / 2)), 1,
                 height)
        .translated(viewport()->pos());
}

void MemoView::TellReplaced(qint64 pos, const MemoBuffer::Run &removed, qint64 inserted)
{
    // Offsets beyond an int are out of the interface's reach.
    if (pos > INT_MAX)
        return;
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
    m_toldAnchor = m_anchor;
    m_toldCaret = m_caret;
    if (!AccessibilityListens())
        return;
    const auto offset = [](qint64 pos) { return int(std::min<qint64>(pos, INT_MAX)); };
    if (selectionMoved)
        TellSelectionChanged(this, offset(start), offset(end), offset(m_caret));
    if (caretMoved)
        TellCaretMoved(this, offset(m_caret));
}

QVariant MemoView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return !m_readOnly;
    case Qt::ImCursorRectangle:
        return CaretRect();
    case Qt::ImFont:
        return font();
    case Qt::ImHints:
        return int(Qt::ImhNone);
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
        // Within the caret's line, as far as an int reaches.
        const qint64 pos = query == Qt::ImCursorPosition ? m_caret : m_anchor;
        const qint64 lineStart = m_text.LineStart(m_text.LineOf(m_caret));
        return int(std::clamp<qint64>(pos - lineStart, 0, INT_MAX));
    }
    case Qt::ImSurroundingText: {
        const qint64 line = m_text.LineOf(m_caret);
        const qint64 start = m_text.LineStart(line);
        return QString::fromLatin1(m_text.Bytes(start, std::min<qint64>(m_text.LineLength(line), 4096)));
    }
    case Qt::ImCurrentSelection:
        return QString::fromLatin1(m_text.Bytes(SelStart(), std::min<qint64>(SelLength(), 4096)));
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void MemoView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    bool rowEnd = false;
    const qint64 pos = m_geometry.PosAtPoint(event->position().toPoint(), &rowEnd);
    MoveCaret(pos, event->modifiers() & Qt::ShiftModifier, rowEnd);
    m_dragging = true;
    m_dragPoint = event->position().toPoint();
}

void MemoView::DragTo(const QPoint &point)
{
    m_dragPoint = point;
    m_caret = m_geometry.PosAtPoint(point, &m_caretRowEnd);
    m_goalX = -1;
    const QRect area = viewport()->rect();
    const bool outside = point.y() < 0 || point.y() >= area.height() ||
                         (!m_wordWrap && (point.x() < 0 || point.x() >= area.width()));
    if (outside && !m_autoScroll.isActive())
        m_autoScroll.start(kAutoScrollMs, this);
    else if (!outside)
        m_autoScroll.stop();
    viewport()->update();
    TellSelection();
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
    const MemoBuffer::Range word = m_text.WordAt(m_geometry.PosAtPoint(event->position().toPoint()));
    if (word.start == word.end)
        return;
    m_anchor = word.start;
    MoveCaret(word.end, true);
    m_dragging = false;
}

void MemoView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    const bool selected = SelLength() > 0;
    if (!m_readOnly) {
        QAction *undoAction = menu.addAction(tr("&Undo"), this, &MemoView::undo);
        undoAction->setShortcut(QKeySequence::Undo);
        undoAction->setEnabled(CanUndo());
        QAction *redoAction = menu.addAction(tr("&Redo"), this, &MemoView::redo);
        redoAction->setShortcut(QKeySequence::Redo);
        redoAction->setEnabled(CanRedo());
        menu.addSeparator();
        QAction *cutAction = menu.addAction(tr("Cu&t"), this, &MemoView::cut);
        cutAction->setShortcut(QKeySequence::Cut);
        cutAction->setEnabled(selected);
    }
    QAction *copyAction = menu.addAction(tr("&Copy"), this, &MemoView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(selected);
    if (!m_readOnly) {
        QAction *pasteAction = menu.addAction(tr("&Paste"), this, &MemoView::paste);
        pasteAction->setShortcut(QKeySequence::Paste);
        pasteAction->setEnabled(!QGuiApplication::clipboard()->text().isEmpty());
        QAction *deleteAction = menu.addAction(tr("Delete"), this, &MemoView::deleteSelection);
        deleteAction->setEnabled(selected);
        menu.addSeparator();
    }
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
    m_typingOpen = false;
    viewport()->update();
}

void MemoView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_blink.timerId()) {
        m_caretOn = !m_caretOn;
        viewport()->update(CaretRect().translated(-viewport()->pos()).adjusted(-1, 0, 1, 0));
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
        m_caret = m_geometry.PosAtPoint(m_dragPoint, &m_caretRowEnd);
        viewport()->update();
        TellSelection();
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
    std::optional<MemoBuffer::RowCol> caret;
    if (hasFocus() && m_caretOn)
        caret = m_text.RowColOf(m_caret, m_caretRowEnd);
    PaintMemoRows(painter, *this, m_geometry, caret);
}
