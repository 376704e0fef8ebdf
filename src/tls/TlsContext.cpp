/*
 * Builds the OpenSSL client context from TlsClientOptions and supplies the socket BIO that carries
 * a session's records to and from the caller's descriptor. MakeTlsContext parses the pins and the
 * ALPN list first. It then creates the context and loads the CA, certificate and key files through
 * LoadFile, which turns each failure into a Setup error naming the file and the reason. The BIO
 * method is made once per process and shared. Each BIO made from it points at a TlsSocketBio whose
 * iErrno and bEof the read and write callbacks fill in, so the session can look at them after
 * OpenSSL reports a failure.
 */
#include "tls/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
TlsSocketBio *BioOf(BIO *bio)
{
    return static_cast<TlsSocketBio *>(BIO_get_data(bio));
}

// Sends straight to the descriptor. A full socket sets the retry flag, so OpenSSL reports
// SSL_ERROR_WANT_WRITE; any other error is kept in iErrno, where the session looks for it.
int BioWrite(BIO *bio, const char *data, size_t size, size_t *written)
{
    // Stale retry flags from an earlier call are cleared first, so they cannot turn a hard failure
    // into a request to wait.
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t sent = ::send(BioOf(bio)->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            *written = size_t(sent);
            return 1;
        }
        // A signal during the call is not a failure, so the send is tried again.
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        else
            BioOf(bio)->iErrno = errno;
        return 0;
    }
}

int BioRead(BIO *bio, char *buffer, size_t size, size_t *readBytes)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t got = ::recv(BioOf(bio)->fd, buffer, size, MSG_DONTWAIT);
        if (got > 0) {
            *readBytes = size_t(got);
            return 1;
        }
        // The peer closed its side: bEof is set and no retry flag, so OpenSSL sees the end of the
        // stream, and BIO_CTRL_EOF reports it from then on.
        if (got == 0) {
            BioOf(bio)->bEof = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        else
            BioOf(bio)->iErrno = errno;
        return 0;
    }
}

// Nothing is buffered here, so a flush has nothing to do and reports success; any other command
// gives 0.
long BioControl(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BioOf(bio)->bEof ? 1 : 0;
    default:
        return 0;
    }
}

BIO_METHOD *SocketBioMethod()
{
    // Made on first use by a static initializer, which C++ runs once even across threads, and
    // never freed. If BIO_meth_new fails, the null is kept, and every caller checks for it.
    static BIO_METHOD *const method = [] {
        // A fresh type index marks these BIOs as this program's own; source/sink means the BIO
        // ends the chain and does no filtering.
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wirevane socket");
        if (made) {
            BIO_meth_set_write_ex(made, BioWrite);
            BIO_meth_set_read_ex(made, BioRead);
            BIO_meth_set_ctrl(made, BioControl);
        }
        return made;
    }();
    return method;
}

std::string SystemReason(int error)
{
    char buffer[256];
    // This is the GNU strerror_r, which returns a pointer either into buffer or to a static
    // string; either one is copied into the result.
    return strerror_r(error, buffer, sizeof buffer);
}

// A key with a passphrase fails to load rather than asking on the terminal.
thread_local bool tlsPassphraseAsked = false;
// Returning 0 gives OpenSSL no passphrase, so an encrypted key fails to load. The thread-local
// flag lets LoadFile, on the same thread, tell this case from other failures.
int NoPassphrase(char *, int, int, void *)
{
    tlsPassphraseAsked = true;
    return 0;
}

// A file the user named, or why it cannot be read; OpenSSL's reason when it
// can be read but not loaded.
bool LoadFile(const std::string &path, const char *what, bool bKey, TlsError &error, const std::function<int()> &load)
{
    struct stat status {};
    // stat and access come first, so a missing or unreadable path gets the system's reason, the
    // errno of whichever call failed, instead of a decoder message.
    if (::stat(path.c_str(), &status) != 0 || ::access(path.c_str(), R_OK) != 0) {
        error = MakeTlsError(TlsFailure::Setup, std::string(what) + " \"" + path + "\" cannot be read: " + SystemReason(errno));
        return false;
    }
    // The queue and the flag are reset, so whatever is read after load() comes from this load
    // alone.
    ERR_clear_error();
    tlsPassphraseAsked = false;
    if (load() == 1)
        return true;
    // ERR_peek_error gives the earliest queued error without removing it; the queue is cleared
    // below, so nothing is left for a later handshake's report.
    const unsigned long first = ERR_peek_error();
    // OpenSSL's decoders say only "unsupported" of a file with no key they can read.
    const std::string reason = tlsPassphraseAsked ? std::string("it has a passphrase (not supported)")
                               : ERR_GET_LIB(first) == ERR_LIB_OSSL_DECODER && bKey ? std::string("no PEM key in it")
                                                                                    : TlsErrorReason(first);
    error = MakeTlsError(TlsFailure::Setup, std::string(what) + " \"" + path + "\" cannot be loaded: " + reason);
    ERR_clear_error();
    return false;
}

}

