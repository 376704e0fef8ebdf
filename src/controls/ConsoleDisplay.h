#pragma once
// The binary display of the hex conversion tool: a console screen of our own.
// Bytes written to it are shown as characters of code page 437, white on
// black, one after the other; what was written is kept and scrolled, never
// cleared. CR, LF, TAB and BS move the cursor as on a terminal.
#include "text/ConsoleScreen.h"

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QString>

class TConsoleDisplay : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kColumns = ConsoleScreen::kColumns;
    static constexpr int kMaxRows = ConsoleScreen::kMaxRows;

    explicit TConsoleDisplay(QWidget *parent = nullptr);

    void Write(const char *data, qsizetype length);
    void Write(const QByteArray &bytes) { Write(bytes.constData(), bytes.size()); }
    // What the screen holds, to be written to elsewhere (a worker) and shown.
    const ConsoleScreen &Screen() const { return m_screen; }
    void Show(ConsoleScreen screen);

    // The screen as text: rows in order, each as its code page 437 characters.
    int RowCount() const { return m_screen.RowCount(); }
    QString RowText(int row) const { return m_screen.RowText(row); }
    int RowLength(int row) const { return m_screen.RowLength(row); }
    // The rows from `row` on, each but the last followed by an LF.
    QString ScreenText(int row = 0) const { return m_screen.ScreenText(row); }
    int CursorRow() const { return m_screen.CursorRow(); }
    int CursorColumn() const { return m_screen.CursorColumn(); }
    // The cursor as an offset into ScreenText(), at the end of its row at most.
    qint64 CursorOffset() const { return m_screen.CursorOffset(); }
    // The first row shown.
    int TopRow() const;
    int CellWidth() const { return m_cellWidth; }
    int RowHeight() const { return m_rowHeight; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Puts the screen in place, by `change`, and tells what changed.
    template <class Put>
    void Change(qint64 written, Put &&put);
    void MeasureFont();
    void UpdateScrollBars();
    // Tells assistive technology what a write changed from fromRow (at
    // fromOffset) on, which read `before`, and where the cursor went.
    void TellWritten(int fromRow, qint64 fromOffset, const QString &before, qint64 cursorBefore);

    ConsoleScreen m_screen;
    int m_cellWidth = 8;
    int m_rowHeight = 12;
    int m_ascent = 10;
};
