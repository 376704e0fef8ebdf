/*
 * Builds the fixed log lines a session shows and sends a buffer of any length through repeated
 * socket sends of at most 2^30 bytes each.
 */
#include "network/SessionLog.h"

#include "network/classSocketRecv.h"
#include "sockets/Winsock.h"

#include <algorithm>

QByteArray LogConnected() { return QByteArrayLiteral("Connected successfully!"); }

QByteArray LogSent(qint64 count) { return QByteArray("Sent: ") + QByteArray::number(count) + " Bytes OK!"; }

QByteArray LogRecv(qint64 count) { return QByteArray("Recv: ") + QByteArray::number(count) + " Bytes OK!"; }

QByteArray LogInternalError(const char *label, int32_t code)
{
    return QByteArray("Internal error: ") + SocketErrorText(label, code);
}

QByteArray LogConnectionEnd(int32_t iLen)
{
    return iLen < 0 ? LogInternalError("recv()", 0) : QByteArrayLiteral("Lost connection to host!");
}

qint64 SendAll(int32_t socket, const char *data, qint64 length)
{
    // One send call counts in an int.
    constexpr qint64 kMostPerCall = qint64(1) << 30;
    qint64 done = 0;
    int sent = 0;
    // Each pass sends what is left, capped at 2^30 bytes: 3 GiB goes as three sends of 1 GiB, and
    // the loop stops at the first send that returns 0 or less.
    do {
        sent = WsaSend(socket, data + done, int(std::min(length - done, kMostPerCall)), 0);
        done += std::max(sent, 0);
    } while (sent >= 1 && done < length);
    // A send that fails after earlier pieces went out returns its own failing value, not the count
    // already sent.
    return sent >= 1 ? done : sent;
}
