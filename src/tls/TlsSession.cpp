/*
 * Runs one TLS client connection over a socket the caller owns. The constructor sets up the SSL
 * object, Handshake drives SSL_connect, and Read, Write and Shutdown then move application data.
 * Drive retries each non-blocking step, waiting on the descriptor through the caller's TlsWait,
 * until the step stops wanting I/O or the wait ends. OpenSSL's verify and info callbacks reach the
 * session through the SSL's app data and record the leaf certificate, the first failed check and
 * the peer's first fatal alert. FailureOf turns these, the BIO's errno and OpenSSL's error queue
 * into one TlsError, which later handshake steps and non-empty reads and writes keep returning.
 */
#include "tls/TlsSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <utility>
#include <sys/socket.h>

namespace {
// True for IPv4 or IPv6 text; the 16-byte buffer fits either form.
bool IsIpAddress(const std::string &host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The address or name a certificate must be for: an IPv6 address without
// its brackets and without a zone (fe80::1%eth0), which names only our side.
std::string CheckedHost(std::string host)
{
    // "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::size_t zone = host.find('%');
    // The zone is cut only when the part before it is an address, so a name containing '%' is kept
    // whole; "fe80::1%eth0" gives "fe80::1".
    if (zone != std::string::npos && IsIpAddress(host.substr(0, zone)))
        host.resize(zone);
    return host;
}

TlsIo Failed(TlsError error)
{
    TlsIo io;
    io.status = TlsStatus::Failed;
    io.error = std::move(error);
    return io;
}

// OpenSSL 3.0 names the alerts that TLS 1.3 added "unknown".
std::string AlertName(int alert)
{
    switch (alert) {
    case 109:
        return "missing extension";
    case 116:
        return "certificate required";
    default:
        return SSL_alert_desc_string_long(alert);
    }
}

// Record-layer reasons OpenSSL gives when the peer's first bytes cannot be a TLS record, such as a
// plain-text reply.
bool IsNotTls(int reason)
{
    switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_HTTP_REQUEST:
        return true;
    default:
        return false;
    }
}
}

