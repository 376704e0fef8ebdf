#include "network/HandOver.h"

#include "base/Exception.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

HandOver::HandOver(std::function<void()> fnWindow) : m_fnWindow(std::move(fnWindow))
{
    m_iWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_iWakeFd < 0)
        throw Exception("Cannot create the receive thread: %s", std::strerror(errno));
    // Created here, so it belongs to the window thread and fires there.
    m_pWakeNotifier = std::make_unique<QSocketNotifier>(m_iWakeFd, QSocketNotifier::Read);
    QObject::connect(m_pWakeNotifier.get(), &QSocketNotifier::activated, m_pWakeNotifier.get(), [this] {
        uint64_t uiCount;
        while (::read(m_iWakeFd, &uiCount, sizeof uiCount) < 0 && errno == EINTR) {
        }
        RunPending();
    });
}

HandOver::~HandOver()
{
    m_pWakeNotifier.reset();
    ::close(m_iWakeFd);
}

void HandOver::Call()
{
    m_state.store(State::Requested, std::memory_order_release);
    {
        // Pairs with ServeUntilEnd's test-then-wait, so it cannot miss this.
        std::lock_guard lock(m_mutex);
    }
    m_cvWindow.notify_one();
    const uint64_t uiOne = 1;
    while (::write(m_iWakeFd, &uiOne, sizeof uiOne) < 0 && errno == EINTR) {
    }
    // An atomic wait rather than a condition variable: a flood makes one
    // hand-over per chunk, and this costs one futex wait and one wake for it.
    for (State eState; (eState = m_state.load(std::memory_order_acquire)) != State::Done;)
        m_state.wait(eState, std::memory_order_acquire);
    m_state.store(State::Idle, std::memory_order_relaxed);
    if (std::exception_ptr pException = std::exchange(m_pCallException, nullptr))
        std::rethrow_exception(pException);
}

void HandOver::End(std::exception_ptr pFatal) noexcept
{
    // Notified under the lock: once ServeUntilEnd holds it again, the worker
    // no longer touches this object.
    std::lock_guard lock(m_mutex);
    m_pFatal = std::move(pFatal);
    m_bEnded = true;
    m_cvWindow.notify_all();
}

void HandOver::ServeUntilEnd()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cvWindow.wait(lock, [this] { return m_state.load() == State::Requested || m_bEnded; });
        if (m_state.load() != State::Requested)
            break;
        lock.unlock();
        RunPending();
        lock.lock();
    }
}

std::exception_ptr HandOver::Fatal() const
{
    std::lock_guard lock(m_mutex);
    return m_pFatal;
}

void HandOver::RunPending()
{
    // Running: fnWindow itself is processing events; it is not called again
    // from inside.
    State eExpected = State::Requested;
    if (!m_state.compare_exchange_strong(eExpected, State::Running, std::memory_order_acquire))
        return;
    try {
        m_fnWindow();
    } catch (...) {
        m_pCallException = std::current_exception();
    }
    m_state.store(State::Done, std::memory_order_release);
    m_state.notify_one();
}
