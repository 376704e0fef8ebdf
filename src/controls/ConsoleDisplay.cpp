#include "controls/ConsoleDisplay.h"

#include "controls/TextAccessibility.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>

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

template <class Put>
void TConsoleDisplay::Change(qint64 written, Put &&put)
{
    // For assistive technology, the screen from the cursor's row on, or all
    // of it when the oldest rows may go: every byte adds one row at most.
    const bool tell = AccessibilityListens();
    int fromRow = 0;
    qint64 fromOffset = 0;
    QString before;
    qint64 cursorBefore = 0;
    if (tell) {
        fromRow = qint64(RowCount()) + written > kMaxRows ? 0 : CursorRow();
        fromOffset = m_screen.RowStart(fromRow);
        before = ScreenText(fromRow);
        cursorBefore = CursorOffset();
    }
    put();
    UpdateScrollBars();
    // Like a console, the display follows the cursor.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update();
    if (tell)
        TellWritten(fromRow, fromOffset, before, cursorBefore);
}

void TConsoleDisplay::Write(const char *data, qsizetype length)
{
    if (length > 0)
        Change(length, [&] { m_screen.Write(data, length); });
}

void TConsoleDisplay::Show(ConsoleScreen screen)
{
    Change(kMaxRows, [&] { m_screen = std::move(screen); });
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
        const QByteArray &bytes = m_screen.Row(row);
        const int y = (row - top) * m_rowHeight;
        // One cell at a time keeps the grid even where a glyph comes from a
        // fallback font of another width.
        for (qsizetype column = 0; column < bytes.size(); ++column) {
            const QChar glyph = ConsoleScreen::Glyph(static_cast<unsigned char>(bytes[column]));
            if (glyph != QLatin1Char(' '))
                painter.drawText(left + int(column) * m_cellWidth, y + m_ascent, QString(glyph));
        }
    }
    // The cursor: a bar at the foot of its cell.
    if (CursorRow() >= first && CursorRow() <= last + 1) {
        const int column = std::min(CursorColumn(), kColumns - 1);
        const int y = (CursorRow() - top) * m_rowHeight;
        painter.fillRect(left + column * m_cellWidth, y + m_rowHeight - 2, m_cellWidth, 2, Qt::white);
    }
}