// Setup failures are stored in m_setupError rather than thrown, and each HandshakeStep returns
// that error.
TlsSession::TlsSession(int fd, std::string host, const TlsClientOptions &options)
    : m_fd(fd), m_host(CheckedHost(std::move(host))), m_options(options), m_bio(std::make_unique<TlsSocketBio>())
{
    m_bio->fd = fd;
    // Each record goes out when written: a handshake's last flight, then a
    // short request, would otherwise wait for the peer's delayed ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The context pointer is local, but the SSL object holds its own reference to the context, so
    // the context lives as long as m_ssl does.
    const TlsContextPtr context = MakeTlsContext(options, m_pins, m_setupError);
    if (!context)
        return;
    m_ssl = SSL_new(context.get());
    // If SSL_new failed, no BIO is made, and the one Setup error below covers both cases.
    BIO *bio = m_ssl ? NewSocketBio(m_bio.get()) : nullptr;
    if (!bio) {
        m_setupError = MakeTlsError(TlsFailure::Setup, "TLS cannot start: " + TlsErrorReason(ERR_peek_last_error()));
        return;
    }
    // One BIO serves both directions; the SSL object takes it and frees it in SSL_free.
    SSL_set_bio(m_ssl, bio, bio);
    // Records are taken from the socket several at a time, not a header and
    // a body each: a flood costs a quarter of the reads.
    SSL_set_read_ahead(m_ssl, 1);
    SSL_set_default_read_buffer_len(m_ssl, kReadAhead);
    // The callbacks find the session through this pointer, which is this object's address.
    SSL_set_app_data(m_ssl, this);
    // With a verify callback set, OnVerify's return, not OpenSSL's own result, decides whether the
    // handshake goes on.
    SSL_set_verify(m_ssl, SSL_VERIFY_PEER, VerifyCallback);
    SSL_set_info_callback(m_ssl, InfoCallback);

    const bool bIp = IsIpAddress(m_host);
    const std::string sni = options.sni ? *options.sni : bIp ? std::string() : m_host;
    bool bSet = sni.empty() || SSL_set_tlsext_host_name(m_ssl, sni.c_str()) == 1;
    X509_VERIFY_PARAM *param = SSL_get0_param(m_ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is checked against the certificate's IP entries and a name against its DNS names;
    // a failed setter makes bSet false.
    if (bIp)
        bSet = bSet && X509_VERIFY_PARAM_set1_ip_asc(param, m_host.c_str()) == 1;
    else
        bSet = bSet && X509_VERIFY_PARAM_set1_host(param, m_host.data(), m_host.size()) == 1;
    if (!bSet)
        m_setupError = MakeTlsError(TlsFailure::Setup, "Not a host name for TLS: \"" + (sni.empty() ? m_host : sni) + "\"");
    // Anything queued during setup is cleared, so the first error FailureOf finds belongs to the
    // handshake.
    ERR_clear_error();
}

TlsSession::~TlsSession()
{
    // SSL_free also frees the socket BIO; X509_free drops the reference OnVerify took on the leaf.
    // Both accept null.
    SSL_free(m_ssl);
    X509_free(m_leaf);
}

// Validates options without a socket by building a context and discarding it; the error's kind is
// None when every option loads.
TlsError TlsSession::CheckOptions(const TlsClientOptions &options)
{
    TlsError error;
    std::vector<TlsSha256> pins;
    MakeTlsContext(options, pins, error);
    return error;
}

int TlsSession::VerifyCallback(int ok, X509_STORE_CTX *store)
{
    // OpenSSL keeps the SSL in the store's ex data at this index; its app data is the session.
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    return static_cast<TlsSession *>(SSL_get_app_data(ssl))->OnVerify(ok, store);
}

void TlsSession::InfoCallback(const SSL *ssl, int where, int value)
{
    static_cast<TlsSession *>(SSL_get_app_data(ssl))->OnAlert(where, value);
}

void TlsSession::OnAlert(int where, int value)
{
    // SSL_CB_READ_ALERT shares a bit with SSL_CB_WRITE_ALERT: the alerts we send are not the peer's.
    if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ) && (value >> 8) == SSL3_AL_FATAL && m_iAlertReceived < 0)
        m_iAlertReceived = value & 0xff;
}

// Called for each certificate of the chain and for each failed check; the
// first failure is the one reported.
int TlsSession::OnVerify(int ok, X509_STORE_CTX *store)
{
    // The store's target certificate is the leaf on every call; the first call takes a reference
    // so that m_leaf outlives the store.
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    if (!m_leaf && leaf && X509_up_ref(leaf) == 1)
        m_leaf = leaf;
    // Only the first failure is kept, with its depth and the failing certificate's subject and
    // dates, for CertificateFailure to quote.
    if (!ok && m_iVerifyError == 0) {
        m_iVerifyError = X509_STORE_CTX_get_error(store);
        m_iVerifyDepth = X509_STORE_CTX_get_error_depth(store);
        if (X509 *bad = X509_STORE_CTX_get_current_cert(store)) {
            m_badSubject = CertificateSubject(bad);
            m_badNotBefore = CertificateDate(bad, false);
            m_badNotAfter = CertificateDate(bad, true);
        }
    }
    // Insecure mode accepts every call once the failure is recorded, so that failure only fills
    // sUnchecked.
    if (m_options.bInsecure)
        return 1;
    // With pins, the chain's own result is ignored: each call compares the leaf's digest, so a
    // match accepts the whole chain, and a miss refuses at the first call.
    if (!m_pins.empty()) {
        const TlsSha256 digest = leaf ? CertificateSha256(leaf) : TlsSha256{};
        for (const TlsSha256 &pin : m_pins)
            if (leaf && pin == digest)
                return 1;
        m_bPinMismatch = m_bRefused = true;
        return 0;
    }
    // m_bRefused marks a refusal made here, which FailureOf ranks above every other cause.
    if (!ok)
        m_bRefused = true;
    return ok;
}

