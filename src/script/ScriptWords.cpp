/*
 * Turns counts, socket addresses, error codes and end reasons into the sentences the script mode
 * prints. Ended builds its line from Bytes and Packets, so the singular and plural rule lives in
 * one place; only Peer asks the kernel anything, and Description searches the shared socket error
 * table.
 */
#include "script/ScriptWords.h"

#include "sockets/Connector.h"
#include "sockets/Winsock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace script_words {
std::string Bytes(long long count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

std::string Packets(long long count) { return std::to_string(count) + (count == 1 ? " packet" : " packets"); }

std::string Peer(int socket, std::string *pFamily)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    // When getpeername fails, the text stays "?" and the port 0, and since the zeroed family is
    // not AF_INET6 the family reads "IPv4".
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        if (address.ss_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        } else {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        }
    }
    if (pFamily)
        *pFamily = address.ss_family == AF_INET6 ? "IPv6" : "IPv4";
    return std::string(text) + " port " + std::to_string(port);
}

std::string Description(int32_t code)
{
    const auto *end = std::end(SocketErrorTable);
    // lower_bound needs SocketErrorTable sorted by ascending code; a code not in it gives "unknown
    // error".
    const auto *found = std::lower_bound(std::begin(SocketErrorTable), end, code,
                                         [](const TSocketErrorEntry &entry, int32_t c) { return entry.code < c; });
    return found != end && found->code == code ? found->text : "unknown error";
}

std::string CannotConnect(const std::string &message, const std::string &host, int32_t port)
{
    // The message is "label: description (code)".
    const size_t open = message.rfind(" (");
    const size_t colon = message.find(": ");
    // For "Calling connect(): Connection refused (10061)", open points at " (10061)", atoi reads
    // 10061 and stops at ")", and why becomes the text between ": " and " (", here "Connection
    // refused". Without " (", the code is 0 and the whole message is kept.
    const int32_t code = open == std::string::npos ? 0 : std::atoi(message.c_str() + open + 2);
    if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA)
        return "no such host: " + host;
    const std::string why = colon != std::string::npos && open != std::string::npos && open > colon
                                ? message.substr(colon + 2, open - colon - 2)
                                : message;
    return "cannot connect to " + host + " port " + std::to_string(port) + ": " + why;
}

std::string Why(End end, int timeoutMs, int waitMs, int signal)
{
    switch (end) {
    case End::None:
        return "the sends were done";
    case End::Interrupted:
        // sigabbrev_np gives the name without its prefix, so the number of SIGINT yields
        // "interrupted by SIGINT".
        return std::string("interrupted by SIG") + ::sigabbrev_np(signal);
    case End::TimedOut:
        return "the time-out of " + std::to_string(timeoutMs) + " ms came";
    case End::Quiet:
        return "nothing arrived for " + std::to_string(waitMs) + " ms";
    case End::Expected:
        return "the expected bytes came";
    case End::Closed:
        return "the server closed the connection";
    case End::Failed:
        return "the connection failed";
    case End::Output:
        return "the output failed";
    case End::Input:
        return "a file to send could not be read";
    }
    // Reached only by a value outside the enumerators, which has no words.
    return {};
}

std::string Ended(const std::string &why, long long sent, long long received, long long packets)
{
    return "Ended: " + why + "; sent " + Bytes(sent) + ", received " + Bytes(received) + " in " + Packets(packets);
}
}
