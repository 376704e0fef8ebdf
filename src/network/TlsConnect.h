#pragma once
// A connection over TLS as the window makes it: the server text that asks
// for it, a session that outlives the window's handle, the handshake within
// the connect's bound, and the log's words for its facts and failures.
#include "tls/TlsSession.h"

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// A server text as typed: "tls://HOST" asks for TLS to HOST (the prefix in
// any case), anything else is a plain host.
struct ServerTarget {
    bool bTls = false;
    QByteArray host;
};
ServerTarget ParseServerText(const QByteArray &server);

// A session over a duplicate of socket that it owns and closes when the last
// holder lets go: the window closes its handle while stopping a session, and
// the receive thread may still be inside a read of this one. Null when the
// socket cannot be duplicated (the calling thread's last error says why).
std::shared_ptr<TlsSession> MakeTlsSession(int32_t socket, const std::string &host, const TlsClientOptions &options);

// The handshake until the bound's end, waiting as a blocking call of the
// calling thread (the window paints and answers, and a second Connect or the
// window's close cancels it).
TlsError HandshakeWithin(TlsSession &session, std::chrono::steady_clock::time_point bound);

// "TLS: TLSv1.3; TLS_AES_256_GCM_SHA384; subject: CN = …; SHA-256: AB:…"
QByteArray LogTlsConnected(const TlsFacts &facts);
// "Internal error: " and the failure: a socket's as SocketErrorText of label
// gives it, a cancelled wait as a cancelled socket call, any other in the
// words of the TLS layer (after label and ": " when bLabelled).
QByteArray LogTlsFailure(const char *label, const TlsError &error, bool bLabelled);
// The Windows Sockets code of a failure that has one (a socket's, a cancel,
// a time-out), else 0.
int TlsFailureCode(const TlsError &error);

// Over the session: all or an error, waiting as a blocking call of the
// calling thread. Returns length, or 0 or less with *pFailure the failure.
qint64 SendAll(TlsSession &session, const char *data, qint64 length, TlsError *pFailure);
