#pragma once
// What a peer's certificate says, in the words the log and a trust box show,
// and the fingerprints a user pins it by. Standard types only: OpenSSL's own
// types stay inside the .cpp files of this folder.
#include <array>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;

using TlsSha256 = std::array<unsigned char, 32>;

struct TlsCertificateFacts {
    std::string sSubject;   // "CN = localhost, O = Example", as openssl x509 -subject prints it
    std::string sIssuer;
    std::string sNotBefore;  // "2026-12-17 22:48:49Z"
    std::string sNotAfter;
    // "DNS:localhost", "IP Address:127.0.0.1", "IP Address:::1", "email:…", "URI:…"
    std::vector<std::string> altNames;
    // Upper-case hex pairs joined by colons, as openssl x509 -fingerprint
    // -sha256 prints it; empty when no certificate came.
    std::string sSha256;

    bool Present() const { return !sSha256.empty(); }
};

// A SHA-256 fingerprint as a user types it: 64 hex digits in either case,
// with or without colons between them. False for anything else.
bool ParseSha256Fingerprint(std::string_view text, TlsSha256 &out);
// "AB:CD:…"
std::string FormatSha256Fingerprint(const TlsSha256 &digest);

// An ALPN list as a user types it ("h2,http/1.1") in the protocol's wire
// form (each name after its length byte). False for an empty name or one
// longer than 255 bytes; an empty list gives an empty wire form.
bool AlpnWireForm(std::string_view list, std::string &wire);

// For the units of this folder.
TlsSha256 CertificateSha256(X509 *certificate);
TlsCertificateFacts CertificateFacts(X509 *certificate);
// "2026-12-17 22:48:49Z" of the certificate's notAfter (bNotAfter) or notBefore.
std::string CertificateDate(X509 *certificate, bool bNotAfter);
// The one-line subject of a certificate.
std::string CertificateSubject(X509 *certificate);
