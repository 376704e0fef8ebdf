/*
 * Renders one fact of a TlsFacts as a log line. Connection and Alpn read the negotiated connection
 * fields, and the other facts read the peer certificate's fields.
 */
#include "tls/TlsFactsText.h"

std::string TlsFactText(const TlsFacts &facts, TlsFact fact)
{
    const TlsCertificateFacts &peer = facts.peer;
    switch (fact) {
    case TlsFact::Connection:
        return "TLS: " + facts.sProtocol + "; " + facts.sCipher;
    case TlsFact::Alpn:
        return "ALPN: " + (facts.sAlpn.empty() ? std::string("none") : facts.sAlpn);
    case TlsFact::Subject:
        return "subject: " + peer.sSubject;
    case TlsFact::Issuer:
        return "issuer: " + peer.sIssuer;
    case TlsFact::Validity:
        return "valid: " + peer.sNotBefore + " to " + peer.sNotAfter;
    case TlsFact::Names: {
        std::string names;
        for (const std::string &name : peer.altNames)
            names += (names.empty() ? "" : ", ") + name;
        return "names: " + (names.empty() ? std::string("none") : names);
    }
    case TlsFact::Sha256:
        return "SHA-256: " + peer.sSha256;
    }
    // Reached only for a value outside the enum, which gives an empty line.
    return {};
}
