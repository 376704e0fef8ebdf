/*
 * Waits for one descriptor in a nested event loop until it is ready, the deadline passes or Cancel
 * is called. Wait publishes its loop and cancel flag in members that Cancel reads; a nested Wait
 * saves the outer pair and Restore puts it back on every return, so Cancel reaches the innermost
 * wait.
 */
#include "platform/QtBlockingWait.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>

#include <algorithm>
#include <climits>
#include <utility>

WaitEnd QtBlockingWait::Wait(int fd, short events, Deadline deadline)
{
    QEventLoop loop;
    bool bReady = false;
    bool bTimedOut = false;
    bool bCancelled = false;
    QSocketNotifier notifier(qintptr(fd), (events & POLLOUT) ? QSocketNotifier::Write : QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        bReady = true;
        // Disabled at once, so that a descriptor that stays ready does not fire again before the
        // loop returns.
        notifier.setEnabled(false);
        loop.quit();
    });
    QTimer bound;
    bound.setSingleShot(true);
    bound.setTimerType(Qt::PreciseTimer);
    if (deadline) {
        using namespace std::chrono;
        // Rounded up and clamped to 0..INT_MAX ms: a deadline already past starts a 0 ms timer,
        // which ends the wait as timed out.
        const auto left = ceil<milliseconds>(*deadline - steady_clock::now()).count();
        QObject::connect(&bound, &QTimer::timeout, &loop, [&] {
            bTimedOut = true;
            loop.quit();
        });
        bound.start(int(std::clamp<long long>(left, 0, INT_MAX)));
    }
    const auto loopBefore = std::exchange(m_pLoop, &loop);
    const auto cancelledBefore = std::exchange(m_pbCancelled, &bCancelled);
    struct Restore {
        QtBlockingWait &wait;
        QEventLoop *loop;
        bool *cancelled;
        ~Restore()
        {
            wait.m_pLoop = loop;
            wait.m_pbCancelled = cancelled;
        }
    } restore{*this, loopBefore, cancelledBefore};
    while (!bReady && !bTimedOut && !bCancelled) {
        // Only the application's end leaves exec without a reason of ours
        // (and the next exec at once, with -1); it cancels the call.
        if (loop.exec() < 0)
            bCancelled = true;
    }
    if (bCancelled)
        return WaitEnd::Cancelled;
    return bReady ? WaitEnd::Ready : WaitEnd::TimedOut;
}

void QtBlockingWait::Cancel()
{
    if (m_pbCancelled)
        *m_pbCancelled = true;
    if (m_pLoop)
        m_pLoop->quit();
}
