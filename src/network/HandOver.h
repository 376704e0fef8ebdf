#pragma once
// A synchronised call from one worker thread to the window thread: the worker
// asks, the window thread runs the call, and the worker goes on only once it
// has run.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

class HandOver {
public:
    // On the window thread, which from then on runs fnWindow for each Call
    // wherever it processes events (its loop, processEvents, a modal dialog)
    // and in ServeUntilEnd.
    explicit HandOver(std::function<void()> fnWindow);
    // On the window thread, once the worker has called End.
    ~HandOver();

    HandOver(const HandOver &) = delete;
    HandOver &operator=(const HandOver &) = delete;

    // Worker: returns once fnWindow has run on the window thread, throwing
    // what it threw. One call at a time.
    void Call();
    // Worker, its last touch of this object: the loop has ended, with pFatal
    // what ended it, if anything.
    void End(std::exception_ptr pFatal) noexcept;

    // Window thread, not from inside fnWindow: runs the worker's calls as they
    // come until it has ended.
    void ServeUntilEnd();
    // What End was given; null before End.
    std::exception_ptr Fatal() const;

private:
    void RunPending();

    enum class State { Idle, Requested, Running, Done };

    std::function<void()> m_fnWindow;
    // Taken only to ask and to end: ServeUntilEnd waits on it, and once it
    // holds it after End the worker no longer touches this object.
    mutable std::mutex m_mutex;
    std::condition_variable m_cvWindow;
    bool m_bEnded = false;
    std::exception_ptr m_pFatal;
    // The per-call handshake: the worker waits on it, the window moves it.
    std::atomic<State> m_state{State::Idle};
    std::exception_ptr m_pCallException;
    int m_iWakeFd = -1;
    std::unique_ptr<QSocketNotifier> m_pWakeNotifier;
};
