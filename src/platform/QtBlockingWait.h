#pragma once
// The window thread's way of waiting in a blocking socket call: a local event
// loop, so that windows paint and commands run meanwhile, and a handler run
// from there can cancel the call.
#include "sockets/BlockingWait.h"

class QEventLoop;

class QtBlockingWait final : public BlockingWait {
public:
    WaitEnd Wait(int fd, short events, Deadline deadline) override;
    void Cancel() override;

private:
    QEventLoop *m_pLoop = nullptr;
    bool *m_pbCancelled = nullptr;
};

// The calling thread waits through a QtBlockingWait while this lives.
class QtBlockingWaitScope {
public:
    QtBlockingWaitScope() : m_pPrevious(SetBlockingWait(&m_wait)) {}
    ~QtBlockingWaitScope() { SetBlockingWait(m_pPrevious); }
    QtBlockingWaitScope(const QtBlockingWaitScope &) = delete;
    QtBlockingWaitScope &operator=(const QtBlockingWaitScope &) = delete;

private:
    QtBlockingWait m_wait;
    BlockingWait *m_pPrevious;
};
