#include "controls/TextAccessibility.h"

#include "controls/ConsoleDisplay.h"
#include "controls/MemoView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <cmath>

namespace text_accessibility {
std::atomic<bool> g_listening{false};
}

namespace {

using Range = MemoBuffer::Range;
using Boundary = QAccessible::TextBoundaryType;

// A line, a word or a paragraph of a pane can be the whole pane (one run of
// hex of hundreds of megabytes): any such piece is cut where an offset is a
// multiple of this, so no answer about the text around an offset holds more.
constexpr qint64 kPieceLimit = qint64(64) << 10;

accessibility_seam::Sink g_sink = nullptr;

class Listening : public QAccessible::ActivationObserver {
public:
    void accessibilityActiveChanged(bool active) override
    {
        text_accessibility::g_listening.store(active, std::memory_order_relaxed);
    }
};
Listening g_listener;

bool LineKind(Boundary type)
{
    return type == QAccessible::LineBoundary || type == QAccessible::ParagraphBoundary ||
           type == QAccessible::SentenceBoundary;
}

// [start, end) cut to the piece of kPieceLimit that holds `at`.
Range CutToPiece(Range range, qint64 at)
{
    const qint64 piece = at / kPieceLimit * kPieceLimit;
    return {std::max(range.start, piece), std::min(range.end, piece + kPieceLimit)};
}

// What the text interface hands out the same way for every pane; a pane
// gives its text, its lines and paragraphs, and which characters make words.
class AccessibleTextPane : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    using QAccessibleWidget::QAccessibleWidget;

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.multiLine = true;
        return state;
    }

    int characterCount() const override { return int(std::min<qint64>(Length(), INT_MAX)); }

    QString text(int startOffset, int endOffset) const override
    {
        const int count = characterCount();
        if (endOffset == -1)
            endOffset = count;
        const int start = std::clamp(startOffset, 0, count);
        const int end = std::clamp(endOffset, 0, count);
        return start < end ? Read(start, end) : QString();
    }
    using QAccessibleWidget::text;

    QString textAtOffset(int offset, Boundary type, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        if (!Valid(offset))
            return QString();
        return Out(Piece(offset, type), type, startOffset, endOffset);
    }

    QString textBeforeOffset(int offset, Boundary type, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        if (!Valid(offset))
            return QString();
        const Range at = Piece(offset, type);
        if (at.start <= 0 || type == QAccessible::NoBoundary)
            return QString();
        return Out(Piece(at.start - 1, type), type, startOffset, endOffset);
    }

    QString textAfterOffset(int offset, Boundary type, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        if (!Valid(offset))
            return QString();
        const qint64 count = characterCount();
        const Range at = Piece(offset, type);
        if (type == QAccessible::NoBoundary || at.end == at.start)
            return QString();
        if (at.end < count)
            return Out(Piece(at.end, type), type, startOffset, endOffset);
        // After a last line break comes an empty line.
        const Range last = Piece(count, type);
        if (LineKind(type) && last.start == count && at.start < count)
            return Out(last, type, startOffset, endOffset);
        return QString();
    }

    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        // One font and colour throughout.
        Q_UNUSED(offset);
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

protected:
    virtual qint64 Length() const = 0;
    // [start, end) as it reads; both within the text.
    virtual QString Read(qint64 start, qint64 end) const = 0;
    // The line (as shown) or paragraph around pos, 0 <= pos <= Length(), and
    // whether a character belongs to a word.
    virtual Range Line(qint64 pos) const = 0;
    virtual Range Paragraph(qint64 pos) const = 0;
    virtual bool WordChar(QChar c) const = 0;

    // Each edge rounded on its own, so that the middle of a narrow glyph
    // stays on that glyph; far off the screen, clamped.
    QRect ToScreen(const QRectF &rect, const QWidget *viewport) const
    {
        const auto pixel = [](qreal at) { return int(std::lround(std::clamp<qreal>(at, -INT_MAX / 4, INT_MAX / 4))); };
        const QPoint topLeft(pixel(rect.left()), pixel(rect.top()));
        const QPoint bottomRight(pixel(rect.right()), pixel(rect.bottom()));
        return QRect(topLeft, bottomRight - QPoint(1, 1)).translated(viewport->mapToGlobal(QPoint(0, 0)));
    }

