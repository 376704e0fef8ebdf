#pragma once
// What the script mode tells a shell user, in plain words: where it
// connected, what went and came, how the run ended, and what failed, with
// what and why, as curl and nc say it. The window's log keeps its own texts.
// Plain C++, no Qt.
#include <cstdint>
#include <string>

namespace script_words {
// "1 byte", "5 bytes"; "1 packet", "3 packets".
std::string Bytes(long long count);
std::string Packets(long long count);
// The peer of a connected socket: "127.0.0.1 port 7000"; *pFamily gets
// "IPv4" or "IPv6".
std::string Peer(int socket, std::string *pFamily = nullptr);
// The description of a socket error code, as the window's error texts have
// it ("Connection refused"), without the code.
std::string Description(int32_t code);
// The words of a connector failure from its message ("Calling connect():
// Connection refused (10061)"): "cannot connect to HOST port PORT: Connection
// refused", or "no such host: HOST".
std::string CannotConnect(const std::string &message, const std::string &host, int32_t port);
// Why a run ended, and the words for it ("the expected bytes came").
enum class End { None, Interrupted, TimedOut, Quiet, Expected, Closed, Failed, Output, Input };
std::string Why(End end, int timeoutMs, int waitMs, int signal);
// "Ended: why; sent 5 bytes, received 7 bytes in 1 packet"
std::string Ended(const std::string &why, long long sent, long long received, long long packets);
}
