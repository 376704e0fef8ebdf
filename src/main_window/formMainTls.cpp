// Connect over TLS: the handshake, and the operator's trust in a certificate
// that does not check, kept per server and port as ssh keeps known hosts.
#include "main_window/formMain.h"

#include "network/SessionLog.h"
#include "platform/Dialogs.h"
#include "settings/Sharedcode.h"

#include <QScopedValueRollback>

#include <utility>

namespace {
QString Words(const std::string &text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}
}

bool TfrmMain::StartTls(const QByteArray &host, int32_t port, std::chrono::steady_clock::time_point bound)
{
    const auto fail = [this](const QByteArray &line) {
        closesocket(iSocket);
        iSocket = -1;
        AddLog(line);
        return false;
    };
    // Values are found by name without regard to case, as host names compare.
    const QString where = QString::fromLatin1(host) + QLatin1Char(':') + QString::number(port & 0xFFFF);
    const Variant kept = ReadFromRegistry(HKEY_CURRENT_USER, kKeyTrustedCertificates, where, varString, false, QString());
    QString trusted = kept.IsNull() ? QString() : kept.ToString();
    for (;;) {
        TlsClientOptions options;
        // A certificate trusted on purpose is that one only, whatever its
        // chain, name and dates; a new one is asked about again.
        if (!trusted.isEmpty())
            options.pins = {trusted.toStdString()};
        std::shared_ptr<TlsSession> session = MakeTlsSession(iSocket, host.toStdString(), options);
        if (!session)
            return fail(LogInternalError("TLS handshake failed", 0));
        const TlsError error = HandshakeWithin(*session, bound);
        if (!error) {
            m_pTls = std::move(session);
            return true;
        }
        const TlsFacts facts = session->Facts();
        session.reset();
        if (error.kind != TlsFailure::Certificate || !facts.peer.Present() || m_closeRequested || m_connectRequested)
            return fail(LogTlsFailure("TLS handshake failed", error, false));
        // The box runs the window's events: a send-timer tick must not reach
        // the socket, which carries no session yet, and a close waits for the
        // answer, as while a session stops.
        bool bTrusted = false;
        {
            const QScopedValueRollback asking(m_stopping, true);
            bTrusted = TrustAnyway(where, facts, error, trusted);
        }
        if (!bTrusted || m_closeRequested)
            return fail(LogTlsFailure("TLS handshake failed", error, false));
        trusted = Words(facts.peer.sSha256);
        // The refused handshake ended this connection: a new one, with its own bound.
        closesocket(iSocket);
        iSocket = ConnectToHost(host.constData(), port, true, &bound);
        if (iSocket <= 0) {
            AddLog(LogInternalError("ConnectToHost()", iSocket));
            return false;
        }
    }
}

bool TfrmMain::TrustAnyway(const QString &where, const TlsFacts &facts, const TlsError &error, const QString &trusted)
{
    const TlsCertificateFacts &peer = facts.peer;
    QString text = trusted.isEmpty()
                       ? QStringLiteral("The certificate of %1 does not check.\n%2.").arg(where, Words(error.sText))
                       : QStringLiteral("The certificate of %1 has changed since you trusted it.\nTrusted before: SHA-256 %2.")
                             .arg(where, trusted);
    text += QStringLiteral("\n\nSubject: %1\nIssuer: %2\nValid from: %3\nValid until: %4\nSHA-256: %5\n\n"
                           "Connect Anyway trusts this certificate for %6 from now on.")
                .arg(Words(peer.sSubject), Words(peer.sIssuer), Words(peer.sNotBefore), Words(peer.sNotAfter),
                     Words(peer.sSha256), where);
    if (MessageBox(this, text, QStringLiteral("Certificate Not Trusted"), MB_CONNECTANYWAY | MB_TASKMODAL) != IDOK)
        return false;
    WriteToRegistry(HKEY_CURRENT_USER, kKeyTrustedCertificates, where, Variant(Words(peer.sSha256)), QString());
    return true;
}
