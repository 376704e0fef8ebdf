#pragma once
// One run of the script mode, on one thread: a poll() over the socket, the
// signal pipe and whatever a send waits for (room on the socket, a pipe to
// read), with the run's timers as its deadlines. Nothing waits anywhere
// else, so replies, Ctrl+C and the time-out are seen whatever the run is
// doing. The flow (ScriptSession.cpp), the loop and what it receives
// (ScriptReceive.cpp) and the sends (ScriptSend.cpp) are its parts.
#include "files/SaveOutput.h"
#include "script/ScriptOptions.h"
#include "script/ScriptOutput.h"
#include "script/ScriptWords.h"
#include "script/SendFiles.h"
#include "sockets/BlockingWait.h"
#include "tls/TlsSession.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

class ScriptSession {
public:
    // One read of the socket, and one slice of a pipe or file that is sent:
    // a flood costs few system calls, and the buffers, taken once, stay far
    // below what the run may hold.
    static constexpr size_t kReadBytes = size_t(128) << 10;
    static constexpr size_t kSliceBytes = size_t(128) << 10;
    // What one splice of the socket may move, and the pipe it moves through
    // (the most an unprivileged process may ask of a pipe by default).
    static constexpr size_t kSpliceBytes = size_t(1) << 20;

    explicit ScriptSession(ScriptOptions options);
    ScriptSession(const ScriptSession &) = delete;
    ScriptSession &operator=(const ScriptSession &) = delete;
    int Exec();

private:
    using End = script_words::End;
    using Clock = std::chrono::steady_clock;
    using Deadline = std::optional<Clock::time_point>;

    // The lookup and the connect wait in the loop, so that a signal or the
    // time-out cancels them.
    class ConnectWait final : public BlockingWait {
    public:
        explicit ConnectWait(ScriptSession &run) : m_run(run) {}
        WaitEnd Wait(int fd, short events, Deadline deadline) override;
        void Cancel() override { m_bCancelled = true; }

    private:
        ScriptSession &m_run;
        bool m_bCancelled = false;
    };

    // ScriptSession.cpp: the run from its files to its exit code.
    bool OpenFiles();
    bool OpenSave();
    bool Connect();
    void SendRounds();
    void Listen();
    void Teardown();
    int ExitCode() const;
    void Log(const std::string &line, Clock::time_point at = Clock::now());
    void Error(const std::string &text);
    void FileError(const std::string &what, int iErrno, const char *timedOut = "not written before the time-out");
    void OutputFailed(const Sink &sink);

    // ScriptReceive.cpp: one turn of the loop. Waits until fd (-1: none) is
    // ready for events, `until` or a deadline of the run has passed, or
    // something came; handles what came. True when fd is ready.
    bool Turn(int fd, short events, Deadline until);
    // Turns until Stop, or for ms milliseconds.
    void Await(int ms);
    void Receive();
    // Where the bytes go out as they came and nothing looks at them: a
    // pipe that moves them from the socket to the output, never copied here,
    // or, for /dev/null, nothing at all.
    void OpenSplice();
    void CloseSplice();
    // False when the kernel will not splice the socket: read it instead.
    bool ReceiveSpliced();
    // A flood's reads wait for a large amount (SO_RCVLOWAT), or for any.
    void LowWater(bool bOn);
    void OnReceived(const char *pData, long iLen);
    // What counts of every arrival: the totals, the burst, the log's line.
    void Arrived(long iLen, Clock::time_point now);
    // After an arrival is written out.
    void Written();
    void EndBurst();
    void OnSignals();
    void Due();
    void FlushAll();
    void ScheduleFlush();
    // The first reason to end is kept; a stop signal and a failure win over
    // the rest. A send or a wait in progress ends at once.
    void Stop(End why);
    bool Stopped() const { return m_end != End::None; }
    // The bound of --timeout has passed (its signal, or the loop's deadline).
    bool TimedOut() const;

    // ScriptSend.cpp
    bool SendOne(const SendItem &item, SendFile *pFile);
    // All of it, or false (an end, or the socket's error as the thread's last).
    bool SendBytes(const char *data, size_t length, int64_t *pTaken);
    bool SendStream(SendFile &file);
    bool SendFailed();

    // ScriptTls.cpp: the handshake within the connect's bound, the reads and
    // writes of a session, and its end. A read or write that wants the other
    // direction waits for it in the loop.
    bool StartTls(Clock::time_point bound);
    void LogTlsFacts();
    void ReceiveTls();
    void TlsReadFailed(const TlsError &error);
    bool SendTls(const char *data, size_t length, int64_t *pTaken);
    // close_notify once there is room for it; false when the run ended meanwhile.
    bool CloseNotify();

    bool ShowsOnOutput() const { return m_options.savePath.empty() || m_options.outputGiven; }

    ScriptOptions m_options;
    Sink m_out;       // the received bytes: standard output, or --save's file
    Sink m_shownOut;  // standard output beside --save, with --output
    Sink m_log;
    SaveOutput m_save;
    ReceivedWriter m_received;
    ReceivedWriter m_shown;
    ExpectWatch m_expect;
    std::vector<std::unique_ptr<SendFile>> m_files;
    std::unique_ptr<char[]> m_readBuffer;  // every read of the socket
    std::unique_ptr<char[]> m_slice;       // a pipe's bytes on their way out
    ConnectWait m_connectWait{*this};

    Clock::time_point m_start = Clock::now();
    Deadline m_flushAt;
    Deadline m_burstEnd;
    Deadline m_quietAt;
    Deadline m_timeoutAt;
    bool m_bTimeoutPassed = false;

    int32_t m_socket = -1;
    int m_splicePipe[2] = {-1, -1};
    bool m_bDiscard = false;
    bool m_bLowWater = false;
    std::string m_peer;
    bool m_bReceiving = false;
    short m_receiveEvents = POLLIN;  // what a read of the socket waits for
    std::unique_ptr<TlsSession> m_tls;
    TlsError m_tlsSendFailure;  // a send's failure in TLS's own words
    bool m_bTlsFailed = false;  // the handshake failed, or the server refused it right after
    bool m_bTlsClosing = false;  // close_notify went out
    End m_end = End::None;
    bool m_bSendsDone = false;
    bool m_bPeerClosed = false;
    bool m_bFileFailed = false;
    int64_t m_rounds = 0;
    int64_t m_sent = 0;
    int64_t m_receivedBytes = 0;
    int64_t m_packets = 0;
    int64_t m_burstBytes = 0;
    int64_t m_burstPackets = 0;
    // The burst's first arrival: the time its log line carries, as its hex line does.
    Clock::time_point m_burstAt;
};
