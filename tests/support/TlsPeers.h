#pragma once
// TLS peers for tests: programs started with fork and exec (openssl s_server,
// socat OPENSSL-LISTEN) on free loopback ports, and the certificates they
// serve, made at run time with the openssl command: a CA and what it signs,
// self-signed ones. Not QProcess: it starts children in a way that leaves
// ThreadSanitizer's own state in the process broken (threads started
// afterwards are refused).
#include "support/LoopbackSocket.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

// A port nobody listens on at the moment.
uint16_t FreePort();

// A blocking TCP connection to the loopback address of family on port.
Fd ConnectTo(uint16_t port, int family = AF_INET);

// A byte of a stream that repeats only after 4 GiB, so that a lost, doubled or
// reordered TLS record shows.
inline char PatternByte(uint64_t offset)
{
    return char((offset * 2654435761u) >> 13 ^ offset >> 32);
}

// A program with its standard output and error into one pipe and its
// standard input from another that stays open.
class Child {
public:
    // Runs command in folder (empty: this one), with extra environment
    // assignments ("NAME=value").
    bool Start(const QStringList &command, const QString &folder = QString(), const QStringList &environment = {});
    // Reads what came within timeoutMs into output; false at its end.
    bool ReadSome(int timeoutMs);
    // Waits up to 10 s until its output holds text.
    bool WaitFor(const QByteArray &text);
    bool Write(const QByteArray &data);
    // Its exit code once it has ended by itself, reading its output meanwhile.
    int Finish();
    void Kill();
    ~Child() { Kill(); }

    QByteArray output;

private:
    int Reap();

    pid_t m_pid = -1;
    Fd m_in;
    Fd m_out;
};

// A server on a free loopback port, ready once its output said so; stopped
// with the test.
class Server {
public:
    // `command` holds PORT where the port goes.
    bool Start(QStringList command, const QString &ready, const QString &folder = QString());
    bool WaitFor(const QString &text) { return process.WaitFor(text.toUtf8()); }
    void Stop() { process.Kill(); }
    Child process;
    uint16_t port = 0;
};

// A folder of certificates and keys (NAME.pem, NAME.key): "ca", a CA, and
// what Make* adds.
class TestCertificates {
public:
    // Finds openssl and makes the CA; false (with a warning) when it cannot.
    bool Init();
    QString Folder() const { return m_dir.path(); }
    QString Path(const QString &name) const { return m_dir.filePath(name); }
    std::string File(const QString &name) const { return Path(name).toStdString(); }
    const QString &Openssl() const { return m_openssl; }
    // Runs the openssl command in the folder.
    bool Run(const QStringList &arguments);
    // A leaf that the CA signs: its subject, its extensions (config lines of
    // section [leaf]) and extra arguments of `openssl ca` (dates).
    bool MakeSigned(const QString &name, const QString &subject, const QString &extensions,
                    const QStringList &dates = {});
    // A self-signed certificate of a key of its own.
    bool MakeSelfSigned(const QString &name, const QString &subject, const QString &altNames);
    // "AB:CD:…", as openssl x509 -fingerprint -sha256 prints it.
    QString Fingerprint(const QString &certificate);
    // openssl s_server on 127.0.0.1:PORT with the certificate `name`.
    QStringList SServer(const QString &name, const QStringList &more = {}) const;

private:
    QTemporaryDir m_dir;
    QString m_openssl;
};
