#pragma once
// A synchronised call from one worker thread to the window thread: the worker
// asks, the window thread runs the call, and the worker goes on only once it
// has run.
//
// A flood asks once per chunk, tens of thousands of times a second, so the
// two sides wait by spinning briefly before they sleep, and neither makes a
// wake-up system call while the other is known to be awake: the window, once
// woken, keeps taking calls directly for a bounded time before it returns to
// its event loop to paint and answer. Spinning pays only while both threads
// get a processor; when waits keep outlasting the spins (the processors busy
// with other work, or an idle line), both sides sleep instead and try
// spinning again a little later.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

class HandOver {
public:
    // How long each side waits by spinning; zero where the process may run
    // on one processor only, since a spinning thread would then hold the CPU
    // the other side needs.
    struct Timing {
        // The window, after a call, waits this long for the next one...
        std::chrono::nanoseconds windowIdle;
        // ...and returns to its event loop at the latest after this long.
        std::chrono::nanoseconds windowVisit;
        // The worker spins this long for its call to have run, then sleeps.
        std::chrono::nanoseconds workerSpin;
        // Added to either wait when the other side had to be woken: a sleeping
        // thread takes this long to run again.
        std::chrono::nanoseconds wakeUp;
        // After spins have kept failing, both sides sleep this long before
        // they try again.
        std::chrono::nanoseconds retry;
    };
    // What this machine gets: spinning when the process may use more than one
    // processor.
    static Timing DefaultTiming();

    // On the window thread, which from then on runs fnWindow for each Call
    // wherever it processes events (its loop, processEvents, a modal dialog)
    // and in ServeUntilEnd.
    explicit HandOver(std::function<void()> fnWindow, Timing timing = DefaultTiming());
    // On the window thread, once the worker has called End.
    ~HandOver();

    HandOver(const HandOver &) = delete;
    HandOver &operator=(const HandOver &) = delete;

    // Worker: returns once fnWindow has run on the window thread, throwing
    // what it threw. One call at a time.
    void Call();
    // Call in two halves, so that the worker can work while the window runs
    // the call: Request asks for it and returns at once; Wait returns once it
    // has run, throwing what it threw. Every Request is followed by one Wait.
    void Request();
    void Wait();
    // Worker, its last touch of this object: the loop has ended, with pFatal
    // what ended it, if anything.
    void End(std::exception_ptr pFatal) noexcept;

    // Window thread, not from inside fnWindow: runs the worker's calls as they
    // come until it has ended.
    void ServeUntilEnd();
    // What End was given; null before End.
    std::exception_ptr Fatal() const;

private:
    using Clock = std::chrono::steady_clock;

    // m_state: what the worker asked for; the flag marks a worker that sleeps
    // on the word and must be woken when its call is done.
    static constexpr uint32_t kIdle = 0, kRequested = 1, kDone = 2, kWorkerAsleep = 4;
    // m_window: where the window thread is, so that the worker knows how to
    // reach it, if at all.
    enum Window : int { kInEventLoop, kPolling, kServing };

    static bool IsRequest(uint32_t uiState) { return (uiState & ~kWorkerAsleep) == kRequested; }

    void OnWake();
    bool RunPending(bool *pbWokeWorker = nullptr);
    bool AwaitRequest(Clock::time_point until) const;
    bool WakeWindow();
    void WaitUntilDone(Clock::duration spin);
    // Whether spinning has lately paid, and what the latest spin did.
    bool SpinningPays();
    void Spun(bool bCaught);

    std::function<void()> m_fnWindow;
    // Worker only: how long Wait spins for the call it asked for.
    Clock::duration m_requestSpin{};
    const Timing m_timing;
    std::atomic<uint32_t> m_state{kIdle};
    std::atomic<int> m_window{kInEventLoop};
    // Window thread only: fnWindow is running (it may process events itself,
    // and is not called again from inside).
    bool m_bInCall = false;
    std::exception_ptr m_pCallException;

    // Both sides: a spin that caught the other side earns a point, one that
    // did not costs several; with none left, nobody spins until m_retryAt
    // (steady-clock ticks).
    std::atomic<int> m_iSpinCredit;
    std::atomic<Clock::rep> m_retryAt{0};

    // Taken only by ServeUntilEnd and whoever wakes it, and to end: once
    // ServeUntilEnd holds it after End, the worker no longer touches this
    // object.
    mutable std::mutex m_mutex;
    std::condition_variable m_cvWindow;
    bool m_bEnded = false;
    std::exception_ptr m_pFatal;

    int m_iWakeFd = -1;
    std::unique_ptr<QSocketNotifier> m_pWakeNotifier;
};