// Builds the text from what OnVerify and CollectFacts recorded; it reads m_facts, so the peer's
// facts must be collected first.
TlsError TlsSession::CertificateFailure() const
{
    TlsError error;
    error.kind = TlsFailure::Certificate;
    error.iVerifyError = m_iVerifyError;
    std::string why;
    if (m_bPinMismatch) {
        error.check = TlsCheck::Pin;
        why = "its fingerprint is not one of the pinned ones (SHA-256 " + m_facts.peer.sSha256 + ")";
    } else {
        // Depth 0 reads "the certificate has expired (...)"; a failure at depth 1 with subject "CN
        // = Example CA" reads "the certificate "CN = Example CA" of its chain has expired (...)".
        const std::string which = m_iVerifyDepth == 0 ? "the certificate" : "the certificate \"" + m_badSubject + "\" of its chain";
        switch (m_iVerifyError) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            error.check = TlsCheck::Expired;
            why = which + " has expired (valid until " + m_badNotAfter + ")";
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            error.check = TlsCheck::NotYetValid;
            why = which + " is not valid yet (valid from " + m_badNotBefore + ")";
            break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            error.check = TlsCheck::SelfSigned;
            why = "the certificate is self-signed";
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: {
            error.check = TlsCheck::WrongName;
            std::string names;
            for (const std::string &name : m_facts.peer.altNames)
                names += (names.empty() ? "" : ", ") + name;
            // The certificate's alternative names are quoted, or its subject when it has none.
            why = "the certificate is not for " + m_host + " (it is for "
                  + (names.empty() ? m_facts.peer.sSubject : names) + ")";
            break;
        }
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            error.check = TlsCheck::UnknownCa;
            why = "its issuer is not a trusted CA (" + std::string(X509_verify_cert_error_string(m_iVerifyError)) + ")";
            break;
        default:
            error.check = TlsCheck::Other;
            why = X509_verify_cert_error_string(m_iVerifyError);
            break;
        }
    }
    error.sText = "Certificate check failed: " + why;
    return error;
}

TlsError TlsSession::FailureOf(int sslError, bool bHandshake)
{
    const std::string prefix = bHandshake ? "TLS handshake failed: " : "TLS connection failed: ";
    // A certificate refused by OnVerify is reported as such, ahead of the alert and queued errors
    // the refusal also brings.
    if (m_bRefused)
        return CertificateFailure();
    if (m_iAlertReceived >= 0) {
        TlsError error = MakeTlsError(TlsFailure::Alert, prefix + "the server sent the alert \"" + AlertName(m_iAlertReceived) + "\"");
        error.iAlert = m_iAlertReceived;
        return error;
    }
    // A socket error takes its words from the socket layer, hence the empty text.
    if (m_bio->iErrno) {
        TlsError error = MakeTlsError(TlsFailure::Socket, std::string());
        error.iErrno = m_bio->iErrno;
        return error;
    }
    // Drains the whole queue, keeping the earliest error from the SSL library and skipping the
    // rest.
    unsigned long first = 0;
    for (unsigned long code; (code = ERR_get_error()) != 0;)
        if (!first && ERR_GET_LIB(code) == ERR_LIB_SSL)
            first = code;
    const int reason = first ? ERR_GET_REASON(first) : 0;
    if (IsNotTls(reason))
        return MakeTlsError(TlsFailure::NotTls, prefix + "the server does not speak TLS (" + TlsErrorReason(first) + ")");
    // A close shows up as the unexpected-EOF reason, a close_notify (ZERO_RETURN), or a syscall
    // error with nothing queued; errno is already known to be 0 here.
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING || sslError == SSL_ERROR_ZERO_RETURN
        || (sslError == SSL_ERROR_SYSCALL && !first))
        return MakeTlsError(TlsFailure::Protocol, prefix + "the server closed the connection");
    // Otherwise OpenSSL's reason, which is "unknown reason" when nothing was queued.
    return MakeTlsError(TlsFailure::Protocol, prefix + TlsErrorReason(first));
}

void TlsSession::Fail(const TlsError &error)
{
    m_bFailed = true;
    m_failure = error;
}

