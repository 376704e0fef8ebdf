#include "app/CloseSignals.h"

#include <QSocketNotifier>
#include <QWidget>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

int g_wake[2] = {-1, -1};

void Wake(int)
{
    const int saved = errno;
    const char signalled = 1;
    // A full pipe already holds a close to come.
    if (::write(g_wake[1], &signalled, 1) < 0) {
    }
    errno = saved;
}

}  // namespace

void CloseOnTerminationSignals(QWidget *window)
{
    if (g_wake[0] < 0) {
        if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action {};
        action.sa_handler = Wake;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGHUP, &action, nullptr);
    }
    // Goes with the window; the pipe stays for the next one.
    auto *notifier = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char drained[64];
        while (::read(g_wake[0], drained, sizeof drained) > 0) {
        }
        window->close();
    });
}
