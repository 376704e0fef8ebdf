#include "platform/Winsock.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {
std::atomic<int> startupCalls{0};
std::atomic<int> cleanupCalls{0};
std::optional<std::pair<int, uint16_t>> forcedOutcome;
thread_local int lastError = 0;
}

int WSAStartup(uint16_t wVersionRequested, WSADATA *lpWSAData)
{
    ++startupCalls;
    if (forcedOutcome) {
        if (lpWSAData)
            lpWSAData->wVersion = forcedOutcome->second;
        return forcedOutcome->first;
    }
    if (!lpWSAData)
        return 10014; // WSAEFAULT
    // POSIX sockets cover everything of 1.1 that the program uses.
    lpWSAData->wVersion = wVersionRequested == MAKEWORD(1, 1) ? wVersionRequested : MAKEWORD(1, 1);
    lpWSAData->wHighVersion = MAKEWORD(1, 1);
    std::strncpy(lpWSAData->szDescription, "POSIX sockets", sizeof lpWSAData->szDescription - 1);
    std::strncpy(lpWSAData->szSystemStatus, "Running", sizeof lpWSAData->szSystemStatus - 1);
    return 0;
}

int WSACleanup()
{
    ++cleanupCalls;
    return 0;
}

int WSAGetLastError() { return lastError; }
void WSASetLastError(int iError) { lastError = iError; }

int closesocket(SOCKET s)
{
    return ::close(s);
}

namespace winsock_seam {
void SetStartupOutcome(int result, uint16_t version) { forcedOutcome = std::make_pair(result, version); }
void ResetStartupOutcome() { forcedOutcome.reset(); }
int StartupCalls() { return startupCalls; }
int CleanupCalls() { return cleanupCalls; }
}
