#pragma once
// What a TLS client is told (its options), how it reports a failure, and what
// OpenSSL is given for it: the context those options make and the socket as
// OpenSSL sees it. Standard types in the interface.
#include "tls/TlsCertificate.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

struct TlsClientOptions {
    // PEM files and folders of trusted CAs (folders as `openssl rehash` makes
    // them). Empty: OpenSSL's default paths, which SSL_CERT_FILE and
    // SSL_CERT_DIR override.
    std::vector<std::string> caPaths;
    // Checks nothing: any certificate, any name, any date. Pins are not looked at.
    bool bInsecure = false;
    // SHA-256 fingerprints of leaf certificates, as ParseSha256Fingerprint
    // reads them. When any is given, a certificate with one of them is
    // trusted whatever its chain, name and dates, and no other is.
    std::vector<std::string> pins;
    // A client certificate (PEM, the chain may follow it) and its key (PEM;
    // empty: the key is in the certificate's file).
    std::string sCertFile;
    std::string sKeyFile;
    // The name sent as SNI. Unset: the host when it is a name, none for an IP
    // address. Set to "": none.
    std::optional<std::string> sni;
    // ALPN protocols offered, "h2,http/1.1"; empty: none.
    std::string sAlpn;
};

enum class TlsFailure {
    None,
    Setup,        // the options: a file that does not load, a bad pin or ALPN list
    Certificate,  // the peer's certificate did not pass a check (see TlsCheck)
    Alert,        // the peer sent a fatal alert (iAlert)
    NotTls,       // the peer's bytes are not TLS records
    Protocol,     // any other TLS failure, a close in the middle of the handshake among them
    TimedOut,     // the wait's deadline passed
    Cancelled,    // the wait was cancelled
    Socket,       // the socket failed: iErrno; the words are the socket layer's (sText is empty)
};

enum class TlsCheck { None, Expired, NotYetValid, SelfSigned, WrongName, UnknownCa, Pin, Other };

struct TlsError {
    TlsFailure kind = TlsFailure::None;
    // Which check or step failed, in plain words for the operator.
    std::string sText;
    TlsCheck check = TlsCheck::None;  // Certificate
    int iVerifyError = 0;            // Certificate: OpenSSL's X509_V_ERR_ code
    int iAlert = -1;                 // Alert: the alert's code
    int iErrno = 0;                  // Socket

    explicit operator bool() const { return kind != TlsFailure::None; }
};

struct TlsContextFree {
    void operator()(SSL_CTX *context) const;
};
using TlsContextPtr = std::unique_ptr<SSL_CTX, TlsContextFree>;
// The context for options, with every file loaded and every pin parsed
// (into pins), or null with a Setup error.
TlsContextPtr MakeTlsContext(const TlsClientOptions &options, std::vector<TlsSha256> &pins, TlsError &error);
TlsError MakeTlsError(TlsFailure kind, std::string text);

// The socket as OpenSSL sees it: the caller's descriptor, never closed here,
// read and written without blocking whatever its mode, and written with
// MSG_NOSIGNAL so that a peer's reset is an error and not a SIGPIPE.
struct TlsSocketBio {
    int fd = -1;
    int iErrno = 0;  // the last call's failure
    bool bEof = false;
};
// A BIO over socket, which must outlive it; null when OpenSSL cannot make one.
BIO *NewSocketBio(TlsSocketBio *socket);
// OpenSSL's words for an error code.
std::string TlsErrorReason(unsigned long error);
