#pragma once
// A read-only, selectable text pane for texts far larger than a stock text
// widget copes with: the receive buffer (one unbroken run of hex that can
// reach hundreds of megabytes) and the log (hundreds of thousands of lines).
// The text lives in MemoBuffer, a model of its own; the view paints only the
// rows that are visible.
#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QByteArray>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

// 8-bit text in fixed-size blocks, so that appending never moves what is
// already there, plus an index of line starts and of the first row of every
// line. Only CR LF ends a line, as in an edit control.
class MemoBuffer {
public:
    // One transparent huge page: a flood then faults in a page per 2 MiB of
    // text instead of one per 4 KiB, which is most of what an append costs.
    static constexpr qint64 kBlockSize = qint64(2) << 20;

    qint64 Length() const { return m_length; }
    char At(qint64 pos) const { return m_blocks[pos / kBlockSize][pos % kBlockSize]; }
    void Read(qint64 pos, qint64 length, char *out) const;
    QByteArray Bytes(qint64 pos, qint64 length) const;

    void Append(const char *data, qint64 length);
    void Replace(qint64 pos, qint64 length, const char *data, qint64 newLength);
    void Clear();

    // Lines as the index keeps them: a text ending in CR LF has an empty
    // last line, so an empty text has one.
    qint64 Lines() const { return qint64(m_lineStart.size()); }
    qint64 LineStart(qint64 line) const { return m_lineStart[line]; }
    qint64 LineLength(qint64 line) const;  // without its CR LF
    qint64 LineOf(qint64 pos) const;
    qint64 LongestLine() const { return m_longest; }

    // Rows: with columns > 0 each line is cut into rows of that many bytes;
    // with 0 every line is one row. Changing it costs O(lines).
    void SetColumns(qint64 columns);
    qint64 Columns() const { return m_columns; }
    qint64 Rows() const;
    qint64 RowStart(qint64 line) const { return m_rowStart[line]; }
    qint64 RowsOf(qint64 lineLength) const;
    qint64 LineOfRow(qint64 row) const;

private:
    void Grow(qint64 length);
    void Shrink(qint64 length);
    void Move(qint64 to, qint64 from, qint64 length);
    void Write(qint64 pos, const char *data, qint64 length);
    void IndexFrom(qint64 pos);
    void ReindexFrom(qint64 pos);
    void PushLine(qint64 start);

    struct BlockFree {
        void operator()(char *block) const;
    };
    using Block = std::unique_ptr<char[], BlockFree>;
    static Block NewBlock();

    std::vector<Block> m_blocks;
    qint64 m_length = 0;
    // Deques grow without copying what they hold: no reallocation spikes.
    std::deque<qint64> m_lineStart{0};
    std::deque<qint64> m_rowStart{0};
    qint64 m_columns = 0;
    qint64 m_longest = 0;
};

class MemoView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit MemoView(QWidget *parent = nullptr);
    ~MemoView() override;

    void SetWordWrap(bool on);
    bool WordWrap() const { return m_wordWrap; }
    QByteArray Text() const;
    void SetText(const QByteArray &text);
    void Append(const char *data, qsizetype length);
    void AddLine(const QByteArray &line);
    void Clear();
    qint64 Length() const { return m_text.Length(); }
    qint64 SelStart() const { return std::min(m_anchor, m_caret); }
    qint64 SelLength() const { return std::abs(m_caret - m_anchor); }
    void SetSel(qint64 start, qint64 length);
    QByteArray SelText() const;
    void SetSelText(const QByteArray &text);
    qint64 LineCount() const;

    // Where the caret stands (the moving end of the selection).
    qint64 CaretPos() const { return m_caret; }
    // Columns per row while wrapping (0 when not), and the first row shown.
    qint64 WrapColumns() const { return m_text.Columns(); }
    qint64 TopRow() const;
    // Cell size in pixels, as painting and hit-testing use it.
    qreal CellWidth() const { return m_cellWidth; }
    int RowHeight() const { return m_rowHeight; }
    // Applies the scroll ranges and repaint that appends have deferred.
    void FlushPending();

public slots:
    void copy();
    void selectAll();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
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
    struct RowCol {
        qint64 row;
        qint64 col;
    };
    void MeasureFont();
    void Relayout();
    void UpdateScrollBars();
    void ScheduleUpdate();
    void TextReplaced();
    int VisibleRows() const;
    int VisibleColumns() const;
    // A position where a wrapped row ends is also where the next row starts;
    // rowEnd shows it at the end of the earlier row, as after End.
    RowCol RowColOf(qint64 pos, bool rowEnd = false) const;
    qint64 PosAt(qint64 row, qint64 col, bool *rowEnd = nullptr) const;
    qint64 PosAtPoint(const QPoint &point, bool *rowEnd = nullptr) const;
    qint64 StepLeft(qint64 pos) const;
    qint64 StepRight(qint64 pos) const;
    qint64 Snap(qint64 pos) const;
    void MoveCaret(qint64 pos, bool extend, bool rowEnd = false, bool keepGoal = false);
    void EnsureCaretVisible();
    void DragTo(const QPoint &point);
    void RestartBlink();

    MemoBuffer m_text;
    bool m_wordWrap = true;
    qint64 m_anchor = 0;
    qint64 m_caret = 0;
    qint64 m_goalCol = -1;
    bool m_caretRowEnd = false;
    qreal m_cellWidth = 8;
    int m_rowHeight = 16;
    int m_ascent = 12;
    bool m_atEnd = true;        // the view showed the end before the latest appends
    bool m_settingRange = false;
    bool m_caretOn = false;
    bool m_dragging = false;
    QPoint m_dragPoint;
    QTimer m_pending;           // coalesces repaints and scroll ranges after appends
    QBasicTimer m_blink;
    QBasicTimer m_autoScroll;
};
