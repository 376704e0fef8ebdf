#include "support/LoopbackPeer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

LoopbackPeer::LoopbackPeer()
{
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
}

QTcpSocket *LoopbackPeer::Accept()
{
    // A connection already queued is taken without waiting.
    if (!server.hasPendingConnections() && !server.waitForNewConnection(5000))
        return nullptr;
    QTcpSocket *socket = server.nextPendingConnection();
    accepted.append(socket);
    return socket;
}

QByteArray LoopbackPeer::ReadAtLeast(QTcpSocket *socket, qsizetype count, int waitMs)
{
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    // May return fewer than count bytes once waitMs passes, or more when more arrived; Qt events
    // are processed each turn.
    while (data.size() < count && clock.elapsed() < waitMs) {
        if (socket->bytesAvailable() == 0)
            socket->waitForReadyRead(50);
        data += socket->readAll();
        QCoreApplication::processEvents();
    }
    return data;
}
