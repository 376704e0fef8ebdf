#include "sockets/HostAddresses.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <sstream>
#include <strings.h>

namespace {
// The seam's hosts file; empty: the system's resolver. Never destroyed: a
// lookup left running may outlive every static object.
struct HostsFileSeam {
    std::mutex mutex;
    std::string path;
};
HostsFileSeam &HostsSeam()
{
    static auto *seam = new HostsFileSeam;
    return *seam;
}

bool TakeAddress(const addrinfo *ai, WsaHostAddress *pOut)
{
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof pOut->storage)
        return false;
    *pOut = WsaHostAddress{};
    std::memcpy(&pOut->storage, ai->ai_addr, ai->ai_addrlen);
    pOut->len = ai->ai_addrlen;
    return true;
}

// A dotted address as gethostbyname reads one, short forms ("127.1") too.
bool ParseIpv4(const std::string &text, WsaHostAddress *pOut)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *result = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0)
        return false;
    const bool bTaken = TakeAddress(result, pOut);
    ::freeaddrinfo(result);
    return bTaken;
}

// An IPv6 address with an optional scope after '%', an interface's name or
// number. Read here rather than by getaddrinfo, which takes a scope name on
// link-local addresses only.
bool ParseIpv6(const std::string &text, WsaHostAddress *pOut)
{
    const size_t percent = text.find('%');
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, text.substr(0, percent).c_str(), &sin6.sin6_addr) != 1)
        return false;
    if (percent != std::string::npos) {
        const std::string scope = text.substr(percent + 1);
        if (scope.empty())
            return false;
        const char *end = scope.data() + scope.size();
        uint32_t id = 0;
        const std::from_chars_result number = std::from_chars(scope.data(), end, id);
        if (number.ec != std::errc() || number.ptr != end) {
            id = ::if_nametoindex(scope.c_str());
            if (id == 0)
                return false;
        }
        sin6.sin6_scope_id = id;
    }
    *pOut = WsaHostAddress{};
    std::memcpy(&pOut->storage, &sin6, sizeof sin6);
    pOut->len = sizeof sin6;
    return true;
}

// IPv4 as gethostbyname gives it: in the order of the name's entries or of
// the name server's answer, where getaddrinfo would sort by RFC 6724 and
// /etc/gai.conf; and a name whose only entry is ::1 (ip6-localhost) is
// 127.0.0.1 here, as it always was.
int ResolveIpv4(const std::string &name, std::vector<WsaHostAddress> *pFound)
{
    hostent entry{};
    hostent *result = nullptr;
    int iHerrno = 0;
    std::vector<char> buffer(1024);
    int rc;
    while ((rc = ::gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &iHerrno)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!result)
        return WsaErrorFromHerrno(iHerrno, rc);
    if (entry.h_addrtype != AF_INET || entry.h_length != int(sizeof(in_addr)))
        return 0;
    for (char **pAddr = entry.h_addr_list; *pAddr; ++pAddr) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        std::memcpy(&sin.sin_addr, *pAddr, sizeof sin.sin_addr);
        WsaHostAddress a;
        std::memcpy(&a.storage, &sin, sizeof sin);
        a.len = sizeof sin;
        pFound->push_back(a);
    }
    return 0;
}

int ResolveIpv6(const std::string &name, std::vector<WsaHostAddress> *pFound)
{
    // No AI_ADDRCONFIG: it hides ::1 from a machine whose only IPv6
    // address is its loopback one.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    errno = 0;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (rc != 0)
        return WsaErrorFromGai(rc, errno);
    for (const addrinfo *ai = result; ai; ai = ai->ai_next) {
        WsaHostAddress a;
        if (ai->ai_family == AF_INET6 && TakeAddress(ai, &a))
            pFound->push_back(a);
    }
    ::freeaddrinfo(result);
    return 0;
}

int ResolveFromHostsFile(const std::string &path, const std::string &name, int family,
                         std::vector<WsaHostAddress> *pFound)
{
    std::ifstream file(path);
    if (!file)
        return WSANO_RECOVERY;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string address, alias;
        WsaHostAddress parsed;
        if (!(fields >> address) || !(ParseIpv4(address, &parsed) || ParseIpv6(address, &parsed)) ||
            parsed.Family() != family)
            continue;
        while (fields >> alias) {
            if (::strcasecmp(alias.c_str(), name.c_str()) == 0) {
                pFound->push_back(parsed);
                break;
            }
        }
    }
    return pFound->empty() ? WSAHOST_NOT_FOUND : 0;
}
}

HostLiteral ReadHostLiteral(const std::string &host, WsaHostAddress *pOut)
{
    if (!host.empty() && host.front() == '[') {
        if (host.size() >= 2 && host.back() == ']' && ParseIpv6(host.substr(1, host.size() - 2), pOut))
            return HostLiteral::Address;
        return HostLiteral::Junk;
    }
    if (ParseIpv4(host, pOut) || ParseIpv6(host, pOut))
        return HostLiteral::Address;
    // No host name has a colon or a bracket: the text was meant as an
    // address, and no name server need be asked about it.
    if (host.find_first_of(":[]") != std::string::npos)
        return HostLiteral::Junk;
    return HostLiteral::Name;
}

int ResolveHostName(const std::string &name, int family, std::vector<WsaHostAddress> *pAddrs)
{
    std::string hostsFile;
    {
        HostsFileSeam &seam = HostsSeam();
        std::lock_guard lock(seam.mutex);
        hostsFile = seam.path;
    }
    std::vector<WsaHostAddress> found;
    int iError;
    if (!hostsFile.empty())
        iError = ResolveFromHostsFile(hostsFile, name, family, &found);
    else
        iError = family == AF_INET ? ResolveIpv4(name, &found) : ResolveIpv6(name, &found);
    // A lookup that succeeds with no address has not found the host either.
    if (iError == 0 && found.empty())
        iError = WSAHOST_NOT_FOUND;
    if (iError == 0)
        *pAddrs = std::move(found);
    return iError;
}

void SetHostsFilePath(const std::string &path)
{
    HostsFileSeam &seam = HostsSeam();
    std::lock_guard lock(seam.mutex);
    seam.path = path;
}
