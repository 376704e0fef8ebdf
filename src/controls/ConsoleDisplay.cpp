#include "controls/ConsoleDisplay.h"

#include "controls/TextAccessibility.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>

namespace {
// Code page 437 as a console shows it: the control bytes that are not acted
// upon are the classic glyphs; a zero byte is blank.
constexpr char16_t kCodePage437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
static_assert(kCodePage437[0x41] == u'A' && kCodePage437[0x82] == 0x00E9 && kCodePage437[0xDB] == 0x2588);

constexpr int kTabWidth = 8;
}

TConsoleDisplay::TConsoleDisplay(QWidget *parent) : QAbstractScrollArea(parent)
{
    setObjectName(QStringLiteral("ConsoleDisplay"));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::ClickFocus);
    // Black and white for the screen only: the scroll bars and their corner
    // keep the window's colours, as a console window's do; white on black
    // made them a blank band.
    QPalette colours = viewport()->palette();
    colours.setColor(QPalette::Base, Qt::black);
    colours.setColor(QPalette::Window, Qt::black);
    colours.setColor(QPalette::Text, Qt::white);
    colours.setColor(QPalette::WindowText, Qt::white);
    viewport()->setPalette(colours);
    viewport()->setAutoFillBackground(true);
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(12);
    setFont(font);
    MeasureFont();
    InstallTextAccessibility();
}

QChar TConsoleDisplay::Glyph(unsigned char byte)
{
    return QChar(kCodePage437[byte]);
}

void TConsoleDisplay::Write(const char *data, qsizetype length)
{
    if (length <= 0)
        return;
    // For assistive technology, the screen from the cursor's row on, or all
    // of it when the oldest rows may go: every byte adds one row at most.
    const bool tell = AccessibilityListens();
    int fromRow = 0;
    qint64 fromOffset = 0;
    QString before;
    qint64 cursorBefore = 0;
    if (tell) {
        fromRow = qint64(RowCount()) + length > kMaxRows ? 0 : m_row;
        for (int row = 0; row < fromRow; ++row)
            fromOffset += RowLength(row) + 1;
        before = ScreenText(fromRow);
        cursorBefore = CursorOffset();
    }
    for (qsizetype i = 0; i < length; ++i) {
        const char byte = data[i];
        switch (byte) {
        case '\r':
            m_column = 0;
            break;
        case '\n':
            NewLine();
            break;
        case '\t':
            // To the next tab stop; the last one is the end of the row.
            m_column = std::min(kColumns, (m_column / kTabWidth + 1) * kTabWidth);
            break;
        case '\b':
            if (m_column > 0)
                m_column = std::min(m_column, kColumns) - 1;
            break;
        case '\a':
            // The bell rings; it leaves nothing on the screen.
            break;
        default:
            Put(byte);
        }
    }
    UpdateScrollBars();
    // Like a console, the display follows the cursor.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update();
    if (tell)
        TellWritten(fromRow, fromOffset, before, cursorBefore);
}

