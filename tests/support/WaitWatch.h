#pragma once
// Watches this thread's blocking socket calls from inside their waits: counts
// the turns of the event loop that found one waiting (each turn is the thread
// answering), and runs an action once, on a chosen turn.
#include <QObject>
#include <QTimer>

#include <functional>

class WaitWatch : public QObject {
public:
    // Looks every iPeriodMs; `action` runs on the iAtTurn-th turn that finds
    // a blocking call waiting.
    explicit WaitWatch(std::function<void()> action = {}, int iAtTurn = 1, int iPeriodMs = 10);

    int Turns() const { return m_iTurns; }
    bool Acted() const { return m_bActed; }

private:
    QTimer m_timer;
    std::function<void()> m_action;
    int m_iAtTurn;
    int m_iTurns = 0;
    bool m_bActed = false;
};
