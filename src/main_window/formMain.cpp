#include "main_window/formMain.h"

#include "base/Exception.h"
#include "controls/ButtonKeys.h"
#include "controls/Fonts.h"
#include "controls/LongWork.h"
#include "controls/MemoView.h"
#include "controls/WindowAccessibility.h"
#include "hex_tool/frmHexTool.h"
#include "network/SessionLog.h"
#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "platform/SysUtils.h"
#include "settings/Sharedcode.h"
#include "text/HexBytes.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QScopedValueRollback>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QThread>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {
constexpr int kHostBufferSize = 255;
// Counters repaint with the screen, not with every chunk.
constexpr int kFramePeriodMs = 16;
// A close held by long work is tried again this often until the work is gone.
constexpr int kCloseRetryMs = 20;

// 32-bit totals wrap as the additions of the original counters do.
int32_t WrappingAdd(int32_t total, int32_t amount)
{
    return static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(amount));
}

void AddToCounter(QLabel *label, int32_t amount)
{
    const QString before = label->text();
    const QString after = IntToStr(WrappingAdd(StrToInt(before), amount));
    label->setText(after);
    // The label grows with its digits, as an auto-sized label does; measuring
    // the text costs more than the rest of a chunk, so only when the count of
    // digits changes. Its size stays fixed in between, so that a new caption
    // does not post a layout request to the panel (and wake the loop) per chunk.
    if (after.size() != before.size())
        label->setFixedSize(std::max(label->sizeHint().width(), 6), label->height());
}

}

TfrmMain::TfrmMain(QWidget *owner) : QWidget(owner)
{
    InstallWindowAccessibility();
    setupUi(this);
    tmrSend = new QTimer(this);
    tmrSend->setObjectName(QStringLiteral("tmrSend"));
    tmrSend->setInterval(1000);
    memoSend->SetReadOnly(false);
    memoSend->SetWordWrap(false);
    memoRecv->SetWordWrap(true);
    memoLog->SetWordWrap(true);
    ApplyFonts();
    ConnectControls();
    ConnectKeys();
    // Labels are as wide as their captions in the font just set, at their
    // designed left and top, as auto-sized labels are: the designed widths
    // came from another font. The counters keep their sizes fixed in between.
    for (QLabel *label : {Label1, Label4, Label7, Label5, lblRecvCount, Label6, lblRecvBytes})
        label->setFixedSize(label->sizeHint());
    // Aligned to the left of its panel, it keeps the panel's height.
    Label3->setFixedWidth(Label3->sizeHint().width());
    m_counterPaint.setSingleShot(true);
    m_counterPaint.setInterval(kFramePeriodMs);
    connect(&m_counterPaint, &QTimer::timeout, this, [this] { panRecvTop->setUpdatesEnabled(true); });

    pWSAData = std::make_unique<WSADATA>();
    const int startup = WSAStartup(MAKEWORD(1, 1), pWSAData.get());
    if (startup != 0) {
        sbtnConnect->setEnabled(false);
        AddLog("Problem Initializing Winsock!");
    } else if ((pWSAData->wVersion & 0xFF) != 1 || (pWSAData->wVersion >> 8) != 1) {
        sbtnConnect->setEnabled(false);
        AddLog(QByteArray("Problem with Winsock Version: ") + QByteArray::number(pWSAData->wVersion & 0xFF) + '.' +
               QByteArray::number(pWSAData->wVersion >> 8));
    }

    iSocket = -1;

    const auto fillList = [](QComboBox *box, const QString &key) {
        box->clear();
        const std::unique_ptr<QStringList> names = ReadKeysFromRegistry(HKEY_CURRENT_USER, key, false, QString());
        for (const QString &name : *names)
            if (!name.isEmpty())
                box->addItem(name);
        // The first item added to an empty box becomes current; the list
        // selection starts as none, and the text stays empty unless preset.
        box->setCurrentIndex(-1);
    };
    const auto presetText = [](QComboBox *box, const QString &valueName) {
        const Variant value = ReadFromRegistry(HKEY_CURRENT_USER, kKeyWirevane, valueName, varString, false, QString());
        if (!value.IsNull())
            box->setEditText(value.ToString());
    };
    fillList(cboServer, kKeyServerList);
    presetText(cboServer, QStringLiteral("LastServer"));
    fillList(cboServerPort, kKeyServerPorts);
    presetText(cboServerPort, QStringLiteral("LastServerPort"));
}

