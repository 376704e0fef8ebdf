#pragma once
// What a session says and how it sends, shared by the front ends: the log
// lines the operator reads (the window's log pane, the script mode's
// standard error) and a send of any length.
#include <QByteArray>
#include <cstdint>

QByteArray LogConnected();
// "Sent: " or "Recv: ", the count, " Bytes OK!".
QByteArray LogSent(qint64 count);
QByteArray LogRecv(qint64 count);
// "Internal error: " and SocketErrorText(label, code); code 0 reads the
// calling thread's last socket error.
QByteArray LogInternalError(const char *label, int32_t code);
// The end of a connection as the receive thread reports it: a length of 0
// is the peer's close, one below 0 a failed read (its error is the calling
// thread's last one).
QByteArray LogConnectionEnd(int32_t iLen);

// A blocking send of any length, in pieces that one call can count: all or
// an error, as one send is. Returns length when every byte was taken, 0 or
// less on failure (with the calling thread's last error set); a length of 0
// sends nothing and fails, as a send of no bytes does.
qint64 SendAll(int32_t socket, const char *data, qint64 length);
