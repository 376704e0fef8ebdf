#pragma once
// The binary display of the hex conversion tool: a console screen of our own.
// Bytes written to it are shown as characters of code page 437, white on
// black, one after the other; what was written is kept and scrolled, never
// cleared. CR, LF, TAB and BS move the cursor as on a terminal.
#include <QAbstractScrollArea>
#include <QByteArray>
#include <QString>

#include <deque>

class TConsoleDisplay : public QAbstractScrollArea {
    Q_OBJECT
public:
    // A console screen buffer is this wide; longer output wraps.
    static constexpr int kColumns = 80;
    // Like a console's screen buffer, it has a height; the oldest rows go.
    static constexpr int kMaxRows = 10000;

    explicit TConsoleDisplay(QWidget *parent = nullptr);

    void Write(const char *data, qsizetype length);
    void Write(const QByteArray &bytes) { Write(bytes.constData(), bytes.size()); }

    // The screen as text: rows in order, each as its code page 437 characters.
    int RowCount() const { return int(m_rows.size()); }
    QString RowText(int row) const;
    int RowLength(int row) const { return int(m_rows[size_t(row)].size()); }
    // The rows from `row` on, each but the last followed by an LF.
    QString ScreenText(int row = 0) const;
    int CursorRow() const { return m_row; }
    int CursorColumn() const { return m_column; }
    // The cursor as an offset into ScreenText(), at the end of its row at most.
    qint64 CursorOffset() const;
    // The first row shown.
    int TopRow() const;
    int CellWidth() const { return m_cellWidth; }
    int RowHeight() const { return m_rowHeight; }

    static QChar Glyph(unsigned char byte);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void NewLine();
    void Put(char byte);
    void MeasureFont();
    void UpdateScrollBars();
    // Tells assistive technology what a write changed from fromRow (at
    // fromOffset) on, which read `before`, and where the cursor went.
    void TellWritten(int fromRow, qint64 fromOffset, const QString &before, qint64 cursorBefore);

    std::deque<QByteArray> m_rows{QByteArray()};
    int m_row = 0;
    // kColumns after the last cell of a row: the wrap waits for the next character.
    int m_column = 0;
    int m_cellWidth = 8;
    int m_rowHeight = 12;
    int m_ascent = 10;
};
