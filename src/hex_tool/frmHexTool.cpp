#include "hex_tool/frmHexTool.h"

#include "controls/ButtonKeys.h"
#include "controls/ConsoleDisplay.h"
#include "controls/Fonts.h"
#include "controls/LongWork.h"
#include "controls/WindowAccessibility.h"
#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "settings/Sharedcode.h"
#include "text/HexBytes.h"

#include <QCloseEvent>
#include <QLayout>
#include <QScopedValueRollback>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>

#include <memory>

namespace {
constexpr int kMemoHexHeight = 208;
constexpr QPoint kDesignedPosition(154, 156);
// Outer size 556 x 419; the frame takes 8 pixels of the width and 34 of the
// height, as for the main window.
constexpr QSize kClientSize(548, 385);
// A close held by a conversion is tried again this often until it is done.
constexpr int kCloseRetryMs = 20;
}

TfrmHexConversionTool::TfrmHexConversionTool(QWidget *owner) : QWidget(owner, Qt::Window)
{
    InstallWindowAccessibility();
    setupUi(this);
    setFont(FaceOrClosest(QStringLiteral("MS Sans Serif"), 11, QFont::SansSerif));
    memoHex->SetReadOnly(false);
    memoHex->setFont(FaceOrClosest(QStringLiteral("Courier New"), 11, QFont::TypeWriter, true));
    QPalette colours = memoHex->palette();
    colours.setColor(QPalette::Base, Qt::black);
    colours.setColor(QPalette::Text, Qt::white);
    memoHex->setPalette(colours);

    move(kDesignedPosition);
    resize(kClientSize);
    // memoHex keeps its height; the display takes what the window gains.
    layout()->activate();
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({kMemoHexHeight, Splitter1->height() - Splitter1->handleWidth() - kMemoHexHeight});

    // Each command shows its own error, so that none unwinds through Qt.
    connect(bbtnToHex, &QPushButton::clicked, this, Guarded(this, &TfrmHexConversionTool::bbtnToHexClick));
    connect(bbtnFromHex, &QPushButton::clicked, this, Guarded(this, &TfrmHexConversionTool::bbtnFromHexClick));
    connect(bbtnClose, &QPushButton::clicked, this, Guarded(this, &TfrmHexConversionTool::bbtnCloseClick));
    for (QPushButton *button : {bbtnToHex, bbtnFromHex, bbtnClose})
        PressOnEnter(button);
    // Escape closes the tool as its Close button does.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            Guarded(this, &TfrmHexConversionTool::bbtnCloseClick));
    panBinaryDisplay->installEventFilter(this);

    // The binary display: a console of the tool's own, carrying the title by
    // which it is told apart, set into the panel and filling it.
    auto *console = new TConsoleDisplay(panBinaryDisplay);
    console->setWindowTitle(ConsoleTitle());
    console->setAccessibleName(QStringLiteral("Binary Display"));
    hConsoleWnd = console;
    panBinaryDisplayResize();
}

// The console is a child of the panel and goes with the window.
TfrmHexConversionTool::~TfrmHexConversionTool() = default;

QString TfrmHexConversionTool::ConsoleTitle()
{
    return QStringLiteral("{6F3A9C1E-2B7D-4E58-A0C4-93D15E7B8F26}") + QString::number(QCoreApplication::applicationPid());
}

QString TfrmHexConversionTool::RegistryKey() const
{
    return kKeyWindows + QLatin1String(metaObject()->className());
}

void TfrmHexConversionTool::showEvent(QShowEvent *event)
{
    // Coming back from the minimized state is not a new show.
    if (!event->spontaneous())
        FormShow();
    QWidget::showEvent(event);
}

void TfrmHexConversionTool::FormShow()
{
    const Variant left = ReadFromRegistry(HKEY_CURRENT_USER, RegistryKey(), QStringLiteral("Left"), varInteger, false, QString());
    const Variant top = ReadFromRegistry(HKEY_CURRENT_USER, RegistryKey(), QStringLiteral("Top"), varInteger, false, QString());
    if (left.IsNull() && top.IsNull())
        return;
    // Placed once with both coordinates: read back before the window system
    // has framed the window, x() and y() are off by the frame's margin.
    move(left.IsNull() ? kDesignedPosition.x() : left.ToInt(), top.IsNull() ? kDesignedPosition.y() : top.ToInt());
}

