/*
 * Starts TLS peer programs as children through fork and exec, talks to them over pipes and
 * loopback sockets, and makes certificates with the openssl command. Child holds the pid and both
 * pipe ends, and collects the child's stdout and stderr into output. Its destructor kills and
 * reaps the child. Server fills a free port into a command and waits for its ready text.
 * TestCertificates runs openssl in its temporary folder, and Init must have written the CA files
 * before MakeSigned uses them.
 */
#include "support/TlsPeers.h"

#include <QFile>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Port 0 lets the system choose a port. The port that BindLoopback reports is returned after the
// probe Fd goes out of scope.
uint16_t FreePort()
{
    uint16_t port = 0;
    Fd probe = BindLoopback(0, false, &port);
    return port;
}

Fd ConnectTo(uint16_t port, int family)
{
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_in);
    if (family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    if (::connect(fd.Get(), reinterpret_cast<sockaddr *>(&address), length) != 0)
        return Fd();
    return fd;
}

bool Child::Start(const QStringList &command, const QString &folder, const QStringList &environment)
{
    // All conversion happens before fork, because only the forking thread exists in the child.
    // argv points into strings, which must stay alive until execvp.
    std::vector<std::string> strings;
    for (const QString &argument : command)
        strings.push_back(argument.toStdString());
    std::vector<char *> argv;
    for (std::string &argument : strings)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> assignments;
    for (const QString &assignment : environment)
        assignments.push_back(assignment.toStdString());
    const std::string directory = folder.toStdString();
    int out[2];
    int in[2];
    // O_CLOEXEC keeps these ends out of other children, and dup2 onto 0, 1 and 2 clears the flag
    // on those copies.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
        return false;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        for (std::string &assignment : assignments)
            ::putenv(assignment.data());
        // Exit 126 means the folder could not be entered, and 127 means exec failed.
        if (!directory.empty() && ::chdir(directory.c_str()) != 0)
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed above, m_out reaches end of file once every writer in the child
    // has exited.
    m_in = Fd(in[1]);
    m_out = Fd(out[0]);
    return m_pid > 0;
}

bool Child::ReadSome(int timeoutMs)
{
    pollfd item{m_out.Get(), POLLIN, 0};
    // A timeout or a poll error returns true with nothing read. Only end of file or a read error
    // returns false.
    if (::poll(&item, 1, timeoutMs) <= 0)
        return true;
    char buffer[4096];
    const ssize_t got = ::read(m_out.Get(), buffer, sizeof buffer);
    if (got > 0)
        output.append(buffer, got);
    return got > 0;
}

bool Child::WaitFor(const QByteArray &text)
{
    // Polls in 100 ms steps until 10 s pass or the output ends. The final check covers text that
    // came in the last read.
    const auto deadline = Clock::now() + 10s;
    while (!output.contains(text) && Clock::now() < deadline)
        if (!ReadSome(100))
            break;
    return output.contains(text);
}

bool Child::Write(const QByteArray &data)
{
    return ::write(m_in.Get(), data.constData(), size_t(data.size())) == data.size();
}

int Child::Finish()
{
    // Empty 30 s polls just loop again, and only end of file leaves the loop.
    while (ReadSome(30000)) {
    }
    return Reap();
}

void Child::Kill()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
    Reap();
}

int Child::Reap()
{
    int status = -1;
    if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid)
        m_pid = -1;
    // A child killed by a signal, as after Kill, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Server::Start(QStringList command, const QString &ready, const QString &folder)
{
    port = FreePort();
    command.replaceInStrings(QStringLiteral("PORT"), QString::number(port));
    return process.Start(command, folder) && process.WaitFor(ready.toUtf8());
}

bool TestCertificates::Run(const QStringList &arguments)
{
    Child process;
    // Relative file names in the arguments resolve in the certificate folder.
    if (!process.Start(QStringList{m_openssl} + arguments, m_dir.path()) || process.Finish() != 0) {
        qWarning("openssl %s: %s", qPrintable(arguments.join(' ')), process.output.constData());
        return false;
    }
    return true;
}

namespace {
// A new P-256 key, and -nodes leaves it without a passphrase.
const QStringList kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
}

bool TestCertificates::Init()
{
    m_openssl = QStandardPaths::findExecutable("openssl");
    if (m_openssl.isEmpty() || !m_dir.isValid()) {
        qWarning("openssl is not installed (scripts/common.sh lists it among the test packages)");
        return false;
    }
    // openssl ca needs a database, here an empty index.txt, and a serial file starting at 1000.
    // unique_subject = no lets the same subject be signed again.
    const QByteArray config = "[ca]\ndefault_ca = test_ca\n"
                              "[test_ca]\ndatabase = index.txt\nnew_certs_dir = .\ncertificate = ca.pem\n"
                              "private_key = ca.key\nserial = serial\ndefault_md = sha256\ndefault_days = 30\npolicy = any\n"
                              "unique_subject = no\n"
                              "[any]\ncommonName = supplied\norganizationName = optional\n";
    return WriteFile(Path("ca.cnf"), config) && WriteFile(Path("index.txt"), QByteArray())
           && WriteFile(Path("serial"), "1000\n")
           && Run(QStringList{"req", "-x509"} + kEcKey
                  + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Wirevane Test CA", "-days", "30"});
}

bool TestCertificates::MakeSigned(const QString &name, const QString &subject, const QString &extensions,
                                  const QStringList &dates)
{
    // The CA signs the request with a random serial and no prompts, and the dates are appended as
    // extra ca arguments.
    return WriteFile(Path(name + ".ext"), ("[leaf]\n" + extensions + "\n").toUtf8())
           && Run(QStringList{"req", "-new"} + kEcKey
                  + QStringList{"-keyout", name + ".key", "-out", name + ".csr", "-subj", subject})
           && Run(QStringList{"ca", "-batch", "-config", "ca.cnf", "-notext", "-rand_serial", "-in", name + ".csr",
                              "-out", name + ".pem", "-extfile", name + ".ext", "-extensions", "leaf"}
                  + dates);
}

bool TestCertificates::MakeSelfSigned(const QString &name, const QString &subject, const QString &altNames)
{
    return Run(QStringList{"req", "-x509"} + kEcKey
               + QStringList{"-keyout", name + ".key", "-out", name + ".pem", "-subj", subject, "-days", "30",
                             "-addext", "subjectAltName = " + altNames});
}

QString TestCertificates::Fingerprint(const QString &certificate)
{
    Child process;
    process.Start({m_openssl, "x509", "-noout", "-fingerprint", "-sha256", "-in", Path(certificate)});
    process.Finish();
    // section(1) keeps what follows the first '=' of the printed line, and trimmed drops the
    // newline. A failed run gives an empty string.
    return QString::fromLatin1(process.output).trimmed().section('=', 1);
}

QStringList TestCertificates::SServer(const QString &name, const QStringList &more) const
{
    return QStringList{m_openssl, "s_server", "-accept", "127.0.0.1:PORT", "-cert", Path(name + ".pem"), "-key",
                       Path(name + ".key")}
           + more;
}
