#pragma once
// Windows Sockets 1.1 over POSIX sockets: just what the program uses of it.
#include <cstdint>

using SOCKET = int32_t;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

struct WSADATA {
    uint16_t wVersion = 0;     // low byte major, high byte minor
    uint16_t wHighVersion = 0;
    char szDescription[257] = {};
    char szSystemStatus[129] = {};
};

constexpr uint16_t MAKEWORD(uint8_t low, uint8_t high) { return uint16_t(low | (uint16_t(high) << 8)); }

int WSAStartup(uint16_t wVersionRequested, WSADATA *lpWSAData);
int WSACleanup();

// The calling thread's last socket error, as a Windows Sockets code.
int WSAGetLastError();
void WSASetLastError(int iError);

int closesocket(SOCKET s);

namespace winsock_seam {
// Makes the following WSAStartup calls return `result` and agree `version`
// (tests of the start-up failure lines); Reset goes back to the real outcome.
void SetStartupOutcome(int result, uint16_t version);
void ResetStartupOutcome();
int StartupCalls();
int CleanupCalls();
}
