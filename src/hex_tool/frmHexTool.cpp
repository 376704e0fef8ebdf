#include "hex_tool/frmHexTool.h"

#include "controls/ConsoleDisplay.h"
#include "controls/Fonts.h"
#include "controls/HexBytes.h"
#include "controls/WindowAccessibility.h"
#include "platform/Messages.h"
#include "settings/Sharedcode.h"

#include <QCloseEvent>
#include <QLayout>
#include <QScopedValueRollback>
#include <QShowEvent>

namespace {
constexpr int kMemoHexHeight = 208;
constexpr QPoint kDesignedPosition(154, 156);
// Outer size 556 x 419; the frame takes 8 pixels of the width and 34 of the
// height, as for the main window.
constexpr QSize kClientSize(548, 385);
}

TfrmHexConversionTool::TfrmHexConversionTool(QWidget *owner) : QWidget(owner, Qt::Window)
{
    InstallWindowAccessibility();
    setupUi(this);
    hConsoleWnd = nullptr;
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

    connect(bbtnToHex, &QPushButton::clicked, this, &TfrmHexConversionTool::bbtnToHexClick);
    connect(bbtnFromHex, &QPushButton::clicked, this, &TfrmHexConversionTool::bbtnFromHexClick);
    connect(bbtnClose, &QPushButton::clicked, this, &TfrmHexConversionTool::bbtnCloseClick);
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

void TfrmHexConversionTool::bbtnToHexClick()
{
    // The editor's text as the bytes it stands for, line breaks as CR LF.
    const MemoBuffer::Run text = memoHex->Model().Part(0, memoHex->Length());
    memoHex->SetText(HexOf(text));
    if (hConsoleWnd)
        text.ForEachSpan(0, text.Length(), [this](const char *data, qint64 n) { hConsoleWnd->Write(data, n); });
}

void TfrmHexConversionTool::bbtnFromHexClick()
{
    // Decoded as the text without its spaces.
    const DecodedHex bytes = HexToBytes(memoHex->Model(), {0, memoHex->Length()}, true);
    // The editor shows the bytes as a zero-terminated text; the display gets them all.
    memoHex->SetText(bytes.UpToZero());
    if (hConsoleWnd)
        bytes.All().ForEachSpan(0, bytes.Size(), [this](const char *data, qint64 n) { hConsoleWnd->Write(data, n); });
}
