#pragma once
// A read-only, selectable text pane for texts far larger than a stock text
// widget copes with: the receive buffer (one unbroken run of hex that can
// reach hundreds of megabytes) and the log (hundreds of thousands of lines).
// The text lives in MemoBuffer, a model of its own; the view paints only the
// rows that are visible.
#include "controls/MemoBuffer.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QByteArray>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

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
    void MeasureFont();
    void Relayout();
    void UpdateScrollBars();
    void ScheduleUpdate();
    void TextReplaced();
    int VisibleRows() const;
    int VisibleColumns() const;
    qint64 PosAtPoint(const QPoint &point, bool *rowEnd = nullptr) const;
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
