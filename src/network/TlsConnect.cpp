#include "network/TlsConnect.h"

#include "network/SessionLog.h"
#include "sockets/Connector.h"
#include "sockets/Winsock.h"
#include "tls/TlsFactsText.h"

ServerTarget ParseServerText(const QByteArray &server)
{
    static const QByteArray prefix = QByteArrayLiteral("tls://");
    if (server.size() > prefix.size() && server.left(prefix.size()).toLower() == prefix)
        return {true, server.mid(prefix.size())};
    return {false, server};
}

std::shared_ptr<TlsSession> MakeTlsSession(int32_t socket, const std::string &host, const TlsClientOptions &options)
{
    // The session owns a duplicate of the socket; the deleter closes it after the session, and a
    // throwing constructor closes it before rethrowing.
    const SOCKET own = WsaDuplicate(socket);
    if (own == INVALID_SOCKET)
        return nullptr;
    try {
        return std::shared_ptr<TlsSession>(new TlsSession(own, host, options), [own](TlsSession *session) {
            delete session;
            closesocket(own);
        });
    } catch (...) {
        closesocket(own);
        throw;
    }
}

TlsError HandshakeWithin(TlsSession &session, std::chrono::steady_clock::time_point bound)
{
    return session.Handshake(bound, BlockingCallWait);
}

QByteArray LogTlsConnected(const TlsFacts &facts)
{
    return QByteArray::fromStdString(TlsFactText(facts, TlsFact::Connection) + "; " + TlsFactText(facts, TlsFact::Subject)
                                     + "; " + TlsFactText(facts, TlsFact::Sha256));
}

int TlsFailureCode(const TlsError &error)
{
    switch (error.kind) {
    case TlsFailure::Socket:
        return WsaErrorFromErrno(error.iErrno);
    case TlsFailure::Cancelled:
        return WSAEINTR;
    case TlsFailure::TimedOut:
        return WSAETIMEDOUT;
    default:
        return 0;
    }
}

QByteArray LogTlsFailure(const char *label, const TlsError &error, bool bLabelled)
{
    // The code's text is used when a code exists and the label is wanted or the socket failed;
    // otherwise the TLS message is logged.
    if (const int code = TlsFailureCode(error); code != 0 && (bLabelled || error.kind == TlsFailure::Socket))
        return LogInternalError(label, code);
    QByteArray line("Internal error: ");
    if (bLabelled)
        line += QByteArray(label) + ": ";
    return line + error.sText.c_str();
}

qint64 SendAll(TlsSession &session, const char *data, qint64 length, TlsError *pFailure)
{
    if (length <= 0)
        return 0;
    const TlsIo io = session.Write(data, size_t(length), BlockingCallWait);
    if (io.status == TlsStatus::Done)
        return length;
    if (pFailure)
        *pFailure = io.error;
    if (const int code = TlsFailureCode(io.error))
        WSASetLastError(code);
    return SOCKET_ERROR;
}