private:
    bool Valid(int &offset) const
    {
        if (offset == -1)  // the end, as AT-SPI asks for it
            offset = characterCount();
        return offset >= 0 && offset <= characterCount();
    }

    QString Out(Range range, Boundary type, int *startOffset, int *endOffset) const
    {
        const qint64 count = characterCount();
        range = {std::min(range.start, count), std::min(range.end, count)};
        // Only a line may be empty: the last one, after a line break.
        if (range.start == range.end && !LineKind(type))
            return QString();
        *startOffset = int(range.start);
        *endOffset = int(range.end);
        return Read(range.start, range.end);
    }

    Range Piece(qint64 pos, Boundary type) const
    {
        const qint64 count = characterCount();
        switch (type) {
        case QAccessible::CharBoundary:
            return {pos, std::min(pos + 1, count)};
        case QAccessible::NoBoundary:
            return {0, count};
        case QAccessible::WordBoundary:
            return Word(pos, count);
        case QAccessible::LineBoundary:
        case QAccessible::ParagraphBoundary:
        case QAccessible::SentenceBoundary: {
            // The panes hold protocol text, hex and log lines, where the line
            // is what a sentence is in prose.
            const Range whole = type == QAccessible::LineBoundary ? Line(pos) : Paragraph(pos);
            // At the end of the text: the piece of the last line that ends there.
            return CutToPiece(whole, pos == whole.end && pos > whole.start ? pos - 1 : pos);
        }
        }
        return {pos, pos};
    }

    // Words and the runs between them (spaces, punctuation, line breaks) in
    // turn, as Qt's own text widgets tell them; nothing at the end. Read in
    // widening windows: most words are short, a run of hex is not.
    Range Word(qint64 pos, qint64 count) const
    {
        if (pos >= count)
            return {pos, pos};
        const Range piece = CutToPiece({0, count}, pos);
        for (qint64 reach = 64;; reach *= 4) {
            const Range window{std::max(piece.start, pos - reach), std::min(piece.end, pos + reach)};
            const QString text = Read(window.start, window.end);
            const auto wordAt = [&](qint64 at) { return WordChar(text[at - window.start]); };
            const bool word = wordAt(pos);
            qint64 start = pos;
            while (start > window.start && wordAt(start - 1) == word)
                --start;
            qint64 end = pos + 1;
            while (end < window.end && wordAt(end) == word)
                ++end;
            if ((start > window.start || window.start == piece.start) && (end < window.end || window.end == piece.end))
                return {start, end};
        }
    }
};

class MemoViewAccessible : public AccessibleTextPane, public QAccessibleEditableTextInterface {
public:
    explicit MemoViewAccessible(MemoView *view) : AccessibleTextPane(view, QAccessible::EditableText) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::EditableTextInterface)
            return View()->ReadOnly() ? nullptr : static_cast<QAccessibleEditableTextInterface *>(this);
        return AccessibleTextPane::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = AccessibleTextPane::state();
        state.readOnly = View()->ReadOnly();
        state.editable = !View()->ReadOnly();
        state.selectableText = true;
        return state;
    }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || View()->SelLength() == 0)
            return;
        *startOffset = Offset(View()->SelStart());
        *endOffset = Offset(View()->SelStart() + View()->SelLength());
    }
    int selectionCount() const override { return View()->SelLength() > 0 ? 1 : 0; }
    // One selection: another replaces it.
    void addSelection(int startOffset, int endOffset) override { View()->Select(startOffset, endOffset); }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            View()->Select(View()->CaretPos(), View()->CaretPos());
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex == 0)
            View()->Select(startOffset, endOffset);
    }

    int cursorPosition() const override { return Offset(View()->CaretPos()); }
    void setCursorPosition(int position) override { View()->Select(position, position); }

    QRect characterRect(int offset) const override
    {
        if (offset < 0 || offset > characterCount())
            return QRect();
        return ToScreen(View()->ByteRect(offset), View()->viewport());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const qint64 pos = View()->ByteAt(View()->viewport()->mapFromGlobal(point));
        return pos <= INT_MAX ? int(pos) : -1;
    }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        View()->ScrollTo(endIndex);
        View()->ScrollTo(startIndex);
    }

    void deleteText(int startOffset, int endOffset) override { View()->EditRange(startOffset, endOffset, QByteArray()); }
    void insertText(int offset, const QString &text) override { View()->EditRange(offset, offset, TypedToBytes(text)); }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        View()->EditRange(startOffset, endOffset, TypedToBytes(text));
    }