TfrmMain::~TfrmMain()
{
    StopSession();
    WSACleanup();
    pHexTool.reset();
    pRecvThread.reset();
    pWSAData.reset();
}

void TfrmMain::ApplyFonts()
{
    setFont(FaceOrClosest(QStringLiteral("MS Sans Serif"), 11, QFont::SansSerif));
    const QFont fixed = FaceOrClosest(QStringLiteral("Courier New"), 11, QFont::TypeWriter);
    memoSend->setFont(fixed);
    memoRecv->setFont(fixed);
    // The log is in the window font, laid out by the advances of its glyphs.
    memoLog->setFont(font());
}

void TfrmMain::ConnectControls()
{
    // Each command shows its own error, so that none unwinds through Qt.
    connect(sbtnConnect, &QToolButton::clicked, this, Guarded(this, &TfrmMain::sbtnConnectClick));
    connect(sbtnHexTool, &QToolButton::clicked, this, Guarded(this, &TfrmMain::sbtnHexToolClick));
    connect(sbtnSend, &QToolButton::clicked, this, Guarded(this, &TfrmMain::sbtnSendClick));
    connect(sbtnSendHexToBin, &QToolButton::clicked, this, Guarded(this, &TfrmMain::sbtnSendHexToBinClick));
    connect(edtSendFreq, &QLineEdit::textChanged, this, Guarded(this, &TfrmMain::edtSendFreqChange));
    connect(tmrSend, &QTimer::timeout, this, Guarded(this, &TfrmMain::tmrSendTimer));
    connect(sbtnPauseRecv, &QToolButton::clicked, this, Guarded(this, &TfrmMain::sbtnPauseRecvClick));
    connect(sbrtnClearRecv, &QToolButton::clicked, this, Guarded(this, &TfrmMain::sbrtnClearRecvClick));
    connect(sbtnRecvHexToBin, &QToolButton::clicked, this, Guarded(this, &TfrmMain::sbtnRecvHexToBinClick));
    connect(sbtnSaveHexToBinFile, &QToolButton::clicked, this, Guarded(this, &TfrmMain::sbtnSaveHexToBinFileClick));
    connect(sbtnLoadBinToHex, &QToolButton::clicked, this, Guarded(this, &TfrmMain::sbtnLoadBinToHexClick));
}

void TfrmMain::ConnectKeys()
{
    for (QToolButton *button : findChildren<QToolButton *>())
        PressOnEnter(button);
    // Enter in either box connects, as the button does (and not when it is off).
    for (QComboBox *box : {cboServer, cboServerPort})
        connect(box->lineEdit(), &QLineEdit::returnPressed, this, [this, box] { ConnectFrom(box); });
    // The desktop's Quit key, from any window of the program that is not held
    // by a question: the main window closes as by its close button.
    auto *quit = new QShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_Q), this);
    quit->setContext(Qt::ApplicationShortcut);
    connect(quit, &QShortcut::activated, this, &QWidget::close);
    // From the send buffer, where plain Enter types a line break. The keypad's
    // Enter is the same key to the operator. A held key sends once, as a
    // held Enter on a button does.
    const auto sendKey = [this](QKeyCombination keys, QToolButton *button) {
        auto *shortcut = new QShortcut(QKeySequence(keys), memoSend);
        shortcut->setContext(Qt::WidgetShortcut);
        shortcut->setAutoRepeat(false);
        connect(shortcut, &QShortcut::activated, button, &QToolButton::click);
    };
    for (Qt::Key enter : {Qt::Key_Return, Qt::Key_Enter}) {
        sendKey(Qt::ControlModifier | enter, sbtnSend);
        sendKey(Qt::ControlModifier | Qt::KeypadModifier | enter, sbtnSend);
        sendKey(Qt::ControlModifier | Qt::ShiftModifier | enter, sbtnSendHexToBin);
        sendKey(Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier | enter, sbtnSendHexToBin);
    }
}

void TfrmMain::ConnectFrom(QComboBox *from)
{
    const QScopedValueRollback by(m_connectFrom, from);
    sbtnConnect->click();
}

void TfrmMain::AddLog(const QByteArray &line)
{
    memoLog->AddLine(line);
}