std::string TlsErrorReason(unsigned long error)
{
    // Code 0 (an empty queue) and codes with no registered text both give "unknown reason".
    const char *reason = error ? ERR_reason_error_string(error) : nullptr;
    return reason ? reason : "unknown reason";
}

TlsError MakeTlsError(TlsFailure kind, std::string text)
{
    TlsError error;
    error.kind = kind;
    error.sText = std::move(text);
    return error;
}

BIO *NewSocketBio(TlsSocketBio *socket)
{
    // Null when the shared method could not be made.
    BIO *bio = SocketBioMethod() ? BIO_new(SocketBioMethod()) : nullptr;
    if (bio) {
        // The BIO keeps only the pointer, and the method sets no destroy callback, so freeing the
        // BIO leaves socket and its descriptor to their owner. Marking the BIO initialised lets
        // OpenSSL call its read and write callbacks.
        BIO_set_data(bio, socket);
        BIO_set_init(bio, 1);
    }
    return bio;
}

void TlsContextFree::operator()(SSL_CTX *context) const
{
    SSL_CTX_free(context);
}

TlsContextPtr MakeTlsContext(const TlsClientOptions &options, std::vector<TlsSha256> &pins, TlsError &error)
{
    // Pins are appended to the caller's vector; a bad one stops here with a Setup error before any
    // OpenSSL object exists.
    for (const std::string &pin : options.pins) {
        TlsSha256 digest;
        if (!ParseSha256Fingerprint(pin, digest)) {
            error = MakeTlsError(TlsFailure::Setup, "Not a SHA-256 fingerprint: \"" + pin + "\"");
            return nullptr;
        }
        pins.push_back(digest);
    }
    std::string alpn;
    if (!AlpnWireForm(options.sAlpn, alpn)) {
        error = MakeTlsError(TlsFailure::Setup, "Not an ALPN list: \"" + options.sAlpn + "\"");
        return nullptr;
    }
    TlsContextPtr context(SSL_CTX_new(TLS_client_method()));
    // The shared BIO method is checked here too, so a failure to make it is reported as a Setup
    // error before any file is loaded.
    if (!context || !SocketBioMethod()) {
        error = MakeTlsError(TlsFailure::Setup, "TLS cannot start: " + TlsErrorReason(ERR_peek_last_error()));
        return nullptr;
    }
    SSL_CTX *const ctx = context.get();
    // TLS 1.0 and 1.1 are refused.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A write that stops at a full socket goes on from where it stopped, and
    // whatever was written so far counts.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A renegotiation request is refused.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
    if (options.caPaths.empty())
        SSL_CTX_set_default_verify_paths(ctx);
    for (const std::string &path : options.caPaths) {
        struct stat status {};
        // A path that cannot be stat'ed is treated as a file, and LoadFile then reports why it
        // cannot be read.
        const bool bFolder = ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        if (!LoadFile(path, bFolder ? "The CA folder" : "The CA file", false, error, [&] {
                return bFolder ? SSL_CTX_load_verify_dir(ctx, path.c_str()) : SSL_CTX_load_verify_file(ctx, path.c_str());
            }))
            return nullptr;
    }
    if (!options.sCertFile.empty() || !options.sKeyFile.empty()) {
        // With no key file, the key is read from the certificate's own file.
        const std::string &keyFile = options.sKeyFile.empty() ? options.sCertFile : options.sKeyFile;
        if (options.sCertFile.empty()) {
            error = MakeTlsError(TlsFailure::Setup, "A client key needs its certificate");
            return nullptr;
        }
        // The certificate is loaded before the key because OpenSSL checks a private key against
        // the certificate already in the context.
        if (!LoadFile(options.sCertFile, "The client certificate", false, error,
                      [&] { return SSL_CTX_use_certificate_chain_file(ctx, options.sCertFile.c_str()); })
            || !LoadFile(keyFile, "The client key", true, error,
                         [&] { return SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM); }))
            return nullptr;
    }
    // An empty list offers no ALPN at all.
    if (!alpn.empty())
        SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char *>(alpn.data()), unsigned(alpn.size()));
    return context;
}