protected:
    qint64 Length() const override { return View()->Length(); }
    QString Read(qint64 start, qint64 end) const override
    {
        // A screen reader's call is no place for an exception: it hears why, as the pane shows it.
        try {
            return AccessibleText(View()->Model().Text(), start, end - start);
        } catch (const StoreReadError &failure) {
            return QString::fromLatin1(failure.what());
        }
    }
    Range Line(qint64 pos) const override
    {
        const MemoBuffer &text = View()->Model();
        const MemoBuffer::Row row = text.RowAt(text.RowColOf(pos).row);
        const qint64 end = row.start + row.length;
        // The last row of a line takes its line break.
        const bool broken = end == text.LineEnd(row.line) && row.line + 1 < text.Lines();
        return {row.start, broken ? end + 2 : end};
    }
    Range Paragraph(qint64 pos) const override
    {
        const MemoBuffer &text = View()->Model();
        const qint64 line = text.LineOf(pos);
        return {text.LineStart(line), text.LineEnd(line) + (line + 1 < text.Lines() ? 2 : 0)};
    }
    bool WordChar(QChar c) const override { return c.unicode() < 0x100 && MemoBuffer::WordByte(char(c.unicode())); }

private:
    MemoView *View() const { return static_cast<MemoView *>(widget()); }
    static int Offset(qint64 pos) { return int(std::min<qint64>(pos, INT_MAX)); }
};

// The console: its rows one after the other, an LF between two; the cursor
// is the caret, and nothing can be selected or moved from outside.
class ConsoleAccessible : public AccessibleTextPane {
public:
    explicit ConsoleAccessible(TConsoleDisplay *console) : AccessibleTextPane(console, QAccessible::EditableText) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = AccessibleTextPane::state();
        state.readOnly = true;
        return state;
    }

    void selection(int, int *startOffset, int *endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return int(std::min<qint64>(Console()->CursorOffset(), INT_MAX)); }
    void setCursorPosition(int) override {}

    QRect characterRect(int offset) const override
    {
        if (offset < 0 || offset > characterCount())
            return QRect();
        const auto [row, column] = RowColumn(offset);
        const TConsoleDisplay *console = Console();
        const QRectF cell((column * console->CellWidth()) - console->horizontalScrollBar()->value(),
                          (row - console->TopRow()) * console->RowHeight(), console->CellWidth(), console->RowHeight());
        return ToScreen(cell, console->viewport());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const TConsoleDisplay *console = Console();
        const QPoint at = console->viewport()->mapFromGlobal(point);
        if (!console->viewport()->rect().contains(at))
            return -1;
        const int row = console->TopRow() + at.y() / console->RowHeight();
        const int column = (at.x() + console->horizontalScrollBar()->value()) / console->CellWidth();
        if (row >= console->RowCount() || column >= console->RowLength(row))
            return -1;
        return int(console->Screen().RowStart(row) + column);
    }
    void scrollToSubstring(int, int) override {}

