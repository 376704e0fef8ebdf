#pragma once
// The text pane of every window, for texts far larger than a stock text
// widget copes with: the send buffer and the tool's editor (editable, loaded
// with files of hundreds of megabytes), the receive buffer (one unbroken run
// of hex that can reach hundreds of megabytes) and the log (hundreds of
// thousands of lines). The text lives in MemoBuffer, a model of its own; the
// view paints only the rows that are visible. A fixed-pitch font lays bytes
// out in cells; a proportional one by the advances of its glyphs.
//
// Who holds what:
//   MemoView          the text and the selection, layout and scroll bars, the
//                     caret's blink, what assistive technology is told; it
//                     hands its events to the controllers below
//   MemoGeometry      where each byte is on the viewport, by cells or advances
//   MemoPainter       drawing the visible rows, and the focus mark on the frame
//   WideScroll        the first row and column shown, exact past what a
//                     scroll bar's int counts
//   MemoKeyNavigator  arrows, Home/End, Page Up/Down, with Shift
//   MemoTextEditor    Backspace, Delete, Enter, typed and composed text
//   MemoMouseSelector press, drag with auto-scroll, release, double-click
//   MemoEditCommands  undo, redo, cut, copy, paste, delete, select all
//   MemoEditHistory   the operator's edits as steps to undo and redo
//   MemoClipboard     the panes' bytes on the clipboard, exact between panes
//   MemoContextMenu   the right-click menu
//
// A keystroke: keyPressEvent offers it to the edit commands, the navigator
// and the text editor in that order until one takes it. "x" typed: the
// editor turns it into bytes (TypedToBytes) and asks the history to Type
// them; the history has the view Replace the selection, which changes the
// model, tells assistive technology, moves the caret and asks for a repaint,
// and records the step. An arrow: the navigator finds the new place in the
// model's rows and has the view MoveCaret there.
#include "controls/MemoGeometry.h"
#include "text/MemoBuffer.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QByteArray>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>

class MemoContextMenu;
class MemoEditCommands;
class MemoEditHistory;
class MemoKeyNavigator;
class MemoMouseSelector;
class MemoTextEditor;

class WideScroll;

class MemoView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit MemoView(QWidget *parent = nullptr);
    ~MemoView() override;

    void SetWordWrap(bool on);
    bool WordWrap() const { return m_wordWrap; }
    // Read-only panes select and copy; editable ones also take typing,
    // cut, paste and undo. Read-only at first.
    void SetReadOnly(bool on);
    bool ReadOnly() const { return m_readOnly; }

    const MemoBuffer &Model() const { return m_text; }
    QByteArray Text() const;
    // Replaces the whole text; the caret goes to the start and undo forgets.
    void SetText(const QByteArray &text);
    // `breaks`, when given, are the run's line breaks, found beforehand.
    void SetText(MemoBuffer::Run text, const LineBreaks *breaks = nullptr);
    void Append(const char *data, qsizetype length);
    // Keeps n received bytes in the pane's store and shows their hex text,
    // two upper-case digits each. False, with nothing appended, when the
    // store cannot be made or written.
    bool AppendReceived(const char *data, qsizetype n, ReceivedStore::Failure *failure);
    void AddLine(const QByteArray &line);
    void Clear();
    qint64 Length() const { return m_text.Length(); }
    qint64 SelStart() const { return std::min(m_anchor, m_caret); }
    qint64 SelLength() const { return std::abs(m_caret - m_anchor); }
    void SetSel(qint64 start, qint64 length);
    QByteArray SelText() const;
    // Replaces the selection, the caret after it; not an undo step.
    void SetSelText(const QByteArray &text);
    void SetSelText(MemoBuffer::Run text, const LineBreaks *breaks = nullptr);
    qint64 LineCount() const;

    // Where the caret stands (the moving end of the selection).
    qint64 CaretPos() const { return m_caret; }
    // Columns per row while wrapping in cells (0 when not), and the first row shown.
    qint64 WrapColumns() const { return m_text.Columns(); }
    qint64 TopRow() const;
    // The first column shown while not wrapping.
    qint64 LeftColumn() const;
    // Scrolls so that the row (column) is the first shown, as far as it goes.
    void SetTopRow(qint64 row);
    void SetLeftColumn(qint64 column);
    // Whether the font lays bytes out by their own advances rather than in cells.
    bool Proportional() const { return m_geometry.Proportional(); }
    // Cell size in pixels, as painting and hit-testing use it.
    qreal CellWidth() const { return m_geometry.CellWidth(); }
    int RowHeight() const { return m_geometry.RowHeight(); }
    // Left edge of the byte at (row, offset in the row) in viewport pixels.
    qreal XOf(qint64 row, qint64 offset) const { return m_geometry.XOf(row, offset); }
    // The cell of the byte at pos (a line break's: one cell after its line)
    // and the byte whose cell holds a point, -1 where none; viewport pixels.
    QRectF ByteRect(qint64 pos) const { return m_geometry.ByteRect(pos); }
    qint64 ByteAt(const QPoint &point) const { return m_geometry.ByteAt(point); }
    // Selects from anchor to caret as the operator would, neither inside a
    // line break, and shows the caret.
    void Select(qint64 anchor, qint64 caret);
    // Replaces [start, end) as the operator's edit, undoable; not in a read-only pane.
    void EditRange(qint64 start, qint64 end, const QByteArray &bytes);
    // Scrolls pos into view.
    void ScrollTo(qint64 pos);
    bool CanUndo() const;
    bool CanRedo() const;
    // Applies the scroll ranges and repaint that appends have deferred.
    void FlushPending();
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

