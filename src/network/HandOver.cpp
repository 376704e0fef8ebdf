#include "network/HandOver.h"

#include "base/Exception.h"

#include <QSocketNotifier>
#include <QString>
#include <cerrno>
#include <cstring>
#include <linux/futex.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Spin credit: what a spin that caught the other side earns, what one that
// did not costs, the most that can be saved, and what a retry starts with.
constexpr int kCaught = 1, kMissed = 8, kCreditMax = 64, kCreditRetry = 2 * kMissed;

// A spinning thread tells the processor so: it yields the core's resources
// to its sibling and saves power.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// The worker sleeps on the state word itself; std::atomic::wait would yield
// the processor several times before it sleeps, which on a flood is a storm
// of sched_yield calls.
uint32_t *FutexWord(std::atomic<uint32_t> &word)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return reinterpret_cast<uint32_t *>(&word);
}

void FutexWait(std::atomic<uint32_t> &word, uint32_t expected)
{
    ::syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t> &word)
{
    ::syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool MayRunOnSeveralCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
}

} // namespace

HandOver::Timing HandOver::DefaultTiming()
{
    using namespace std::chrono_literals;
    // Measured here: a call on the window takes about 5 us, the worker's
    // read of the next chunk about 2; a sleeping thread mostly runs again
    // within 10 us, and within 60 us nine times in ten. A retry every 10 ms
    // costs a missed spin or two where spinning does not pay.
    if (MayRunOnSeveralCpus())
        return {20us, 2ms, 50us, 60us, 10ms};
    return {0us, 0us, 0us, 0us, 0us};
}

HandOver::HandOver(std::function<void()> fnWindow, Timing timing)
    : m_fnWindow(std::move(fnWindow)), m_timing(timing), m_iSpinCredit(timing.workerSpin.count() > 0 ? kCreditMax : 0)
{
    m_iWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_iWakeFd < 0)
        // Exception messages are 8-bit text; the system's may be in its own encoding.
        throw Exception("Cannot create the receive thread: %s",
                        QString::fromLocal8Bit(std::strerror(errno)).toLatin1().constData());
    // Created here, so it belongs to the window thread and fires there.
    m_pWakeNotifier = std::make_unique<QSocketNotifier>(m_iWakeFd, QSocketNotifier::Read);
    QObject::connect(m_pWakeNotifier.get(), &QSocketNotifier::activated, m_pWakeNotifier.get(), [this] { OnWake(); });
}

HandOver::~HandOver()
{
    m_pWakeNotifier.reset();
    ::close(m_iWakeFd);
}

void HandOver::Call()
{
    Request();
    Wait();
}

void HandOver::Request()
{
    auto spin = SpinningPays() ? Clock::duration(m_timing.workerSpin) : Clock::duration{};
    // Sequentially consistent with the window's change of m_window: either
    // the window sees this request when it stops polling, or this sees that
    // it has stopped and wakes it.
    m_state.store(kRequested, std::memory_order_seq_cst);
    if (WakeWindow() && spin != Clock::duration{})
        spin += m_timing.wakeUp;
    m_requestSpin = spin;
}

void HandOver::Wait()
{
    WaitUntilDone(m_requestSpin);
    if (std::exception_ptr pException = std::exchange(m_pCallException, nullptr))
        std::rethrow_exception(pException);
}

bool HandOver::SpinningPays()
{
    if (m_iSpinCredit.load(std::memory_order_relaxed) > 0)
        return true;
    const auto now = Clock::now().time_since_epoch().count();
    if (m_timing.workerSpin.count() == 0 || now < m_retryAt.load(std::memory_order_relaxed))
        return false;
    m_iSpinCredit.store(kCreditRetry, std::memory_order_relaxed);
    return true;
}

void HandOver::Spun(bool bCaught)
{
    if (bCaught) {
        if (m_iSpinCredit.load(std::memory_order_relaxed) < kCreditMax)
            m_iSpinCredit.fetch_add(kCaught, std::memory_order_relaxed);
        return;
    }
    if (m_iSpinCredit.fetch_sub(kMissed, std::memory_order_relaxed) - kMissed <= 0)
        m_retryAt.store((Clock::now() + m_timing.retry).time_since_epoch().count(), std::memory_order_relaxed);
}