void TfrmHexConversionTool::closeEvent(QCloseEvent *event)
{
    // A conversion of the tool's under way is cancelled, and the tool closes
    // once it is done, as the close would have: by its own command or Qt's.
    if (LongWork::Window() == this) {
        LongWork::CancelCurrent();
        const bool own = m_closing || event->spontaneous();
        QTimer::singleShot(kCloseRetryMs, this, Guarded([this, own] { own ? bbtnCloseClick() : void(close()); }));
        event->ignore();
        return;
    }
    // Qt also closes every window when the application quits; the position
    // is stored only when the tool itself is closed, by its button or by the
    // window's own close command, which comes from the window system.
    if (m_closing || event->spontaneous())
        FormClose();
    QWidget::closeEvent(event);
}

void TfrmHexConversionTool::bbtnCloseClick()
{
    const QScopedValueRollback closing(m_closing, true);
    close();
}

void TfrmHexConversionTool::FormClose()
{
    WriteToRegistry(HKEY_CURRENT_USER, RegistryKey(), QStringLiteral("Left"), Variant(int32_t(x())), QString());
    WriteToRegistry(HKEY_CURRENT_USER, RegistryKey(), QStringLiteral("Top"), Variant(int32_t(y())), QString());
    QObject *mainForm = MainForm();
    if (!mainForm)
        mainForm = parentWidget();
    // Posted: the main window destroys the tool after this handling is done.
    PostMessage(mainForm, WM_HEXTOOL_CLOSED, 0, 0);
}

bool TfrmHexConversionTool::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == panBinaryDisplay && event->type() == QEvent::Resize)
        panBinaryDisplayResize();
    return QWidget::eventFilter(watched, event);
}

void TfrmHexConversionTool::panBinaryDisplayResize()
{
    if (hConsoleWnd)
        hConsoleWnd->setGeometry(panBinaryDisplay->rect());
}

namespace {

// The bytes of the run written to the screen as the console would show them.
void WriteToScreen(ConsoleScreen &screen, const MemoBuffer::Run &bytes, WorkProgress &progress)
{
    constexpr qint64 kSlice = qint64(4) << 20;
    for (qint64 done = 0; done < bytes.Length() && !progress.Cancelled();) {
        const qint64 n = std::min(bytes.Length() - done, kSlice);
        bytes.ForEachSpan(done, n, [&screen](const char *data, qint64 m) { screen.Write(data, m); });
        progress.Add(n);
        done += n;
    }
}

}  // namespace

void TfrmHexConversionTool::Convert(const QString &what, std::function<void(Converted &, WorkProgress &)> work)
{
    if (LongWork::Busy())
        return;
    auto converted = std::make_shared<Converted>();
    // The display's screen is written on the worker and shown once all is done.
    converted->screen = hConsoleWnd->Screen();
    const LongWork::Outcome outcome = LongWork::Run(
        this, {what, QStringLiteral("Finding line breaks..."), QStringLiteral("Writing the bytes to the Binary Display...")},
        [converted, work = std::move(work)](WorkProgress &progress) { work(*converted, progress); });
    if (outcome == LongWork::Outcome::Cancelled)
        return;
    memoHex->SetText(std::move(converted->text), &converted->breaks);
    hConsoleWnd->Show(std::move(converted->screen));
}

void TfrmHexConversionTool::bbtnToHexClick()
{
    // The editor's text as the bytes it stands for, line breaks as CR LF.
    const MemoBuffer::Run text = memoHex->Model().Part(0, memoHex->Length());
    Convert(QStringLiteral("Converting the text to hex..."), [text](Converted &converted, WorkProgress &progress) {
        progress.Begin(kConverting, text.Length());
        converted.text = HexOf(text, progress);
        progress.Begin(kDisplaying, text.Length());
        WriteToScreen(converted.screen, text, progress);
    });
}

void TfrmHexConversionTool::bbtnFromHexClick()
{
    const MemoBuffer::Run hex = memoHex->Model().Part(0, memoHex->Length());
    Convert(QStringLiteral("Converting the hex to text..."), [hex](Converted &converted, WorkProgress &progress) {
        // Decoded as the text without its spaces. The editor shows the bytes
        // as a zero-terminated text; the display gets them all.
        progress.Begin(kConverting, hex.Length());
        const DecodedHex bytes = HexToBytes(hex, {0, hex.Length()}, true, progress);
        converted.text = bytes.UpToZero(progress);
        progress.Begin(kFindingLines, converted.text.Length());
        converted.breaks = FindLineBreaks(converted.text, 0, converted.text.Length(), &progress);
        progress.Begin(kDisplaying, bytes.Size());
        WriteToScreen(converted.screen, bytes.All(), progress);
    });
}