bool TfrmMain::event(QEvent *event)
{
    if (event->type() == TMessage::EventType) {
        auto *message = static_cast<TMessage *>(event);
        if (message->Msg == WM_HEXTOOL_CLOSED) {
            pHexTool.reset();
            message->Result = 1;
            return true;
        }
    }
    if (event->type() == QEvent::Show && !m_placed) {
        // Centred on the screen the first time it is shown.
        m_placed = true;
        if (const QScreen *where = screen())
            setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), where->availableGeometry()));
    }
    return QWidget::event(event);
}

void TfrmMain::closeEvent(QCloseEvent *event)
{
    // Long work (of this window or the tool's) is cancelled, and the window
    // closes once the command that ran it is done.
    if (LongWork::Busy()) {
        LongWork::CancelCurrent();
        QTimer::singleShot(kCloseRetryMs, this, &QWidget::close);
        event->ignore();
        return;
    }
    // A close while a session is being stopped waits until the stop is done;
    // the Connect that was stopping it then gives up its new attempt. A close
    // while a lookup, a connect or a send waits cancels that call; the command
    // ends as on any failure of it, and then the window closes.
    if (m_stopping || WSAIsBlocking()) {
        m_closeRequested = true;
        if (WSAIsBlocking())
            WSACancelBlockingCall();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TfrmMain::RunHeldRequests()
{
    if (m_closeRequested) {
        m_closeRequested = false;
        m_connectRequested = false;
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    } else if (m_connectRequested) {
        m_connectRequested = false;
        QMetaObject::invokeMethod(
            this, [this, from = std::exchange(m_heldConnectFrom, nullptr)] { ConnectFrom(from); }, Qt::QueuedConnection);
    }
}

void TfrmMain::StopSession()
{
    m_stopping = true;
    if (iSocket > 0) {
        if (pRecvThread && pRecvThread->bRunning) {
            pRecvThread->Terminate();
            QCoreApplication::processEvents();
            QThread::msleep(500);
        }
        closesocket(iSocket);
        // The number is free now, soon a file's or the next connection's.
        iSocket = -1;
    }
    while (pRecvThread && pRecvThread->bRunning) {
        pRecvThread->Terminate();
        QThread::msleep(500);
        QCoreApplication::processEvents();
    }
    // The receive thread has let go of the session: its close_notify, then
    // its descriptor closes.
    if (m_pTls)
        std::exchange(m_pTls, nullptr)->Shutdown();
    m_stopping = false;
}

void TfrmMain::sbtnConnectClick()
{
    // Taken at once: a click while this Connect waits is a click.
    QComboBox *const from = std::exchange(m_connectFrom, nullptr);
    if (m_stopping || LongWork::Busy())
        return;
    // With nothing to connect to, nothing happens, not even to what waits.
    const QString server = cboServer->currentText();
    const QString port = cboServerPort->currentText();
    if (server.isEmpty() || port.isEmpty())
        return;
    // Each Connect replaces the session, also one still being made: a lookup,
    // a connect or a send that waits is cancelled, the command that waited
    // ends as on any failure of it, and then this Connect runs (queued, with
    // the texts then in the boxes).
    if (WSAIsBlocking()) {
        m_connectRequested = true;
        m_heldConnectFrom = from;
        WSACancelBlockingCall();
        return;
    }

    WriteToRegistry(HKEY_CURRENT_USER, kKeyServerList + QLatin1Char('\\') + server, QStringLiteral("0"), Variant(int32_t(0)), QString());
    WriteToRegistry(HKEY_CURRENT_USER, kKeyServerPorts + QLatin1Char('\\') + port, QStringLiteral("0"), Variant(int32_t(0)), QString());
    WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, QStringLiteral("LastServer"), Variant(server), QString());
    WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, QStringLiteral("LastServerPort"), Variant(port), QString());

    StopSession();
    if (m_closeRequested) {
        RunHeldRequests();
        return;
    }

    char host[kHostBufferSize];
    std::memset(host, 0, sizeof host);
    // 8-bit text, one byte a character, as every text of the program.
    const ServerTarget target = ParseServerText(server.toLatin1());
    const QByteArray &serverBytes = target.host;
    if (serverBytes.size() >= kHostBufferSize) {
        // The host buffer holds 254 characters and its terminating zero.
        iSocket = -1;
        AddLog(QByteArray("Internal error: server name longer than ") + QByteArray::number(kHostBufferSize - 1) +
               " characters");
        return;
    }
    std::memcpy(host, serverBytes.constData(), static_cast<size_t>(serverBytes.size()));
    const int32_t portNumber = StrToIntDef(port, 0);

    std::chrono::steady_clock::time_point bound;
    iSocket = ConnectToHost(host, portNumber, true, &bound);
    if (iSocket <= 0) {
        AddLog(LogInternalError("ConnectToHost()", iSocket));
        RunHeldRequests();
        return;
    }
    if (target.bTls && !StartTls(QByteArray(host), portNumber, bound)) {
        RunHeldRequests();
        return;
    }

    memoRecv->SetText(QByteArray());
    memoLog->SetText(QByteArray());
    m_heldChunk.reset();
    pRecvThread = std::make_unique<thrSocketRecv>(true);
    pRecvThread->SetSocketAndCallback(
        iSocket, [this](const char *pData, int32_t iLen) { RecvCallback(pData, iLen); }, m_pTls);
    pRecvThread->Resume();
    // Each new thread receives; the button tells the truth about it.
    SetRecvPaused(false);
    SetSessionButtons(true);
    AddLog(LogConnected());
    if (m_pTls)
        AddLog(LogTlsConnected(m_pTls->Facts()));
    // Connected from the keyboard, the operator types what to send next;
    // unless the focus has left the box while the Connect waited.
    QWidget *const focus = focusWidget();
    if (from && focus && (focus == from || from->isAncestorOf(focus)))
        memoSend->setFocus(Qt::OtherFocusReason);
    RunHeldRequests();
}