bool HandOver::WakeWindow()
{
    switch (m_window.load(std::memory_order_seq_cst)) {
    case kPolling:
        return false;
    case kServing: {
        // Pairs with ServeUntilEnd's test-then-wait, so it cannot miss this.
        { std::lock_guard lock(m_mutex); }
        m_cvWindow.notify_one();
        return true;
    }
    default: {
        const uint64_t uiOne = 1;
        while (::write(m_iWakeFd, &uiOne, sizeof uiOne) < 0 && errno == EINTR) {
        }
        return true;
    }
    }
}

void HandOver::WaitUntilDone(Clock::duration spin)
{
    if (spin != Clock::duration{}) {
        const auto spinUntil = Clock::now() + spin;
        bool bCaught = false;
        while (!(bCaught = m_state.load(std::memory_order_acquire) == kDone) && Clock::now() < spinUntil)
            CpuRelax();
        Spun(bCaught);
        if (bCaught)
            return;
    }
    for (;;) {
        uint32_t uiState = m_state.load(std::memory_order_acquire);
        if (uiState == kDone)
            return;
        // Marked asleep first, so that the window, finishing, knows to wake it.
        if (!(uiState & kWorkerAsleep)) {
            if (!m_state.compare_exchange_weak(uiState, uiState | kWorkerAsleep, std::memory_order_acquire))
                continue;
            uiState |= kWorkerAsleep;
        }
        FutexWait(m_state, uiState);
    }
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

void HandOver::OnWake()
{
    uint64_t uiCount;
    while (::read(m_iWakeFd, &uiCount, sizeof uiCount) < 0 && errno == EINTR) {
    }
    if (m_bInCall)
        return;
    // Polling from here on: the worker's next request needs no wake-up.
    m_window.store(kPolling, std::memory_order_seq_cst);
    const auto visitEnd = Clock::now() + m_timing.windowVisit;
    for (bool bWokeWorker; RunPending(&bWokeWorker);) {
        const auto now = Clock::now();
        if (now >= visitEnd || !SpinningPays())
            break;
        const auto idle = m_timing.windowIdle + (bWokeWorker ? m_timing.wakeUp : Clock::duration{});
        const bool bCaught = AwaitRequest(std::min(visitEnd, now + idle));
        Spun(bCaught);
        if (!bCaught)
            break;
    }
    m_window.store(kInEventLoop, std::memory_order_seq_cst);
    // A request that came while this stopped polling found nobody to wake:
    // it waits for the next turn of the event loop, after what else is due.
    if (IsRequest(m_state.load(std::memory_order_seq_cst))) {
        const uint64_t uiOne = 1;
        while (::write(m_iWakeFd, &uiOne, sizeof uiOne) < 0 && errno == EINTR) {
        }
    }
}

bool HandOver::AwaitRequest(Clock::time_point until) const
{
    for (;;) {
        if (IsRequest(m_state.load(std::memory_order_acquire)))
            return true;
        if (Clock::now() >= until)
            return false;
        CpuRelax();
    }
}

void HandOver::ServeUntilEnd()
{
    std::unique_lock lock(m_mutex);
    m_window.store(kServing, std::memory_order_seq_cst);
    for (;;) {
        m_cvWindow.wait(lock, [this] {
            return IsRequest(m_state.load(std::memory_order_seq_cst)) || m_bEnded;
        });
        if (!IsRequest(m_state.load(std::memory_order_acquire)))
            break;
        lock.unlock();
        RunPending();
        lock.lock();
    }
    m_window.store(kInEventLoop, std::memory_order_seq_cst);
}

std::exception_ptr HandOver::Fatal() const
{
    std::lock_guard lock(m_mutex);
    return m_pFatal;
}

bool HandOver::RunPending(bool *pbWokeWorker)
{
    if (m_bInCall || !IsRequest(m_state.load(std::memory_order_acquire)))
        return false;
    m_bInCall = true;
    try {
        m_fnWindow();
    } catch (...) {
        m_pCallException = std::current_exception();
    }
    m_bInCall = false;
    const bool bWake = m_state.exchange(kDone, std::memory_order_acq_rel) & kWorkerAsleep;
    if (bWake)
        FutexWake(m_state);
    if (pbWokeWorker)
        *pbWokeWorker = bWake;
    return true;
}
