#pragma once
// A host's text read into the addresses a connect tries: an address at once,
// a name from the system's resolver (or the hosts file a test names). The
// sockets shim runs the lookup of a name on a thread of its own.
#include "sockets/Winsock.h"

#include <string>
#include <vector>

enum class HostLiteral { Address, Junk, Name };

// An address (dotted IPv4, short forms too, or IPv6 with or without brackets
// and an optional scope after '%') into *pOut; Junk for a text with a colon
// or a bracket that is no address, which no name server need be asked about.
HostLiteral ReadHostLiteral(const std::string &host, WsaHostAddress *pOut);
// A name's addresses of one family (AF_INET or AF_INET6) in the order that
// family's lookup gives them, or the Windows Sockets code; none at all is
// "Host not found". Blocks for as long as the resolver takes.
int ResolveHostName(const std::string &name, int family, std::vector<WsaHostAddress> *pAddrs);
// Name lookups read this hosts file instead of asking the resolver; empty:
// the resolver again.
void SetHostsFilePath(const std::string &path);