void TConsoleDisplay::TellWritten(int fromRow, qint64 fromOffset, const QString &before, qint64 cursorBefore)
{
    // Only what differs: a write often overwrites a row with what it held.
    const QString after = ScreenText(fromRow);
    qsizetype head = 0;
    const qsizetype shorter = std::min(before.size(), after.size());
    while (head < shorter && before[head] == after[head])
        ++head;
    qsizetype tail = 0;
    while (tail < shorter - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    const qint64 cursorAfter = CursorOffset();
    const int cursor = int(std::min<qint64>(cursorAfter, INT_MAX));
    if (before.size() - head - tail > 0 || after.size() - head - tail > 0)
        TellTextChanged(this, int(fromOffset + head), before.mid(head, std::min<qint64>(before.size() - head - tail, kToldTextLimit)),
                        after.mid(head, std::min<qint64>(after.size() - head - tail, kToldTextLimit)), cursor);
    if (cursorAfter != cursorBefore)
        TellCaretMoved(this, cursor);
}

qint64 TConsoleDisplay::CursorOffset() const
{
    qint64 offset = 0;
    for (int row = 0; row < m_row; ++row)
        offset += RowLength(row) + 1;
    return offset + std::min(m_column, RowLength(m_row));
}

QString TConsoleDisplay::ScreenText(int row) const
{
    QString text;
    for (int i = row; i < RowCount(); ++i) {
        if (i > row)
            text.append(QLatin1Char('\n'));
        text.append(RowText(i));
    }
    return text;
}

void TConsoleDisplay::NewLine()
{
    m_column = 0;
    ++m_row;
    if (m_row == int(m_rows.size()))
        m_rows.emplace_back();
    if (int(m_rows.size()) > kMaxRows) {
        m_rows.pop_front();
        --m_row;
    }
}

void TConsoleDisplay::Put(char byte)
{
    if (m_column >= kColumns)
        NewLine();
    QByteArray &row = m_rows[size_t(m_row)];
    if (row.size() < m_column)
        row.append(m_column - row.size(), ' ');
    if (row.size() == m_column)
        row.append(byte);
    else
        row[m_column] = byte;
    ++m_column;
}

QString TConsoleDisplay::RowText(int row) const
{
    QString text;
    if (row < 0 || row >= RowCount())
        return text;
    const QByteArray &bytes = m_rows[size_t(row)];
    text.reserve(bytes.size());
    for (const char byte : bytes)
        text.append(Glyph(static_cast<unsigned char>(byte)));
    return text;
}

int TConsoleDisplay::TopRow() const
{
    return verticalScrollBar()->value();
}

void TConsoleDisplay::MeasureFont()
{
    const QFontMetrics metrics(font());
    m_cellWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_rowHeight = std::max(1, metrics.height());
    m_ascent = metrics.ascent();
    UpdateScrollBars();
}

void TConsoleDisplay::UpdateScrollBars()
{
    const int visibleRows = std::max(1, viewport()->height() / m_rowHeight);
    verticalScrollBar()->setRange(0, std::max(0, RowCount() - visibleRows));
    verticalScrollBar()->setPageStep(visibleRows);
    verticalScrollBar()->setSingleStep(1);
    horizontalScrollBar()->setRange(0, std::max(0, kColumns * m_cellWidth - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(m_cellWidth);
}

void TConsoleDisplay::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    UpdateScrollBars();
    if (atEnd)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TConsoleDisplay::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        MeasureFont();
}

void TConsoleDisplay::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    painter.fillRect(event->rect(), Qt::black);
    painter.setPen(Qt::white);
    painter.setFont(font());
    const int left = -horizontalScrollBar()->value();
    const int top = TopRow();
    const int first = top + event->rect().top() / m_rowHeight;
    const int last = std::min(RowCount() - 1, top + event->rect().bottom() / m_rowHeight);
    for (int row = first; row <= last; ++row) {
        const QByteArray &bytes = m_rows[size_t(row)];
        const int y = (row - top) * m_rowHeight;
        // One cell at a time keeps the grid even where a glyph comes from a
        // fallback font of another width.
        for (qsizetype column = 0; column < bytes.size(); ++column) {
            const QChar glyph = Glyph(static_cast<unsigned char>(bytes[column]));
            if (glyph != QLatin1Char(' '))
                painter.drawText(left + int(column) * m_cellWidth, y + m_ascent, QString(glyph));
        }
    }
    // The cursor: a bar at the foot of its cell.
    if (m_row >= first && m_row <= last + 1) {
        const int column = std::min(m_column, kColumns - 1);
        const int y = (m_row - top) * m_rowHeight;
        painter.fillRect(left + column * m_cellWidth, y + m_rowHeight - 2, m_cellWidth, 2, Qt::white);
    }
}