protected:
    qint64 Length() const override
    {
        const TConsoleDisplay *console = Console();
        return console->Screen().RowStart(console->RowCount() - 1) + console->RowLength(console->RowCount() - 1);
    }
    QString Read(qint64 start, qint64 end) const override
    {
        const TConsoleDisplay *console = Console();
        const auto [first, column] = RowColumn(start);
        QString text = console->RowText(first);
        for (int row = first + 1; row < console->RowCount() && text.size() < column + (end - start); ++row)
            text += QLatin1Char('\n') + console->RowText(row);
        return text.mid(column, end - start);
    }
    Range Line(qint64 pos) const override
    {
        const int row = RowColumn(pos).first;
        const qint64 start = Console()->Screen().RowStart(row);
        const bool last = row + 1 == Console()->RowCount();
        return {start, start + Console()->RowLength(row) + (last ? 0 : 1)};
    }
    Range Paragraph(qint64 pos) const override { return Line(pos); }
    bool WordChar(QChar c) const override { return c.isLetterOrNumber(); }

private:
    TConsoleDisplay *Console() const { return static_cast<TConsoleDisplay *>(widget()); }
    // The row of pos and the column in it; the LF after a row is in that row.
    std::pair<int, qint64> RowColumn(qint64 pos) const
    {
        const TConsoleDisplay *console = Console();
        qint64 start = 0;
        for (int row = 0; row + 1 < console->RowCount(); ++row) {
            const qint64 next = start + console->RowLength(row) + 1;
            if (pos < next)
                return {row, pos - start};
            start = next;
        }
        return {console->RowCount() - 1, pos - start};
    }
};

QAccessibleInterface *TextPaneFactory(const QString &key, QObject *object)
{
    if (key == QLatin1String("MemoView"))
        return new MemoViewAccessible(static_cast<MemoView *>(object));
    if (key == QLatin1String("TConsoleDisplay"))
        return new ConsoleAccessible(static_cast<TConsoleDisplay *>(object));
    return nullptr;
}

void Tell(QAccessibleEvent &event)
{
    if (g_sink)
        g_sink(&event);
    QAccessible::updateAccessibility(&event);
}

}  // namespace

void InstallTextAccessibility()
{
    // Both lists ignore a second installation; Qt empties them with the
    // application object.
    QAccessible::installFactory(&TextPaneFactory);
    QAccessible::installActivationObserver(&g_listener);
    if (QAccessible::isActive())
        text_accessibility::g_listening.store(true, std::memory_order_relaxed);
}

QString AccessibleText(const MemoBuffer::Run &text, qint64 pos, qint64 length)
{
    if (length <= 0)
        return QString();
    QString out(qsizetype(length), Qt::Uninitialized);
    QChar *to = out.data();
    text.ForEachSpan(pos, length, [&to](const char *data, qint64 n) {
        for (qint64 i = 0; i < n; ++i)
            *to++ = AccessibleChar(uchar(data[i]));
    });
    return out;
}

void TellTextChanged(QObject *pane, int pos, const QString &removed, const QString &inserted, int caret)
{
    if (removed.isEmpty() && inserted.isEmpty())
        return;
    if (removed.isEmpty()) {
        QAccessibleTextInsertEvent event(pane, pos, inserted);
        event.setCursorPosition(caret);
        Tell(event);
    } else if (inserted.isEmpty()) {
        QAccessibleTextRemoveEvent event(pane, pos, removed);
        event.setCursorPosition(caret);
        Tell(event);
    } else {
        QAccessibleTextUpdateEvent event(pane, pos, removed, inserted);
        event.setCursorPosition(caret);
        Tell(event);
    }
}

void TellCaretMoved(QObject *pane, int caret)
{
    QAccessibleTextCursorEvent event(pane, caret);
    Tell(event);
}

void TellSelectionChanged(QObject *pane, int start, int end, int caret)
{
    QAccessibleTextSelectionEvent event(pane, start, end);
    event.setCursorPosition(caret);
    Tell(event);
}

namespace accessibility_seam {
void SetEventSink(Sink sink)
{
    g_sink = sink;
}
}