// A return of 1 is success with done bytes; the wants come back as WantRead or WantWrite for Drive
// to wait on.
TlsIo TlsSession::Outcome(int ret, std::size_t done, Call call)
{
    TlsIo io;
    if (ret == 1) {
        io.n = done;
        return io;
    }
    const int sslError = SSL_get_error(m_ssl, ret);
    if (sslError == SSL_ERROR_WANT_READ) {
        io.status = TlsStatus::WantRead;
    } else if (sslError == SSL_ERROR_WANT_WRITE) {
        io.status = TlsStatus::WantWrite;
    } else if (sslError == SSL_ERROR_ZERO_RETURN && call == Call::Read) {
        io.status = TlsStatus::Closed;
    } else {
        // Any other result fails the session for good.
        io = Failed(FailureOf(sslError, call == Call::Handshake));
        Fail(io.error);
    }
    // Cleared so that nothing carries into the next call's report.
    ERR_clear_error();
    return io;
}

void TlsSession::CollectFacts()
{
    // The leaf kept by OnVerify comes first; without one, OpenSSL's peer certificate is used.
    X509 *peer = m_leaf ? m_leaf : SSL_get0_peer_certificate(m_ssl);
    m_facts.peer = CertificateFacts(peer);
    // Before the handshake completes, only the certificate's facts exist, which is enough for
    // CertificateFailure's text.
    if (!m_bConnected)
        return;
    m_facts.sProtocol = SSL_get_version(m_ssl);
    m_facts.sCipher = SSL_get_cipher_name(m_ssl);
    const unsigned char *alpn = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(m_ssl, &alpn, &length);
    // alpn is null when nothing was selected, and the length is then taken as 0.
    m_facts.sAlpn.assign(reinterpret_cast<const char *>(alpn), alpn ? length : 0);
    // In insecure mode a check that failed is still described, in sUnchecked.
    if (m_options.bInsecure && m_iVerifyError)
        m_facts.sUnchecked = CertificateFailure().sText;
}

TlsIo TlsSession::HandshakeStep()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A setup error is returned at every step without touching OpenSSL.
    if (m_setupError)
        return Failed(m_setupError);
    if (m_bFailed)
        return Failed(m_failure);
    // Once connected, a further step is a no-op success.
    if (m_bConnected)
        return TlsIo();
    // Old queued errors and the BIO's errno are reset, so a failure of this step is judged on its
    // own.
    ERR_clear_error();
    m_bio->iErrno = 0;
    const int ret = SSL_connect(m_ssl);
    if (ret == 1) {
        m_bConnected = true;
        // From here on the end of the stream without close_notify is an end,
        // as it is for plain TCP (many servers just close).
        SSL_set_options(m_ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // Arms the single TCP_QUICKACK that WriteSome sends after the first successful write.
        m_bAckTickets = true;
    }
    // The certificate's facts before the text of a failed check, which quotes them.
    if (ret == 1 || m_leaf)
        CollectFacts();
    return Outcome(ret, 0, Call::Handshake);
}

// For example, a handshake step that wants to read waits for POLLIN on m_fd, then runs again.
TlsIo TlsSession::Drive(const std::function<TlsIo()> &step, const TlsWait &wait, TlsDeadline deadline,
                        bool bHandshake)
{
    for (;;) {
        TlsIo io = step();
        if (io.status != TlsStatus::WantRead && io.status != TlsStatus::WantWrite)
            return io;
        const WaitEnd end = wait(m_fd, io.status == TlsStatus::WantRead ? POLLIN : POLLOUT, deadline);
        if (end == WaitEnd::Ready)
            continue;
        const char *what = bHandshake ? "TLS handshake" : "TLS connection";
        // A timeout or cancel is returned as a failure but not recorded here: Handshake and Write
        // record it, Read does not, so a timed-out read leaves the session usable.
        return end == WaitEnd::TimedOut ? Failed(MakeTlsError(TlsFailure::TimedOut, std::string(what) + " timed out"))
                                        : Failed(MakeTlsError(TlsFailure::Cancelled, std::string(what) + " cancelled"));
    }
}

