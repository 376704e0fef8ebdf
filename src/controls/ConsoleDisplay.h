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
    int CursorRow() const { return m_row; }
    int CursorColumn() const { return m_column; }
    // The first row shown.
    int TopRow() const;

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

    std::deque<QByteArray> m_rows{QByteArray()};
    int m_row = 0;
    // kColumns after the last cell of a row: the wrap waits for the next character.
    int m_column = 0;
    int m_cellWidth = 8;
    int m_rowHeight = 12;
    int m_ascent = 10;
};
