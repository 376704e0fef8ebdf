#pragma once
// The network session: the connector and socket error texts (sockets/), and
// the thread that reads the connection and hands every chunk to the window thread.
#include "network/HandOver.h"
#include "sockets/Connector.h"
#include "tls/TlsSession.h"

#include <QThread>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

using TRecvCallback = std::function<void(const char *pData, int32_t iLen)>;

class thrSocketRecv : public QThread {
public:
    static constexpr int iChunkMax = 5000;
    // During a flood the thread reads on, without waiting, while data is
    // there, and hands this many chunks over at most in one call: the
    // hand-over, not the copy, is what a chunk costs. While the window takes
    // one batch, the thread reads the next.
    static constexpr int iBatchMax = 48;

    explicit thrSocketRecv(bool CreateSuspended);
    // Requests termination (starting a thread never resumed) and waits for it,
    // running its pending hand-overs meanwhile. On the window thread, and not
    // from inside the callback.
    ~thrSocketRecv() override;

    std::atomic<bool> bRunning{true};
    std::atomic<bool> bPaused{false};
    // The thread's own handle of the connection; -1 once it has ended.
    int32_t iSocket = -1;

    // Before Resume only. Only the value of socket is taken. With a session
    // (over that socket, its handshake done) the thread reads the decrypted
    // bytes through it, in the same chunks.
    void SetSocketAndCallback(int32_t &socket, TRecvCallback callback, std::shared_ptr<TlsSession> pTls = nullptr);
    void Resume();
    void Terminate();
    bool Terminated() const;

    // What an exception that left the callback left behind; read once the
    // thread has ended.
    std::exception_ptr FatalException() const;
    // The words of a TLS failure that ended the connection, for the call with
    // a length below 0; empty when the socket's error (the thread's last
    // error in that call) says it.
    const std::string &TlsEndText() const { return sTlsEndText; }

protected:
    void run() override;

private:
    void Execute();
    void SyncCallback();

    struct Batch;
    // Reads on while more is waiting, up to iBatchMax chunks in batch, and
    // notes a read that ended the connection meanwhile.
    void ReadBatch(Batch &batch);
    // Hands the front batch over and, while the window takes it, reads the
    // next into the back one.
    void HandOverFront();
    void NoteEnd(int32_t iResult);
    // One read that never waits: above 0 a chunk, 0 the end, SOCKET_ERROR a
    // failure (the last error set), kNothingYet when there is nothing to read;
    // m_waitEvents then says what to wait for.
    static constexpr int kNothingYet = -2;
    int ReadNow(char *pSlot);
    // Up to iMs for m_waitEvents on the socket or the wake-up: above 0 ready.
    int WaitNow(int iMs);

    TRecvCallback fnCallback;
    // Held until the loop ends, so that its descriptor is not closed under a read.
    std::shared_ptr<TlsSession> m_pTls;
    short m_waitEvents = 0;
    std::string sTlsEndText;
    // The chunks read and not yet handed over, each in its own slot of
    // iChunkMax + 1 bytes, in two batches: the front one, handed over first,
    // and the back one, read meanwhile. A pause stops the hand-over between
    // two chunks; the rest go first once receiving resumes.
    struct Batch {
        std::unique_ptr<char[]> pSlots;
        int32_t iLen[iBatchMax] = {};
        int iCount = 0;
        int iNext = 0;
        char *Slot(int i) const { return pSlots.get() + size_t(i) * (iChunkMax + 1); }
        bool Pending() const { return iNext < iCount; }
        void Reset() { iCount = iNext = 0; }
    } m_batches[2];
    // Changed by this thread only while no hand-over runs.
    int m_iFront = 0;
    Batch &Front() { return m_batches[m_iFront]; }
    Batch &Back() { return m_batches[1 - m_iFront]; }
    // The end of the connection, handed over on its own once every chunk
    // before it has been: the result of the read that found it, and its error.
    bool bEndPending = false;
    int32_t iRecvLen = 0;
    int iRecvError = 0;    // the receive thread's last error, for a failed read
    int iSocketError = 0;  // why SetSocketAndCallback could not take the socket

    std::atomic<bool> bTerminated{false};
    // Owns a descriptor, so that it is closed also when the constructor
    // throws after it was made.
    struct WakeFd {
        const int fd;
        explicit WakeFd(int made) : fd(made) {}
        WakeFd(const WakeFd &) = delete;
        WakeFd &operator=(const WakeFd &) = delete;
        ~WakeFd();
    };
    // Readable once Terminate was called, so that a wait on a quiet line or
    // a pause ends at once instead of at its next look at the flag.
    const WakeFd m_wake;
    bool bStarted = false;

    // Runs SyncCallback on the window thread, for every chunk and the end.
    HandOver m_handOver;
};