void TfrmMain::ScheduleCounterPaint()
{
    if (!m_counterPaint.isActive()) {
        panRecvTop->setUpdatesEnabled(false);
        m_counterPaint.start();
    }
}

void TfrmMain::RecvCallback(const char *pData, int32_t iLen)
{
    if (iLen > 0) {
        TakeChunk(pData, iLen);
        return;
    }
    QByteArray line = LogConnectionEnd(iLen);
    if (iLen < 0 && pRecvThread && !pRecvThread->TlsEndText().empty())
        line = QByteArray("Internal error: recv(): ") + pRecvThread->TlsEndText().c_str();
    // While a send command runs (its decode or its send waiting), the end of
    // the connection is reported once the command is done, as when the send
    // held the window: after the send's own line, and stopping the timer that
    // a successful send has started.
    if (m_sending) {
        m_heldEnd = std::move(line);
        return;
    }
    EndOfConnection(line);
}

bool TfrmMain::TakeChunk(const char *pData, int32_t iLen)
{
    ReceivedStore::Failure failure;
    if (memoRecv->AppendReceived(pData, iLen, &failure)) {
        ScheduleCounterPaint();
        AddToCounter(lblRecvCount, 1);
        AddToCounter(lblRecvBytes, iLen);
        AddLog(LogRecv(iLen));
        return true;
    }
    // Receiving pauses as the Pause button pauses it: TCP holds the peer
    // back, and the chunk in hand waits here for Resume.
    m_heldChunk = QByteArray(pData, iLen);
    SetRecvPaused(true);
    const QString why = QStringLiteral("received bytes cannot be stored in \"%1\": %2").arg(failure.folder, failure.reason);
    AddLog(QByteArray("Receiving paused: ") + why.toLocal8Bit());
    // Shown once the hand-over is done, so the receive thread is not held
    // inside it while the box is open.
    QMetaObject::invokeMethod(
        this,
        [this, why] {
            MessageBox(this, QStringLiteral("Receiving paused: %1.\n\nFree some space, then click Resume Recv.").arg(why),
                       QStringLiteral("Warning"), MB_OK | MB_TASKMODAL);
        },
        Qt::QueuedConnection);
    return false;
}

void TfrmMain::EndOfConnection(const QByteArray &line)
{
    tmrSend->stop();
    SetSessionButtons(false);
    AddLog(line);
}

void TfrmMain::SetSessionButtons(bool enabled)
{
    m_sessionButtons = enabled;
    sbtnSend->setEnabled(enabled);
    sbtnSendHexToBin->setEnabled(enabled);
    EnablePauseRecv();
}

void TfrmMain::EnablePauseRecv()
{
    // A chunk held for a full store stays reachable until the next Connect,
    // also once the session has ended.
    sbtnPauseRecv->setEnabled(m_sessionButtons || m_heldChunk);
}

