#pragma once
// The facts of a TLS connection in the words of the logs, one fact at a
// time, so that the window's one line and the script mode's lines say each
// the same way.
#include "tls/TlsSession.h"

#include <string>

enum class TlsFact {
    Connection,  // "TLS: TLSv1.3; TLS_AES_256_GCM_SHA384"
    Alpn,        // "ALPN: h2", "ALPN: none"
    Subject,     // "subject: CN = localhost, O = Example"
    Issuer,      // "issuer: CN = Example CA"
    Validity,    // "valid: 2026-12-17 22:48:49Z to 2027-01-16 22:48:49Z"
    Names,       // "names: DNS:localhost, IP Address:127.0.0.1", "names: none"
    Sha256,      // "SHA-256: AB:CD:…"
};

std::string TlsFactText(const TlsFacts &facts, TlsFact fact);
