#pragma once
// What a console screen holds: rows of at most 80 bytes, at most 10 000 of
// them (the oldest go), and a cursor. Bytes written are put at the cursor;
// CR, LF, TAB and BS move it as on a terminal. No widgets, so that a big
// write can be worked out on a worker and shown when it is done.
#include <QByteArray>
#include <QString>

#include <deque>

class ConsoleScreen {
public:
    // A console screen buffer is this wide; longer output wraps.
    static constexpr int kColumns = 80;
    // Like a console's screen buffer, it has a height; the oldest rows go.
    static constexpr int kMaxRows = 10000;

    void Write(const char *data, qsizetype length);

    int RowCount() const { return int(m_rows.size()); }
    const QByteArray &Row(int row) const { return m_rows[size_t(row)]; }
    int RowLength(int row) const { return int(m_rows[size_t(row)].size()); }
    // A row as its code page 437 characters.
    QString RowText(int row) const;
    // The rows from `row` on, each but the last followed by an LF.
    QString ScreenText(int row = 0) const;
    int CursorRow() const { return m_row; }
    int CursorColumn() const { return m_column; }
    // Where a row begins in ScreenText().
    qint64 RowStart(int row) const;
    // The cursor as an offset into ScreenText(), at the end of its row at most.
    qint64 CursorOffset() const;

    static QChar Glyph(unsigned char byte);

private:
    void NewLine();
    void Put(char byte);

    std::deque<QByteArray> m_rows{QByteArray()};
    int m_row = 0;
    // kColumns after the last cell of a row: the wrap waits for the next character.
    int m_column = 0;
};