TlsError TlsSession::Handshake(std::chrono::steady_clock::time_point deadline, const TlsWait &wait)
{
    TlsIo io = Drive([this] { return HandshakeStep(); }, wait, deadline, true);
    // Timeouts and cancels are recorded too, so later calls see them; a failure Outcome already
    // recorded is left as it is.
    if (io.status == TlsStatus::Failed) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_bFailed)
            Fail(io.error);
    }
    // The error's kind is None on success.
    return io.error;
}

// Gives nullopt when the call should go ahead, or else the result to return; a zero size succeeds
// without calling OpenSSL.
std::optional<TlsIo> TlsSession::BeforeIo(std::size_t size)
{
    if (m_bFailed || !m_bConnected)
        return Failed(m_bFailed ? m_failure : MakeTlsError(TlsFailure::Protocol, "TLS connection failed: no handshake"));
    if (size == 0)
        return TlsIo();
    ERR_clear_error();
    m_bio->iErrno = 0;
    return std::nullopt;
}

TlsIo TlsSession::ReadSome(char *buffer, std::size_t size)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (std::optional<TlsIo> refused = BeforeIo(size))
        return *refused;
    std::size_t got = 0;
    const int ret = SSL_read_ex(m_ssl, buffer, size, &got);
    TlsIo io = Outcome(ret, got, Call::Read);
    // Remembers whether this read ended wanting more bytes, for Pending.
    m_bReadStarved = io.status == TlsStatus::WantRead;
    return io;
}

TlsIo TlsSession::WriteSome(const char *data, std::size_t size)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (std::optional<TlsIo> refused = BeforeIo(size))
        return *refused;
    std::size_t written = 0;
    const int ret = SSL_write_ex(m_ssl, data, size, &written);
    // std::exchange clears the flag, so only the first successful write after the handshake does
    // this.
    if (ret == 1 && std::exchange(m_bAckTickets, false)) {
        // The server's tickets often come just after the first request went,
        // and a request answered at once takes the kernel out of its quick
        // ACKs: they are asked for again, or a server that holds a short
        // answer back until its tickets are acknowledged (Nagle) would wait
        // for our delayed ACK.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return Outcome(ret, written, Call::Write);
}

std::size_t TlsSession::Pending()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bConnected || m_bFailed)
        return 0;
    // Records read ahead and not yet decrypted count: the socket has told of
    // them already. After a read that wanted more, what is held is only a
    // part of a record, which the socket announces once it brings the rest.
    const int iDecrypted = SSL_pending(m_ssl);
    // For example, if read-ahead pulled in two records and the first has been read out,
    // SSL_pending is 0 but buffered bytes remain, so 1 tells the caller to read without waiting.
    return iDecrypted > 0 ? std::size_t(iDecrypted) : SSL_has_pending(m_ssl) && !m_bReadStarved ? 1 : 0;
}

TlsIo TlsSession::Read(char *buffer, std::size_t size, const TlsWait &wait, TlsDeadline deadline)
{
    // One successful read may return fewer than size bytes.
    return Drive([&] { return ReadSome(buffer, size); }, wait, deadline, false);
}

TlsIo TlsSession::Write(const char *data, std::size_t size, const TlsWait &wait, TlsDeadline deadline)
{
    // Partial writes are enabled, so this loops, each time passing the rest of data. A zero size
    // returns success at once, without looking at the session's state.
    std::size_t done = 0;
    while (done < size) {
        TlsIo io = Drive([&] { return WriteSome(data + done, size - done); }, wait, deadline, false);
        if (io.status == TlsStatus::Failed) {
            // A record may be half sent: the stream cannot go on.
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_bFailed)
                Fail(io.error);
            return io;
        }
        done += io.n;
    }
    TlsIo io;
    io.n = size;
    return io;
}

// Sends close_notify once and does not wait for the peer's reply; the result is not looked at, and
// the queue is cleared so nothing is left over.
void TlsSession::Shutdown()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bConnected || m_bFailed)
        return;
    ERR_clear_error();
    SSL_shutdown(m_ssl);
    ERR_clear_error();
}
