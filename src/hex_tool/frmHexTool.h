#pragma once
// The hex conversion tool: text to hex and back, with the bytes of every
// conversion shown in the binary display below the editor.
#include "ui_frmHexTool.h"

#include "platform/Messages.h"
#include "text/ConsoleScreen.h"
#include "text/LineIndex.h"
#include "text/MemoBuffer.h"
#include "text/WorkProgress.h"

#include <QWidget>

#include <functional>

class TConsoleDisplay;

// Posted to the main form when the tool closes; the main window then destroys it.
constexpr int WM_HEXTOOL_CLOSED = WM_USER + 1;

class TfrmHexConversionTool : public QWidget, public Ui::TfrmHexConversionTool {
    Q_OBJECT
public:
    // A window of its own, owned by the main window.
    explicit TfrmHexConversionTool(QWidget *owner);
    ~TfrmHexConversionTool() override;

    // Handlers; public so that tests reach them exactly as the events do.
    void FormShow();
    void FormClose();
    void bbtnToHexClick();
    void bbtnFromHexClick();
    void bbtnCloseClick();
    void panBinaryDisplayResize();

    // The embedded console.
    TConsoleDisplay *ConsoleWindow() const { return hConsoleWnd; }
    // The title the console was given when the tool made it.
    static QString ConsoleTitle();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // What a conversion leaves: the editor's text and the display's screen.
    struct Converted {
        MemoBuffer::Run text;
        LineBreaks breaks;
        ConsoleScreen screen;
    };
    // The steps of a conversion, as its progress shows them.
    enum Step : int { kConverting, kFindingLines, kDisplaying };
    // Runs the conversion on a worker (LongWork) and shows what it made,
    // unless it was cancelled or threw.
    void Convert(const QString &what, std::function<void(Converted &, WorkProgress &)> work);
    QString RegistryKey() const;

    TConsoleDisplay *hConsoleWnd = nullptr;
    // Set while the tool closes itself; see closeEvent.
    bool m_closing = false;
};
