#pragma once
// The operator console: the main window and every command behind its controls.
#include "ui_formMain.h"

#include "network/TlsConnect.h"
#include "network/classSocketRecv.h"
#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "platform/QtBlockingWait.h"
#include "sockets/Winsock.h"
#include "text/ReceivedStore.h"

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class TfrmHexConversionTool;

class TfrmMain : public QWidget, public Ui::TfrmMain {
    Q_OBJECT
public:
    // Values of iSendMode: the send command that the timer repeats.
    static constexpr int32_t kSendBinary = 0;      // "Send Binary"
    static constexpr int32_t kSendHexToBinary = 1; // "Hex To Binary and Send"

    explicit TfrmMain(QWidget *owner);
    ~TfrmMain() override;

    QTimer *tmrSend;
    TFileDialog dlgSaveFile{TFileDialogKind::Save, QStringLiteral("Save binary file as..."),
                            QStringLiteral("All Files (*.*)|*.*"),
                            ofOverwritePrompt | ofShowHelp | ofExtensionDifferent | ofEnableSizing};
    TFileDialog dlgOpenFile{TFileDialogKind::Open, QStringLiteral("Load file contents into Send Buffer..."),
                            QStringLiteral("All Files (*.*)|*.*"),
                            ofShowHelp | ofFileMustExist | ofShareAware | ofEnableSizing};

    // Commands behind the controls; public so that the timer and tests reach
    // them exactly as a click does.
    void sbtnConnectClick();
    void sbtnHexToolClick();
    void sbtnSendClick();
    void sbtnSendHexToBinClick();
    void edtSendFreqChange();
    void tmrSendTimer();
    void sbtnPauseRecvClick();
    void sbrtnClearRecvClick();
    void sbtnRecvHexToBinClick();
    void sbtnSaveHexToBinFileClick();
    void sbtnLoadBinToHexClick();
    void RecvCallback(const char *pData, int32_t iLen);

    // Read-only views for tests and the tool window.
    int32_t Socket() const { return iSocket; }
    thrSocketRecv *RecvThread() const { return pRecvThread.get(); }
    TfrmHexConversionTool *HexTool() const { return pHexTool.get(); }
    int32_t SendMode() const { return iSendMode; }
    bool Stopping() const { return m_stopping; }

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // A lookup, a connect or a send that waits keeps the window painting and
    // answering, and Connect again or closing the window can cancel it.
    QtBlockingWaitScope m_blockingWait;
    void StopSession();
    // The handshake on iSocket within the connect's bound, and the question
    // when the certificate does not check: true with m_pTls the session; on
    // false iSocket is closed and the line logged.
    bool StartTls(const QByteArray &host, int32_t port, std::chrono::steady_clock::time_point bound);
    // Asks whether to trust the certificate of server:port that failed; true
    // for Connect Anyway, with its fingerprint kept.
    bool TrustAnyway(const QString &where, const TlsFacts &facts, const TlsError &error, const QString &trusted);
    // sbtnSend, sbtnSendHexToBin and sbtnPauseRecv, in that order.
    void SetSessionButtons(bool enabled);
    void SendBytes(const char *data, qint64 length);
    // A send command, however it ends, and then the end of the connection
    // that arrived meanwhile and the requests held by it.
    void RunSendCommand(const std::function<void()> &command);
    void SendHexToBin();
    // Pause Recv is enabled in a session, and while a chunk is held.
    void EnablePauseRecv();
    // The end of a connection: timer stopped, session buttons off, its line.
    void EndOfConnection(const QByteArray &line);
    // A chunk into the receive pane, with the totals and its log line. When
    // the pane's store cannot take it, the chunk is held, receiving pauses
    // and the operator is told why; Resume takes the chunk first. False then.
    bool TakeChunk(const char *pData, int32_t iLen);
    // Pause Recv's state: its caption and Tag, and the receive thread's.
    void SetRecvPaused(bool paused);
    // A close or a Connect that arrived while a command waited runs now that
    // it is done, queued so that the command unwinds first.
    void RunHeldRequests();
    void AddLog(const QByteArray &line);
    void ApplyFonts();
    void ConnectControls();
    // The keys that press the buttons, beside Tab and Space, and the one
    // that closes the window.
    void ConnectKeys();
    // Connect, as Enter in the box `from` starts it, or as a click (null).
    void ConnectFrom(QComboBox *from);
    void ScheduleCounterPaint();

    std::unique_ptr<WSADATA> pWSAData;
    int32_t iSocket = -1;
    // The session of a TLS connection, shared with its receive thread.
    std::shared_ptr<TlsSession> m_pTls;
    std::unique_ptr<thrSocketRecv> pRecvThread;
    int32_t iSendMode = kSendBinary;
    std::unique_ptr<TfrmHexConversionTool> pHexTool;

    // StopSession processes messages while it waits, and so do a lookup, a
    // connect and a send; these keep the commands that arrive meanwhile away
    // from the session being stopped or made.
    bool m_stopping = false;
    bool m_closeRequested = false;
    bool m_connectRequested = false;
    // The box in which Enter started the Connect about to run, and the one
    // of the Connect held while another waited; none for a click.
    QComboBox *m_connectFrom = nullptr;
    QComboBox *m_heldConnectFrom = nullptr;
    bool m_sending = false;
    bool m_sessionButtons = false;
    std::optional<QByteArray> m_heldEnd;
    std::optional<QByteArray> m_heldChunk;
    bool m_placed = false;
    QTimer m_counterPaint;
};
