#include "network/classSocketRecv.h"

#include "base/Exception.h"
#include "network/TlsConnect.h"
#include "sockets/Winsock.h"

#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

thrSocketRecv::thrSocketRecv(bool CreateSuspended)
    : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_handOver([this] { SyncCallback(); })
{
    if (!CreateSuspended)
        Resume();
}

thrSocketRecv::~thrSocketRecv()
{
    Terminate();
    if (!bStarted)
        Resume();
    m_handOver.ServeUntilEnd();
    wait();
}

thrSocketRecv::WakeFd::~WakeFd()
{
    if (fd >= 0)
        ::close(fd);
}

void thrSocketRecv::SetSocketAndCallback(int32_t &socket, TRecvCallback callback, std::shared_ptr<TlsSession> pTls)
{
    m_pTls = std::move(pTls);
    // The thread reads its own duplicate. The window may close its handle
    // while this thread still waits on it (stopping a session does exactly
    // that), and the freed number can at once belong to the next connection or
    // a file; the duplicate stays this connection's until the thread closes it
    // on its way out. The peer therefore sees the close only once both are
    // closed, which stopping a session waits for anyway.
    if (iSocket > 0)
        closesocket(iSocket);
    iSocket = -1;
    iSocketError = 0;
    if (socket > 0) {
        iSocket = WsaDuplicate(socket);
        if (iSocket == INVALID_SOCKET)
            iSocketError = WSAGetLastError();
    }
    fnCallback = std::move(callback);
}

void thrSocketRecv::Resume()
{
    if (bStarted)
        return;
    bStarted = true;
    start();
}

void thrSocketRecv::Terminate()
{
    bTerminated = true;
    const uint64_t one = 1;
    if (m_wake.fd >= 0 && ::write(m_wake.fd, &one, sizeof one) < 0) {
        // The thread sees the flag all the same, at its next look.
    }
}

bool thrSocketRecv::Terminated() const { return bTerminated; }

std::exception_ptr thrSocketRecv::FatalException() const { return m_handOver.Fatal(); }

void thrSocketRecv::run()
{
    Execute();
}

void thrSocketRecv::Execute()
{
    std::exception_ptr pFatal;
    try {
        // The socket could not be duplicated: to the window that is a
        // connection whose first read failed.
        if (iSocket <= 0 && iSocketError != 0 && fnCallback && !Terminated()) {
            bEndPending = true;
            iRecvLen = SOCKET_ERROR;
            iRecvError = iSocketError;
            m_handOver.Call();
            bEndPending = false;
        }

        if (iSocket > 0)
            for (Batch &batch : m_batches)
                batch.pSlots = std::make_unique_for_overwrite<char[]>(size_t(iBatchMax) * (iChunkMax + 1));
        while (!Terminated() && iSocket > 0) {
            if (bPaused) {
                pollfd wake{m_wake.fd, POLLIN, 0};
                ::poll(&wake, 1, 500);
                continue;
            }
            // What a pause held back goes before anything read later, and the
            // end after every chunk before it.
            if (Front().Pending()) {
                HandOverFront();
                continue;
            }
            if (Back().Pending()) {
                Front().Reset();
                m_iFront = 1 - m_iFront;
                continue;
            }
            if (bEndPending) {
                if (fnCallback)
                    m_handOver.Call();
                bEndPending = false;
                closesocket(std::exchange(iSocket, -1));
                continue;
            }
            // During a flood the next chunk is usually there already: the
            // reads come first, and the wait only when they find nothing.
            // A session reads first as well: bytes it has decrypted already
            // are not announced by the socket.
            Front().Reset();
            ReadBatch(Front());
            // Then the reads again, after a look at a pause or a stop.
            if (Front().iCount == 0 && !bEndPending)
                WaitNow(1000);
        }
    } catch (...) {
        pFatal = std::current_exception();
    }
    if (iSocket > 0)
        closesocket(iSocket);
    iSocket = -1;
    // The owner may shut the session down once the loop has ended.
    m_pTls.reset();
    bRunning = false;
    m_handOver.End(std::move(pFatal));
}

void thrSocketRecv::HandOverFront()
{
    if (!fnCallback) {
        Front().iNext = Front().iCount;
        return;
    }
    m_handOver.Request();
    // The window's work on these and the reads of the next (a decrypt among
    // them) overlap. Nothing is read past an end or a pause.
    if (!Back().Pending() && !bEndPending) {
        Back().Reset();
        ReadBatch(Back());
    }
    m_handOver.Wait();
}

void thrSocketRecv::ReadBatch(Batch &batch)
{
    // Never waits for a batch to fill, and looks at a pause and a stop before
    // every read, so that either takes effect as soon as with single chunks.
    while (batch.iCount < iBatchMax && !bPaused && !Terminated()) {
        char *pSlot = batch.Slot(batch.iCount);
        const int iResult = ReadNow(pSlot);
        if (iResult > 0) {
            pSlot[iResult] = '\0';
            batch.iLen[batch.iCount++] = iResult;
        } else {
            if (iResult != kNothingYet)
                NoteEnd(iResult);
            return;
        }
    }
}

int thrSocketRecv::ReadNow(char *pSlot)
{
    m_waitEvents = POLLIN;
    if (!m_pTls) {
        const int iResult = WsaRecv(iSocket, pSlot, iChunkMax, MSG_DONTWAIT);
        return iResult == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? kNothingYet : iResult;
    }
    const TlsIo io = m_pTls->ReadSome(pSlot, iChunkMax);
    switch (io.status) {
    case TlsStatus::Done:
        return int(io.n);
    case TlsStatus::Closed:
        return 0;
    case TlsStatus::WantWrite:
        m_waitEvents = POLLOUT;
        return kNothingYet;
    case TlsStatus::WantRead:
        return kNothingYet;
    case TlsStatus::Failed:
        break;
    }
    const int iCode = TlsFailureCode(io.error);
    sTlsEndText = iCode ? std::string() : io.error.sText;
    WSASetLastError(iCode);
    return SOCKET_ERROR;
}

int thrSocketRecv::WaitNow(int iMs)
{
    if (m_waitEvents == POLLIN)
        return WsaWaitReadable(iSocket, iMs, m_wake.fd);
    pollfd items[2] = {{iSocket, m_waitEvents, 0}, {m_wake.fd, POLLIN, 0}};
    return ::poll(items, 2, iMs) > 0 && items[0].revents ? 1 : 0;
}

void thrSocketRecv::NoteEnd(int32_t iResult)
{
    bEndPending = true;
    iRecvLen = iResult;
    iRecvError = iResult < 0 ? WSAGetLastError() : 0;
}

void thrSocketRecv::SyncCallback()
{
    Batch &batch = Front();
    if (batch.Pending()) {
        // One call per chunk, in order; a pause that a chunk brings about
        // (a full store) holds the rest back in the receive thread.
        while (batch.Pending() && !bPaused) {
            const int i = batch.iNext++;
            fnCallback(batch.Slot(i), batch.iLen[i]);
        }
        return;
    }
    // The end-of-connection call carries no code, so the window reads the
    // failed read's error as its own last error.
    if (iRecvLen < 0)
        WSASetLastError(iRecvError);
    fnCallback(nullptr, iRecvLen);
}