public slots:
    void copy();
    void selectAll();
    void cut();
    void paste();
    void undo();
    void redo();
    void deleteSelection();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // The controllers drive the view through what follows.
    friend class MemoEditHistory;
    friend class MemoKeyNavigator;
    friend class MemoMouseSelector;
    friend class MemoTextEditor;

    void MeasureFont();
    void Relayout();
    void UpdateScrollBars();
    void ScheduleUpdate();
    void TextReplaced();
    // `with` in place of [pos, pos + length), then anchor..caret selected and
    // the caret shown; what it replaced. The operator's edits, undo and redo
    // snap anchor and caret, never between the CR and the LF of a break; the
    // program's SelText puts the caret right after what it put in.
    enum class Snap { LineBreaks, None };
    MemoBuffer::Run Replace(qint64 pos, qint64 length, MemoBuffer::Run with, qint64 anchor, qint64 caret,
                            Snap snap = Snap::LineBreaks, const LineBreaks *breaks = nullptr);
    void MoveCaret(qint64 pos, bool extend, bool rowEnd = false, bool keepGoal = false);
    void EnsureVisible(qint64 pos, bool rowEnd);
    void EnsureCaretVisible() { EnsureVisible(m_caret, m_caretRowEnd); }
    void RestartBlink();
    QRect CaretRect() const;
    // Tells assistive technology that at pos `removed` gave way to `inserted`
    // bytes, and where the caret and selection went if they moved; the callers
    // of TellReplaced ask AccessibilityListens() first.
    void TellReplaced(qint64 pos, const MemoBuffer::Run &removed, qint64 inserted);
    void TellSelection();

    MemoBuffer m_text;
    bool m_wordWrap = true;
    bool m_readOnly = true;
    qint64 m_anchor = 0;
    qint64 m_caret = 0;
    qreal m_goalX = -1;         // where Up and Down aim, in content pixels
    bool m_caretRowEnd = false;
    qint64 m_toldAnchor = 0;    // the selection assistive technology last heard of
    qint64 m_toldCaret = 0;
    MemoGeometry m_geometry{*this};
    bool m_atEnd = true;        // the view showed the end before the latest appends
    WideScroll *m_rows;         // the first row shown; owned by the vertical bar
    WideScroll *m_columns;      // the first column shown; owned by the horizontal bar
    bool m_caretOn = false;
    QTimer m_pending;           // coalesces repaints and scroll ranges after appends
    QBasicTimer m_blink;
    std::unique_ptr<MemoEditHistory> m_history;
    std::unique_ptr<MemoEditCommands> m_commands;
    std::unique_ptr<MemoKeyNavigator> m_navigator;
    std::unique_ptr<MemoTextEditor> m_editor;
    std::unique_ptr<MemoMouseSelector> m_mouse;
    std::unique_ptr<MemoContextMenu> m_menu;
};

// The selection when it holds at least one character, else the whole text.
MemoBuffer::Range WorkingRange(const MemoView *memo);
// Its bytes, in place where they lie in one piece of the text.
MemoBuffer::HeldBytes WorkingText(const MemoView *memo);
