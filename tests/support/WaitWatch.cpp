/*
 * A repeating timer counts each tick that finds a blocking socket call waiting, and runs the
 * action once, when that count first reaches iAtTurn.
 */
#include "support/WaitWatch.h"

#include "sockets/Winsock.h"

WaitWatch::WaitWatch(std::function<void()> action, int iAtTurn, int iPeriodMs)
    : m_action(std::move(action)), m_iAtTurn(iAtTurn)
{
    m_timer.setInterval(iPeriodMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (!WSAIsBlocking())
            return;
        if (++m_iTurns >= m_iAtTurn && !m_bActed) {
            m_bActed = true;
            if (m_action)
                m_action();
        }
    });
    m_timer.start();
}
