#pragma once
// The far end of a window's session, with Qt's own sockets: one listening
// peer on 127.0.0.1 and the connections it accepted.
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

class LoopbackPeer {
public:
    // Listens on a port of the kernel's choosing; a failure fails the test.
    LoopbackPeer();
    quint16 Port() const { return server.serverPort(); }
    // The next connection, waiting up to 5 s; null when none came.
    QTcpSocket *Accept();
    // Reads whatever arrives within the wait until `count` bytes are there.
    static QByteArray ReadAtLeast(QTcpSocket *socket, qsizetype count, int waitMs = 5000);

    QTcpServer server;
    QList<QTcpSocket *> accepted;
};
