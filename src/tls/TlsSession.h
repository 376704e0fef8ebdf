#pragma once
// A TLS client over a TCP socket that is already connected: the handshake
// with every check a browser makes (or the ones the user turned off or
// replaced by a pin, on purpose), the facts for the log, and reads and writes
// of the decrypted bytes. Standard types only; OpenSSL 3 underneath.
//
// The socket stays the caller's: it is never closed, never switched to
// non-blocking mode here, and every send uses MSG_NOSIGNAL. Its records go
// out as they are written (TCP_NODELAY). Every wait goes
// through a wait function the caller may replace (its event loop, its own
// poll loop), so that any wait can be bounded and cancelled.
#include "tls/TlsCertificate.h"
#include "tls/TlsContext.h"
#include "tls/TlsWait.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

struct TlsFacts {
    std::string sProtocol;  // "TLSv1.3"
    std::string sCipher;    // "TLS_AES_256_GCM_SHA384"
    std::string sAlpn;      // the protocol the server chose; empty: none
    // The peer's certificate, also after a failed check, when one came.
    TlsCertificateFacts peer;
    // Insecure only: what a check would have refused, else empty.
    std::string sUnchecked;
};

enum class TlsStatus { Done, Closed, WantRead, WantWrite, Failed };

struct TlsIo {
    TlsStatus status = TlsStatus::Done;
    std::size_t n = 0;  // Done: bytes read or written
    TlsError error;     // Failed
};

// One client connection. Read and Write may run on two threads at once (the
// receive thread reading while the window's thread sends): every call into
// OpenSSL holds one lock, and no wait holds it. Handshake, Shutdown and the
// destructor belong to one thread while no other is inside the session.
class TlsSession {
public:
    // host: the name or address the socket was connected to (an IPv6 address
    // bracketed or not); the certificate must be for it. Options that do not
    // load are reported by the handshake, as kind Setup.
    TlsSession(int fd, std::string host, const TlsClientOptions &options);
    ~TlsSession();
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    // What a handshake would report of these options before any connection:
    // kind Setup and its text, or none.
    static TlsError CheckOptions(const TlsClientOptions &options);

    // The whole handshake, waiting with wait until it ends or the deadline passes.
    TlsError Handshake(std::chrono::steady_clock::time_point deadline, const TlsWait &wait = PollWait);
    // One step of it that never waits: Done, WantRead, WantWrite or Failed.
    TlsIo HandshakeStep();
    // After the handshake; the peer's certificate also after a failed one.
    const TlsFacts &Facts() const { return m_facts; }

    // Up to size bytes: Done with n > 0, Closed at the peer's close_notify
    // or the end of the stream, or Failed (kind TimedOut or Cancelled when
    // the wait ended so).
    TlsIo Read(char *buffer, std::size_t size, const TlsWait &wait = PollWait, TlsDeadline deadline = {});
    // All size bytes (Done, n == size) or Failed.
    TlsIo Write(const char *data, std::size_t size, const TlsWait &wait = PollWait, TlsDeadline deadline = {});

    // For a loop of one thread that polls the socket itself: a call that
    // wants to read or write says so, and the loop polls for that before it
    // calls again (a write again with the same data). ReadSome: Done, Closed,
    // WantRead, WantWrite or Failed; WriteSome may take fewer bytes than given.
    TlsIo ReadSome(char *buffer, std::size_t size);
    TlsIo WriteSome(const char *data, std::size_t size);
    // Bytes held inside that the socket's poll() will not announce (decrypted,
    // or records read ahead; 1 when only those): read them before polling
    // for more. After a read that wanted more, what is held is a part of a
    // record, which the socket announces as it completes: 0 then.
    std::size_t Pending();

    // Sends close_notify, best effort, without waiting; nothing after a failure.
    void Shutdown();

    int Fd() const { return m_fd; }

private:
    // What one read of the socket may take in: four records of the largest size.
    static constexpr std::size_t kReadAhead = std::size_t(4) * (16384 + 256 + 5);
    static int VerifyCallback(int ok, X509_STORE_CTX *store);
    static void InfoCallback(const SSL *ssl, int where, int value);

    TlsIo Drive(const std::function<TlsIo()> &step, const TlsWait &wait, TlsDeadline deadline, bool bHandshake);
    enum class Call { Handshake, Read, Write };
    // Under m_lock, before a read or a write of size bytes: the failure it
    // repeats, nothing to do, or none (the error queue then cleared).
    std::optional<TlsIo> BeforeIo(std::size_t size);
    // Under m_lock: what SSL_get_error said of a call that returned ret.
    TlsIo Outcome(int ret, std::size_t done, Call call);
    TlsError FailureOf(int sslError, bool bHandshake);
    TlsError CertificateFailure() const;
    void Fail(const TlsError &error);
    int OnVerify(int ok, X509_STORE_CTX *store);
    void OnAlert(int where, int value);
    void CollectFacts();

    const int m_fd;
    const std::string m_host;
    const TlsClientOptions m_options;
    std::vector<TlsSha256> m_pins;
    TlsError m_setupError;

    std::mutex m_lock;
    SSL *m_ssl = nullptr;
    std::unique_ptr<TlsSocketBio> m_bio;
    bool m_bConnected = false;
    bool m_bAckTickets = false;  // the first write after the handshake is still to come
    bool m_bReadStarved = false;  // the last read wanted more from the socket
    bool m_bFailed = false;
    TlsError m_failure;  // repeated by every call after a failure

    // What the handshake saw.
    X509 *m_leaf = nullptr;
    int m_iVerifyError = 0;
    int m_iVerifyDepth = 0;
    std::string m_badSubject;
    std::string m_badNotBefore;
    std::string m_badNotAfter;
    bool m_bRefused = false;  // the verify callback stopped the handshake
    bool m_bPinMismatch = false;
    int m_iAlertReceived = -1;
    TlsFacts m_facts;
};