void TfrmMain::sbtnPauseRecvClick()
{
    const bool pause = sbtnPauseRecv->property("Tag").toInt() == 0;
    // The chunk that could not be stored goes first; if it still cannot,
    // receiving stays paused.
    if (!pause && m_heldChunk) {
        const QByteArray chunk = *std::exchange(m_heldChunk, std::nullopt);
        if (!TakeChunk(chunk.constData(), int32_t(chunk.size())))
            return;
    }
    SetRecvPaused(pause);
    EnablePauseRecv();
}

void TfrmMain::SetRecvPaused(bool paused)
{
    sbtnPauseRecv->setProperty("Tag", paused ? 1 : 0);
    sbtnPauseRecv->setText(paused ? QStringLiteral("Resume Recv") : QStringLiteral("Pause Recv"));
    if (pRecvThread)
        pRecvThread->bPaused = paused;
}

void TfrmMain::sbrtnClearRecvClick()
{
    // Long work may be converting the pane; the clear waits for nothing.
    if (LongWork::Busy())
        return;
    memoRecv->Clear();
}

void TfrmMain::SendBytes(const char *data, qint64 length)
{
    TlsError failure;
    const qint64 sent = m_pTls ? SendAll(*m_pTls, data, length, &failure) : SendAll(iSocket, data, length);
    if (sent >= 1) {
        AddLog(LogSent(sent));
        if (!edtSendFreq->text().isEmpty())
            tmrSend->start();
    } else {
        AddLog(failure ? LogTlsFailure("send()", failure, true) : LogInternalError("send()", 0));
        SetSessionButtons(false);
    }
}

void TfrmMain::RunSendCommand(const std::function<void()> &command)
{
    const auto finish = [this] {
        m_sending = false;
        if (m_heldEnd)
            EndOfConnection(*std::exchange(m_heldEnd, std::nullopt));
        RunHeldRequests();
    };
    m_sending = true;
    try {
        command();
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void TfrmMain::sbtnSendClick()
{
    if (m_stopping || WSAIsBlocking() || LongWork::Busy())
        return;
    tmrSend->stop();
    iSendMode = kSendBinary;
    RunSendCommand([this] {
        const MemoBuffer::HeldBytes text = WorkingText(memoSend);
        SendBytes(text.Data(), text.Size());
    });
}

void TfrmMain::sbtnSendHexToBinClick()
{
    if (m_stopping || WSAIsBlocking() || LongWork::Busy())
        return;
    tmrSend->stop();
    RunSendCommand([this] { SendHexToBin(); });
}

void TfrmMain::SendHexToBin()
{
    const int32_t previousMode = std::exchange(iSendMode, kSendHexToBinary);
    // Passed unchanged: spaces and line breaks reach the codec as they are.
    const MemoBuffer::Range range = WorkingRange(memoSend);
    const MemoBuffer::Run hex = memoSend->Model().Part(range.start, range.end - range.start);
    auto bytes = std::make_shared<DecodedHex>();
    const LongWork::Outcome outcome =
        LongWork::Run(this, {QStringLiteral("Decoding the hex text to send...")}, [bytes, hex](WorkProgress &progress) {
            progress.Begin(0, hex.Length());
            *bytes = HexToBytes(hex, {0, hex.Length()}, false, progress);
        });
    if (outcome == LongWork::Outcome::Cancelled) {
        iSendMode = previousMode;
        return;
    }
    const MemoBuffer::HeldBytes sent = bytes->Contiguous();
    SendBytes(sent.Data(), sent.Size());
}

void TfrmMain::edtSendFreqChange()
{
    const int32_t period = StrToIntDef(edtSendFreq->text(), 0);
    if (period > 0) {
        if (tmrSend->interval() != period)
            tmrSend->setInterval(period);
    } else {
        tmrSend->stop();
    }
}

void TfrmMain::tmrSendTimer()
{
    // A tick while a session stops or a command waits is skipped, not kept.
    if (m_stopping || WSAIsBlocking() || LongWork::Busy())
        return;
    if (iSendMode == kSendBinary)
        sbtnSendClick();
    else if (iSendMode == kSendHexToBinary)
        sbtnSendHexToBinClick();
}

void TfrmMain::sbtnHexToolClick()
{
    if (!pHexTool) {
        pHexTool = std::make_unique<TfrmHexConversionTool>(this);
        pHexTool->show();
        return;
    }
    if (pHexTool->isMinimized())
        pHexTool->showNormal();
    pHexTool->raise();
    pHexTool->activateWindow();
}
