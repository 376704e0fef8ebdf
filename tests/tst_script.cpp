// The script mode as a script runs it: the real executable as a whole
// process, no display, a settings home that must stay untouched, and real
// servers on loopback (socat, Python's http.server, redis-server) or peers of
// the test's own.
#include "support/Files.h"
#include "support/LoopbackSocket.h"
#include "support/Mounts.h"
#include "support/ProgramOutcome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Runs the wirevane executable as a whole separate process in its script mode and checks its exit
// codes, standard output, standard error and any files it writes, against echo, HTTP and Redis
// servers on loopback or against peers run on the test's own threads. Simple runs go through Run,
// a QProcess whose environment has no display and whose XDG_CONFIG_HOME is m_home; cleanup then
// checks after every test that this folder stayed empty. Runs that need exact descriptors use
// Child or SpawnIntoPipe, which start the program with posix_spawn and pass it this process's
// environ unchanged. Server starts a real server process on a free port, and OwnPeer serves one
// scripted connection on a thread. initTestCase starts the shared socat echo server in m_echo
// before any test uses its port.
extern char **environ;

namespace {
// A program the test needs, found on PATH; the test fails without it.
QString Required(const char *name)
{
    // findExecutable searches PATH and returns an empty string when the program is absent. Callers
    // wrap that empty result in QVERIFY, so the test fails after the warning has named the
    // program.
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (path.isEmpty())
        qWarning("%s is not installed (scripts/common.sh lists it among the test packages)", name);
    return path;
}

// A port nobody listens on at the moment.
uint16_t FreePort()
{
    uint16_t port = 0;
    // BindLoopback is given port 0, so the kernel picks the number and writes it back through
    // &port. Only that number is returned, so a later bind by the program or by a server can take
    // it.
    Fd probe = BindLoopback(0, false, &port);
    return port;
}

bool Connectable(uint16_t port)
{
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(s.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

// The program started with its standard output into a pipe of the test's
// own, to be read as slowly as the test likes; standard error is dropped.
// Returns the child's pid (-1 when it could not start) and the pipe's read end.
pid_t SpawnIntoPipe(const char *const *argv, int *pReadEnd, bool bNonBlocking = false)
{
    int pipe[2];
    // Both pipe ends carry O_CLOEXEC. The dup2 below gives descriptor 1 a copy without the flag,
    // and the originals close at exec, so the program holds only its standard output.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return -1;
    // The flag belongs to the pipe's end, which the program inherits.
    if (bNonBlocking)
        ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order in the child: the pipe becomes standard output, then standard
    // error is reopened on /dev/null.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, WIREVANE_EXECUTABLE, &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // When the spawn fails, the read end is closed too and *pReadEnd is left as the caller set it.
    if (spawned != 0) {
        ::close(pipe[0]);
        return -1;
    }
    *pReadEnd = pipe[0];
    return pid;
}

// The program started as a shell starts it with redirections: each standard
// descriptor a pipe of the test's own, closed (`<&-`), or, for standard
// output, a file opened for appending (`>> file`) or emptied (`> file`);
// standard error may share standard output's pipe (`2>&1`).
struct Child {
    // kPipe gives a fresh pipe; kClosed closes the descriptor; kAppend and kTruncate open `file`;
    // kAsOutput duplicates descriptor 1, so it only makes sense for standard error. It works there
    // because the loop adds actions for descriptors 0, 1 and 2 in that order, so descriptor 1 is
    // already set up when descriptor 2 copies it.
    enum Std { kPipe, kClosed, kAppend, kTruncate, kAsOutput };
    pid_t pid = -1;
    Fd in, out, err;  // the test's ends

    // argv points into the strings held in `words`, which live until posix_spawn has run. `file`
    // is read only for kAppend and kTruncate. Returns whether the spawn itself succeeded; the exit
    // code comes later from Finish or Wait.
    bool Start(const QStringList &arguments, Std in0, Std out1, Std err2, const QString &file = QString())
    {
        std::vector<std::string> words{WIREVANE_EXECUTABLE};
        for (const QString &argument : arguments)
            words.push_back(argument.toStdString());
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::vector<Fd> childEnds;
        const Std how[3] = {in0, out1, err2};
        for (int fd = 0; fd < 3; ++fd) {
            int ends[2];
            if (how[fd] == kClosed) {
                posix_spawn_file_actions_addclose(&actions, fd);
            } else if (how[fd] == kAppend || how[fd] == kTruncate) {
                // kAppend opens without O_CREAT, so the file must already exist. kTruncate creates
                // it with mode 0600 or empties it. floodIntoAFile writes the `before` bytes first
                // whenever it asks for append.
                posix_spawn_file_actions_addopen(&actions, fd, QFile::encodeName(file).constData(),
                                                 O_WRONLY | (how[fd] == kAppend ? O_APPEND : O_CREAT | O_TRUNC), 0600);
            } else if (how[fd] == kAsOutput) {
                // Copies whatever descriptor 1 already is in the child, whether a pipe or a file,
                // which is the shell's `2>&1`.
                posix_spawn_file_actions_adddup2(&actions, 1, fd);
            } else if (::pipe2(ends, O_CLOEXEC) == 0) {
                // For standard input the test keeps the write end and the program gets the read
                // end. For the two outputs it is the other way round.
                const int mine = fd == 0 ? ends[1] : ends[0];
                const int theirs = fd == 0 ? ends[0] : ends[1];
                posix_spawn_file_actions_adddup2(&actions, theirs, fd);
                // The child's end is kept open in childEnds until posix_spawn has performed the
                // dup2 from it.
                childEnds.emplace_back(theirs);
                (fd == 0 ? in : fd == 1 ? out : err) = Fd(mine);
            }
        }
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0;
    }

    // Reads standard output and error until both end, then waits for the
    // program; kills it when it has not ended within waitMs (exit code -1).
    Outcome Finish(int waitMs = 20000)
    {
        // The test's write end of standard input is dropped first, so a program that reads
        // standard input meets its end instead of waiting for the test.
        in.Reset();
        Outcome outcome;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // A stream that has already ended has descriptor -1, which poll skips. One output can
            // therefore end while the other is still read.
            pollfd ends[2] = {{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}};
            if (out.Get() < 0 && err.Get() < 0)
                break;
            // `left` is what remains of the single budget. For example, with waitMs 20000 and
            // 19990 ms gone, poll waits at most 10 ms. At zero, or when poll times out or fails,
            // reading stops with whatever has arrived.
            const int left = int(waitMs - clock.elapsed());
            if (left <= 0 || ::poll(ends, 2, left) <= 0)
                break;
            for (int i = 0; i < 2; ++i) {
                if (ends[i].revents == 0)
                    continue;
                char buffer[65536];
                // A read of 0 bytes (end of stream) or a failed read both drop that end, which is
                // how the loop finally finds both descriptors at -1.
                const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
                if (n > 0)
                    (i == 0 ? outcome.out : outcome.err).append(buffer, n);
                else
                    (i == 0 ? out : err).Reset();
            }
        }
        // Wait gets whatever is left of the same budget, clamped at 0. The whole of Finish
        // therefore lasts about waitMs plus the time a kill takes.
        outcome.exitCode = Wait(std::max<int>(0, int(waitMs - clock.elapsed())));
        return outcome;
    }

    // The exit code, or -1 after a kill.
    int Wait(int waitMs)
    {
        int status = 0;
        // One check every 10 ms, waitMs/10 + 1 checks in all. waitMs 0 gives a single check and
        // 20000 gives 2001. An exit by a signal also maps to -1, because WIFEXITED is false then.
        for (int i = 0; i <= waitMs / 10; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            QThread::msleep(10);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        qWarning("the program did not end");
        return -1;
    }
};

}

// A server process on a free port, stopped with the test.
class Server {
public:
    // `arguments` holds PORT where the port goes.
    bool Start(const QString &program, QStringList arguments, const QString &folder = QString())
    {
        // The port was free a moment ago. replaceInStrings swaps the substring PORT in every
        // argument that contains it, so a combined address such as TCP-LISTEN:PORT,... is filled
        // in too.
        port = FreePort();
        arguments.replaceInStrings(QStringLiteral("PORT"), QString::number(port));
        if (!folder.isEmpty())
            process.setWorkingDirectory(folder);
        // The server's standard error reaches the test's own output for diagnosis, and its
        // standard output is thrown away.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program, arguments);
        if (!process.waitForStarted(5000))
            return false;
        // The server counts as ready once it accepts a connection: up to 200 tries 25 ms apart,
        // about 5 seconds.
        for (int i = 0; i < 200; ++i) {
            if (Connectable(port))
                return true;
            QThread::msleep(25);
        }
        return false;
    }
    ~Server()
    {
        // A polite terminate first, then a kill if the server is still running after 3 s. The last
        // wait reaps it either way.
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(3000);
    }
    QProcess process;
    uint16_t port = 0;
};

namespace {
// A peer of the test's own on a thread: takes one connection and does what
// it is told with it.
class OwnPeer {
public:
    // The listener is bound before the thread starts, so `port` is known to the caller when the
    // constructor returns. The thread waits up to 10 s for one connection and runs `act` on it on
    // that thread; without a connection `act` never runs. Anything `act` captures by reference
    // must outlive the OwnPeer.
    template <class Act>
    explicit OwnPeer(Act act)
    {
        listener = BindLoopback(0, true, &port);
        thread = std::thread([this, act] {
            Fd connection = AcceptWithin(listener.Get(), 10000);
            if (connection.Get() >= 0)
                act(connection);
        });
    }
    // Joining means the OwnPeer's scope ends only after `act` has returned. Tests put a peer in
    // braces so they can read what it collected once the braces close.
    ~OwnPeer() { thread.join(); }
    Fd listener;
    uint16_t port = 0;
    std::thread thread;
};

// Each byte is (i*7 + i/251) mod 256. For example, i = 1 gives 7 and i = 251 gives 1758 mod 256 =
// 222. The i/251 term breaks the 256-byte period of i*7, so bytes shifted by a multiple of 256
// still differ from the expected ones.
QByteArray Pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// Reads the process's peak resident size from the VmHWM line of /proc/PID/status. stoll skips the
// blanks after the colon and stops at " kB". Returns -1 when the file or the line is not there.
long long PeakKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}
}

// QTest runs the private slots in declaration order: initTestCase once, then each test once per
// row of its _data slot, with cleanup after every run.
class tst_script : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void helpShowsTheMode();
    void commandLines_data();
    void commandLines();
    void echoSendsInOrder();
    void logLinesAndTimestamps();
    void rounds();
    void httpGet();
    void redisPing();
    void dumpAsHexdump();
    void floodIntoSlowPipe_data();
    void floodIntoSlowPipe();
    void interruptedWhileWaiting_data();
    void interruptedWhileWaiting();
    void untilCloseWhileStandardInputIsOpen();
    void saveOntoAFileItSends_data();
    void saveOntoAFileItSends();
    void closedStandardDescriptors_data();
    void closedStandardDescriptors();
    void endWhileASendWaits_data();
    void endWhileASendWaits();
    void halfClosedPeerGetsEverySend();
    void saveKeepsTheOldFileUntilConnected();
    void saveKeepsWhatTheFileIs_data();
    void saveKeepsWhatTheFileIs();
    void saveThatCannotBeWrittenKeepsTheOldFile_data();
    void saveThatCannotBeWrittenKeepsTheOldFile();
    void logAndDataInOrderOnOneDescriptor();
    void halfCloseGetsTheAnswerAtEndOfInput();
    void saveAndOutputTogether();
    void floodLogsABurstLine();
    void endDuringAFloodWritesWhatArrived_data();
    void endDuringAFloodWritesWhatArrived();
    void stoppedReader_data();
    void stoppedReader();
    void timeoutWhileAFifoOpens_data();
    void timeoutWhileAFifoOpens();
    void sendFileFromWhereItStands();
    void sendFileWhileItWaits_data();
    void sendFileWhileItWaits();
    void floodIntoAFile_data();
    void floodIntoAFile();

private:
    Outcome Run(const QStringList &arguments, const QByteArray &input = QByteArray(), int waitMs = 30000);
    QProcessEnvironment Environment() const;

    // Given to every Run as XDG_CONFIG_HOME; cleanup requires it to stay empty.
    QTemporaryDir m_home;
    // Scratch folder shared by all tests, which is why tests remove fixed names such as links and
    // FIFOs before making them.
    QTemporaryDir m_files;
    // The socat echo server started by initTestCase; tests reach it through m_echo.port.
    Server m_echo;
};

QProcessEnvironment tst_script::Environment() const
{
    // Starts from the test's own environment, so PATH and the rest still reach the program.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // No display at all: the mode must not need one.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path());
    return environment;
}

// QProcess runs the program with Environment(). A program that does not start within 5 s yields a
// default Outcome.
Outcome tst_script::Run(const QStringList &arguments, const QByteArray &input, int waitMs)
{
    QProcess program;
    program.setProcessEnvironment(Environment());
    program.start(QStringLiteral(WIREVANE_EXECUTABLE), arguments);
    if (!program.waitForStarted(5000))
        return {};
    // A null input writes nothing, but the write channel is closed in every case, so the program
    // always meets the end of standard input at once.
    if (!input.isNull())
        program.write(input);
    program.closeWriteChannel();
    return FinishProgram(program, waitMs);
}

void tst_script::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(m_files.isValid());
    const QString socat = Required("socat");
    QVERIFY(!socat.isEmpty());
    // With fork, socat runs a fresh `cat` for every connection, so each run gets back exactly what
    // it sent, independently of the others.
    QVERIFY(m_echo.Start(socat, {QStringLiteral("TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr,fork"), QStringLiteral("EXEC:cat")}));
}

void tst_script::cleanup()
{
    // The script mode never opens the settings store.
    QCOMPARE(QDir(m_home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void tst_script::helpShowsTheMode()
{
    // Only substrings are checked, so the help text may grow around them.
    const Outcome outcome = Run({"--help"});
    QCOMPARE(outcome.exitCode, 0);
    for (const char *shown : {"wirevane [options] HOST PORT", "--expect 2B504F4E47 127.0.0.1 6379", "GET / HTTP/1.0",
                              "--send-file request.bin --save reply.bin", "--timeout 5000 --save capture.bin",
                              "Exit codes:", "130  interrupted", "--tls", "--pin <SHA256>",
                              "6    --tls: the handshake failed"})
        QVERIFY2(outcome.out.contains(shown), shown);
}

// How commandLines serves HOST PORT: kEcho is the shared echo server; kNone is a listener that
// must never be connected to; kRefusing is a free port; kResetting, kNotReading and kTwoReplies
// are OwnPeer scripts; kSilent is a SilentListener; kGiven means the row names HOST and PORT
// itself.
enum Peer { kEcho, kNone, kRefusing, kResetting, kSilent, kNotReading, kGiven, kTwoReplies };

void tst_script::commandLines_data()
{
    QTest::addColumn<QStringList>("arguments");  // HOST PORT appended (not for kGiven); FILES is the test's folder
    QTest::addColumn<int>("peer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");         // stderr contains this; <port> is the port

    QTest::newRow("echo") << QStringList{"--send", "hello"} << int(kEcho) << 0 << QByteArray("68656C6C6F\n")
                          << QByteArray("Connected to 127.0.0.1 port <port> (IPv4)\nSent 5 bytes\n"
                                        "Received 5 bytes in 1 packet\nEnded: nothing arrived for 1000 ms; sent 5 "
                                        "bytes, received 5 bytes in 1 packet\n");
    QTest::newRow("verbose") << QStringList{"--send", "hello", "--verbose"} << int(kEcho) << 0
                             << QByteArray("68656C6C6F\n") << QByteArray("Sent 5 bytes\nReceived 5 bytes\nEnded: ");
    // The expectation is hex given in lowercase with a blank between the pairs.
    QTest::newRow("expect met") << QStringList{"--send", "ping", "--expect", "69 6e", "--wait", "20000"} << int(kEcho)
                                << 0 << QByteArray("70696E67\n") << QByteArray("Ended: the expected bytes came;");
    QTest::newRow("expect not met") << QStringList{"--send", "ping", "--expect", "706F6E67", "--wait", "300"}
                                    << int(kEcho) << 1 << QByteArray("70696E67\n") << QByteArray("Received 4 bytes");
    QTest::newRow("expect-text and expect, both met")
        << QStringList{"--send", "ping", "--expect-text", "in", "--expect", "70", "--wait", "20000"} << int(kEcho) << 0
        << QByteArray("70696E67\n") << QByteArray("Ended: the expected bytes came;");
    QTest::newRow("expect-text, one of two met")
        << QStringList{"--send", "ping", "--expect-text", "in", "--expect-text", "pong", "--wait", "300"} << int(kEcho)
        << 1 << QByteArray("70696E67\n") << QByteArray("Ended: nothing arrived for 300 ms;");
    QTest::newRow("quiet") << QStringList{"-q", "--send-hex", "00ff"} << int(kEcho) << 0 << QByteArray("00FF\n")
                           << QByteArray();
    QTest::newRow("quiet, an error still said") << QStringList{"-q", "--send", "a"} << int(kRefusing) << 3 << QByteArray()
                                                << QByteArray("wirevane: cannot connect to 127.0.0.1 port <port>: Connection refused\n");
    // With no send and a wait of 0, the run ends as soon as it has connected.
    QTest::newRow("nothing received") << QStringList{"--wait", "0"} << int(kEcho) << 0 << QByteArray()
                                      << QByteArray("Ended: the sends were done; sent 0 bytes, received 0 bytes in 0 packets\n");
    // Three rounds of 2 bytes each, 100 ms apart: 6 bytes in all, and each echoed reply becomes
    // its own hex line.
    QTest::newRow("hex, a line per reply") << QStringList{"--send", "ab", "--every", "100", "--count", "3"} << int(kEcho)
                                           << 0 << QByteArray("6162\n6162\n6162\n") << QByteArray("sent 6 bytes");
    // The peer's two replies come 1500 ms apart. A time-out of 3000 ms with no other end condition
    // covers both.
    QTest::newRow("--timeout alone listens for all of it") << QStringList{"--timeout", "3000"} << int(kTwoReplies) << 0
                                                           << QByteArray("6669727374\n6C61746572\n")
                                                           << QByteArray("Ended: the time-out of 3000 ms came;");
    // The port is given by service name; the expected message shows it resolved to port 1, where
    // nothing listens.
    QTest::newRow("a service's name for PORT") << QStringList{"--send", "a", "127.0.0.1", "tcpmux"} << int(kGiven) << 3
                                               << QByteArray()
                                               << QByteArray("wirevane: cannot connect to 127.0.0.1 port 1: ");
    // Parse errors exit with 2. The kNone listener then proves that no connection was made before
    // the mistake was found.
    QTest::newRow("bad hex digit") << QStringList{"--send-hex", "0G"} << int(kNone) << 2 << QByteArray()
                                   << QByteArray("wirevane: --send-hex: \"0G\" is not hex (at byte 2). Try 'wirevane --help'.\n");
    QTest::newRow("odd hex") << QStringList{"--send", "a", "--send-hex", "41 4"} << int(kNone) << 2 << QByteArray()
                             << QByteArray("--send-hex: \"41 4\" is not hex (an odd number of digits).");
    // Byte 5 is the blank that splits the second pair "4 2".
    QTest::newRow("blank inside a pair") << QStringList{"--send-hex", "41 4 2"} << int(kNone) << 2 << QByteArray()
                                         << QByteArray("\"41 4 2\" is not hex (at byte 5)");
    QTest::newRow("bad expect") << QStringList{"--expect", "zz"} << int(kNone) << 2 << QByteArray()
                                << QByteArray("--expect: \"zz\" is not hex (at byte 1)");
    QTest::newRow("unknown option") << QStringList{"--bogus"} << int(kNone) << 2 << QByteArray()
                                    << QByteArray("wirevane: unknown option '--bogus'. Try 'wirevane --help'.\n");
    QTest::newRow("window option") << QStringList{"-style", "fusion"} << int(kNone) << 2 << QByteArray()
                                   << QByteArray("Option '-style' does not go with HOST PORT.");
    QTest::newRow("missing value") << QStringList{"--wait", "x1"} << int(kNone) << 2 << QByteArray()
                                   << QByteArray("--wait takes milliseconds from 0 to 2147483647, not 'x1'.");
    // The value is above the 9223372036854775807 limit that the message names.
    QTest::newRow("count past its limit") << QStringList{"--every", "10", "--count", "9999999999999999999"} << int(kNone)
                                          << 2 << QByteArray() << QByteArray("from 1 to 9223372036854775807");
    QTest::newRow("save to standard output") << QStringList{"--send", "hi", "--save", "-"} << int(kEcho) << 0
                                             << QByteArray("hi") << QByteArray("Sent 2 bytes");
    QTest::newRow("save to /dev/stdout, a pipe") << QStringList{"--send", "hi", "--save", "/dev/stdout"} << int(kEcho)
                                                 << 0 << QByteArray("hi") << QByteArray("Sent 2 bytes");
    // Rounds go out at 0 ms and 1000 ms. The third is due at 2000 ms, after the 1500 ms time-out,
    // so only 2 of 5 rounds are sent and "xx" comes back, with exit 4.
    QTest::newRow("time-out before the rounds are done")
        << QStringList{"--send", "x", "--every", "1000", "--count", "5", "--timeout", "1500", "--output", "raw"}
        << int(kEcho) << 4 << QByteArray("xx") << QByteArray("wirevane: time-out after 2 of 5 rounds of --every\n");
    QTest::newRow("count without every") << QStringList{"--count", "3"} << int(kNone) << 2 << QByteArray()
                                         << QByteArray("give --every too");
    QTest::newRow("unreadable file") << QStringList{"--send", "a", "--send-file", "FILES/missing.bin"} << int(kNone)
                                     << 5 << QByteArray() << QByteArray("missing.bin: No such file or directory");
    // A read that fails mid-list ends the run there: no more rounds, and no
    // FIN that would pass the cut request off as complete.
    QTest::newRow("file that fails a read")
        << QStringList{"--send-file", "/proc/self/mem", "--send", "a", "--every", "100", "--count", "3", "--half-close"}
        << int(kEcho) << 5 << QByteArray()
        << QByteArray("wirevane: /proc/self/mem: Input/output error\nEnded: a file to send could not be read; sent 0 "
                      "bytes, received 0 bytes in 0 packets\n");
    // FILES becomes the test's folder, a directory, so the save cannot be opened for writing.
    QTest::newRow("unwritable save") << QStringList{"--save", "FILES"} << int(kNone) << 5 << QByteArray()
                                     << QByteArray("Is a directory");
    QTest::newRow("refused port") << QStringList{"--send", "a"} << int(kRefusing) << 3 << QByteArray()
                                  << QByteArray("wirevane: cannot connect to 127.0.0.1 port <port>: Connection refused\n");
    QTest::newRow("silent host, time-out") << QStringList{"--timeout", "700"} << int(kSilent) << 3 << QByteArray()
                                           << QByteArray("wirevane: cannot connect to 127.0.0.1 port <port>: Connection timed out\n");
    // /dev/zero never ends, and the peer holds the connection 1500 ms without reading, so the
    // buffers fill and the 500 ms time-out comes while a send is waiting.
    QTest::newRow("time-out while a send waits")
        << QStringList{"--send-file", "/dev/zero", "--timeout", "500"} << int(kNotReading) << 4 << QByteArray()
        << QByteArray("wirevane: time-out (500 ms) while sending to 127.0.0.1 port <port>\n");
    QTest::newRow("peer that resets") << QStringList{"--send", "hello", "--wait", "5000"} << int(kResetting) << 4
                                      << QByteArray() << QByteArray("wirevane: connection reset by 127.0.0.1 port <port> after 0 bytes\n");
}

void tst_script::commandLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, peer);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    // Where nothing may be sent, a listener shows whether a connection came.
    Fd listener;
    std::unique_ptr<OwnPeer> own;
    std::unique_ptr<SilentListener> silent;
    // Rows that need no special peer run against the shared echo server.
    uint16_t port = m_echo.port;
    switch (Peer(peer)) {
    case kEcho:
        break;
    case kNone:
        listener = BindLoopback(0, true, &port);
        break;
    case kRefusing:
        // A port that was free a moment ago, so the connect is refused.
        port = FreePort();
        break;
    case kResetting:
        // Once the connection is made and has carried a byte: a reset
        // before then fails the connect itself.
        own = std::make_unique<OwnPeer>([](Fd &connection) {
            char byte;
            (void)::recv(connection.Get(), &byte, 1, 0);
            CloseWithReset(connection);
        });
        port = own->port;
        break;
    case kNotReading:
        // The peer accepts, then holds the connection for 1500 ms without reading a byte.
        own = std::make_unique<OwnPeer>([](Fd &) { QThread::msleep(1500); });
        port = own->port;
        break;
    case kSilent:
        // The row is only meaningful with a listener that never completes the connection, so an
        // invalid one fails the test here.
        silent = std::make_unique<SilentListener>();
        QVERIFY(silent->IsValid());
        port = silent->port;
        break;
    case kTwoReplies:
        // A second reply long after the first: a capture waits for it.
        own = std::make_unique<OwnPeer>([](Fd &connection) {
            SendAll(connection.Get(), QByteArray("first"));
            QThread::msleep(1500);
            SendAll(connection.Get(), QByteArray("later"));
            char byte;
            (void)::recv(connection.Get(), &byte, 1, 0);  // until the program goes
        });
        port = own->port;
        break;
    case kGiven:
        break;
    }
    // Only the FILES placeholder is replaced. PORT in the message is filled in below, after the
    // peer's port is known.
    arguments.replaceInStrings(QStringLiteral("FILES"), m_files.path());
    if (Peer(peer) != kGiven)
        arguments << QStringLiteral("127.0.0.1") << QString::number(port);
    // An empty err is contained in any output, so the exact-empty check that follows is what makes
    // the quiet rows strict.
    err.replace("<port>", QByteArray::number(port));
    const Outcome outcome = Run(arguments);

    QVERIFY2(outcome.err.contains(err), outcome.err.constData());
    if (err.isEmpty())
        QCOMPARE(outcome.err, QByteArray());
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(outcome.out, out);
    // AcceptWithin with 0 ms only finds a connection that is already waiting, and the program has
    // exited by then.
    if (Peer(peer) == kNone)
        QVERIFY2(AcceptWithin(listener.Get(), 0).Get() < 0, "it connected before it found the mistake");
}

void tst_script::echoSendsInOrder()
{
    // 300000 bytes is far more than one socket buffer, so the file's send takes many writes
    // between the text and standard input.
    const QByteArray file = Pattern(300000);
    const QString path = m_files.filePath(QStringLiteral("request.bin"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(file) == file.size());
    out.close();

    // Text, hex, a file and standard input, in the order given; the shell's
    // control bytes go as they are.
    const Outcome outcome = Run({"--send", "a\r\n", "--send-hex", "42 43\n44", "--send-file", path, "--send-file", "-",
                                 "--output", "raw", "--wait", "2000", "127.0.0.1", QString::number(m_echo.port)},
                                QByteArray("from stdin"));
    QCOMPARE(outcome.exitCode, 0);
    // "a\r\n" is 3 bytes and the hex "42 43\n44" is 3 bytes, BCD, since the newline between pairs
    // is allowed. Then come the 300000 file bytes and 10 bytes from standard input, matching the
    // four Sent lines checked below.
    const QByteArray expected = QByteArray("a\r\nBCD") + file + "from stdin";
    QVERIFY2(outcome.out == expected, Difference(outcome.out, expected).constData());
    QStringList sent = QString::fromLatin1(outcome.err).split(QLatin1Char('\n'));
    sent = sent.filter(QRegularExpression(QStringLiteral("^Sent ")));
    QCOMPARE(sent, QStringList({"Sent 3 bytes", "Sent 3 bytes", "Sent 300000 bytes", "Sent 10 bytes"}));

    // --save takes the raw bytes instead of standard output.
    const QString saved = m_files.filePath(QStringLiteral("reply.bin"));
    const Outcome toFile =
        Run({"--send-file", path, "--save", saved, "-q", "--wait", "2000", "127.0.0.1", QString::number(m_echo.port)});
    QCOMPARE(toFile.exitCode, 0);
    QCOMPARE(toFile.out, QByteArray());
    QFile reply(saved);
    QVERIFY(reply.open(QIODevice::ReadOnly));
    QVERIFY(reply.readAll() == file);
}

void tst_script::logLinesAndTimestamps()
{
    const Outcome outcome =
        Run({"--send", "hi", "--timestamps", "--expect", "6869", "127.0.0.1", QString::number(m_echo.port)});
    QCOMPARE(outcome.exitCode, 0);
    const QStringList lines = QString::fromLatin1(outcome.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Exactly four log lines: connected, sent, received and ended.
    QCOMPARE(lines.size(), 4);
    const QRegularExpression stamped(QStringLiteral("^(\\d+\\.\\d{3}) (.*)$"));
    double last = 0;
    const QStringList words{QStringLiteral("Connected to 127.0.0.1 port %1 (IPv4)").arg(m_echo.port), "Sent 2 bytes",
                            "Received 2 bytes in 1 packet",
                            "Ended: the expected bytes came; sent 2 bytes, received 2 bytes in 1 packet"};
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = stamped.match(lines[i]);
        QVERIFY2(match.hasMatch(), qPrintable(lines[i]));
        QCOMPARE(match.captured(2), words[i]);
        const double ms = match.captured(1).toDouble();
        // Each stamp is milliseconds with three decimals and must never go back in time from one
        // line to the next.
        QVERIFY(ms >= last);
        last = ms;
    }
    // The reply's hex line has the same clock: its time is that of its arrival.
    const QRegularExpressionMatch data = stamped.match(QString::fromLatin1(outcome.out.chopped(1)));
    QVERIFY2(outcome.out.endsWith('\n') && data.hasMatch(), outcome.out.constData());
    QCOMPARE(data.captured(2), QStringLiteral("6869"));
    const double arrived = data.captured(1).toDouble();
    // The reply cannot arrive before its send was logged or after the Ended line, so its stamp
    // must fall between those two stamps.
    QVERIFY(arrived >= stamped.match(lines[1]).captured(1).toDouble() && arrived <= last);

    // A burst's log line is stamped with its first arrival, as its hex line
    // is, not when the burst closed a tenth of a second later: the round
    // trip reads the same off either.
    const Outcome rounds = Run({"--send", "hi", "--timestamps", "--every", "300", "--count", "2", "127.0.0.1",
                                QString::number(m_echo.port)});
    QCOMPARE(rounds.exitCode, 0);
    QStringList hexStamps, logStamps;
    for (const QString &line : QString::fromLatin1(rounds.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        hexStamps << stamped.match(line).captured(1);
    for (const QString &line : QString::fromLatin1(rounds.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (const QRegularExpressionMatch match = stamped.match(line); match.captured(2).startsWith("Received "))
            logStamps << match.captured(1);
    QCOMPARE(hexStamps.size(), 2);
    QCOMPARE(logStamps, hexStamps);
}

void tst_script::rounds()
{
    // Three rounds, each after the last has gone, then the wait.
    const Outcome outcome = Run({"--send", "x", "--send-hex", "79", "--every", "50", "--count", "3", "--output", "raw",
                                 "--wait", "2000", "127.0.0.1", QString::number(m_echo.port)});
    QCOMPARE(outcome.exitCode, 0);
    // Each round sends "x" then "y", three rounds, each echoed back in raw form.
    QCOMPARE(outcome.out, QByteArray("xyxyxy"));
    // Two sends per round over three rounds gives six "Sent 1 byte" lines.
    QCOMPARE(outcome.err.count("Sent 1 byte\n"), 6);

    // A peer that goes while rounds are still to go: its close alone may be
    // a half-close, but the send that it then resets is a lost connection.
    OwnPeer closing([](Fd &connection) {
        char byte;
        (void)::recv(connection.Get(), &byte, 1, 0);
        // The peer drops the connection after the first byte of the first round.
        connection.Reset();
    });
    // Without --count, rounds go on every 200 ms until a send meets the reset, which must end the
    // run with exit 4.
    const Outcome lost = Run({"--send", "x", "--every", "200", "127.0.0.1", QString::number(closing.port)});
    QCOMPARE(lost.exitCode, 4);
    QVERIFY2(lost.err.contains(QStringLiteral("wirevane: connection reset by 127.0.0.1 port %1 after 0 bytes\n")
                                   .arg(closing.port)
                                   .toLatin1()),
             lost.err.constData());
}

void tst_script::httpGet()
{
    const QString python = Required("python3");
    QVERIFY(!python.isEmpty());
    QTemporaryDir site;
    QFile page(site.filePath(QStringLiteral("index.html")));
    QVERIFY(page.open(QIODevice::WriteOnly) && page.write("<p>wirevane</p>\n") > 0);
    page.close();
    Server http;
    // http.server serves the temporary site folder as its working directory on the given port,
    // bound to loopback.
    QVERIFY(http.Start(python, {"-m", "http.server", "PORT", "--bind", "127.0.0.1"}, site.path()));

    // An HTTP/1.0 server closes after one response, which is the end that --until-close waits for;
    // the 20 s time-out only bounds a stuck run.
    const Outcome outcome = Run({"--send", "GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n", "--until-close",
                                 "--output", "raw", "--timeout", "20000", "127.0.0.1", QString::number(http.port)});
    QCOMPARE(outcome.exitCode, 0);
    QVERIFY2(outcome.out.startsWith("HTTP/1."), outcome.out.constData());
    QVERIFY(outcome.out.endsWith("<p>wirevane</p>\n"));
    QVERIFY2(outcome.err.contains("Ended: the server closed the connection;"), outcome.err.constData());
}

void tst_script::redisPing()
{
    const QString redis = Required("redis-server");
    QVERIFY(!redis.isEmpty());
    Server server;
    // --save "" and --appendonly no keep the server from writing persistence files; it runs in
    // m_files.
    QVERIFY(server.Start(redis, {"--port", "PORT", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"},
                         m_files.path()));

    const Outcome outcome = Run({"--send", "PING\r\n", "--expect", "2B504F4E47", "--wait", "10000", "127.0.0.1",
                                 QString::number(server.port)});
    QCOMPARE(outcome.exitCode, 0);
    // The whole reply in hex, its CR LF included, on one line.
    QCOMPARE(outcome.out, QByteArray("2B504F4E470D0A\n"));
}

void tst_script::dumpAsHexdump()
{
    const QString hexdump = Required("hexdump");
    QVERIFY(!hexdump.isEmpty());
    // Every byte value, and a last line that is not full.
    QByteArray bytes;
    // 3 × 256 bytes is 768, exactly 48 lines of 16 bytes, so "tail!" leaves a last line of 5
    // bytes.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 256; ++i)
            bytes += char(i);
    bytes += "tail!";
    const QString path = m_files.filePath(QStringLiteral("dump.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();

    const Outcome outcome = Run({"--send-file", path, "--output", "dump", "--wait", "2000", "127.0.0.1",
                                 QString::number(m_echo.port)});
    QCOMPARE(outcome.exitCode, 0);
    QProcess reference;
    // -v keeps every line, so repeated rows are not folded into a `*` line, and -C gives the
    // canonical hex and text layout the program must match byte for byte.
    reference.start(hexdump, {"-Cv", path});
    QVERIFY(reference.waitForFinished(10000));
    const QByteArray expected = reference.readAllStandardOutput();
    QVERIFY2(outcome.out == expected, Difference(outcome.out, expected).constData());
}

void tst_script::floodIntoSlowPipe_data()
{
    QTest::addColumn<bool>("nonBlocking");
    QTest::newRow("blocking pipe") << false;
    // As some runners and event loops hand one down.
    QTest::newRow("non-blocking pipe") << true;
}

void tst_script::floodIntoSlowPipe()
{
    QFETCH(bool, nonBlocking);
    // 64 MiB, which is 67108864 bytes.
    constexpr qint64 kSize = qint64(64) << 20;
    const QByteArray flood = Pattern(kSize);
    // SendAll blocks whenever the buffers are full, so the peer is held back by the reader's pace.
    OwnPeer peer([&flood](Fd &connection) { SendAll(connection.Get(), flood); });

    // Standard output into a pipe of the test's own, read slowly.
    const std::string port = std::to_string(peer.port);
    const char *argv[] = {WIREVANE_EXECUTABLE, "--output", "raw", "--until-close", "127.0.0.1", port.c_str(), nullptr};
    int output = -1;
    // With nonBlocking, the program's standard output is a pipe end set to O_NONBLOCK. The test's
    // own read end stays blocking.
    const pid_t pid = SpawnIntoPipe(argv, &output, nonBlocking);
    QVERIFY(pid > 0);

    // The reader stops at first: everything the peer sends backs up.
    QThread::msleep(1500);
    QByteArray got;
    got.reserve(kSize);
    long long peakKiB = 0;
    char buffer[65536];
    for (int turn = 0;; ++turn) {
        const ssize_t n = ::read(output, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, n);
        // With full 64 KiB reads, every 16th read samples the peak about once per MiB. The 2 ms
        // pause there keeps the reader slower than the peer.
        if (turn % 16 == 0) {
            peakKiB = std::max(peakKiB, PeakKiB(pid));
            QThread::msleep(2);
        }
    }
    ::close(output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(got.size(), kSize);
    QVERIFY2(got == flood, Difference(got, flood).constData());
    // Held back through TCP, not in the process: far below the 64 MiB sent.
    // (A sanitizer's shadow memory and quarantine are no figure of the program's.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    QVERIFY2(peakKiB > 0 && peakKiB < 48 * 1024, qPrintable(QStringLiteral("peak %1 KiB").arg(peakKiB)));
#endif
}

void tst_script::interruptedWhileWaiting_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    // Each expected exit code is 128 plus the signal number: SIGINT 2 gives 130, SIGTERM 15 gives
    // 143, SIGHUP 1 gives 129.
    QTest::newRow("Ctrl+C") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
}

void tst_script::interruptedWhileWaiting()
{
    // What arrived is written out, the hex's line break included.
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    OwnPeer peer([](Fd &connection) {
        SendAll(connection.Get(), QByteArray("abc"));
        char byte;
        (void)::recv(connection.Get(), &byte, 1, 0);  // until the program goes
    });
    QProcess program;
    program.setProcessEnvironment(Environment());
    program.start(QStringLiteral(WIREVANE_EXECUTABLE), {"--until-close", "127.0.0.1", QString::number(peer.port)});
    QVERIFY(program.waitForStarted(5000));
    QByteArray err;
    // Waits up to 100 × 100 ms for the log to show the 3 bytes, so the signal comes only once data
    // is held.
    for (int i = 0; i < 100 && !err.contains("Received 3 bytes"); ++i) {
        program.waitForReadyRead(100);
        err += program.readAllStandardError();
    }
    QVERIFY2(err.contains("Received 3 bytes"), err.constData());
    ::kill(pid_t(program.processId()), signal);
    QVERIFY(program.waitForFinished(5000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    // The hex of "abc" with its newline must be written out even though the run was interrupted.
    QCOMPARE(program.readAllStandardOutput(), QByteArray("616263\n"));
}

void tst_script::untilCloseWhileStandardInputIsOpen()
{
    // A request from a pipe that stays open, a reply, and the peer closes:
    // with --until-close that close ends the run, whatever the pipe does.
    OwnPeer peer([](Fd &connection) {
        char request[6];
        (void)::recv(connection.Get(), request, sizeof request, MSG_WAITALL);
        SendAll(connection.Get(), QByteArray("+PONG\r\n"));
    });
    QProcess program;
    program.setProcessEnvironment(Environment());
    program.start(QStringLiteral(WIREVANE_EXECUTABLE),
                  {"--send-file", "-", "--until-close", "127.0.0.1", QString::number(peer.port)});
    QVERIFY(program.waitForStarted(5000));
    program.write("PING\r\n");
    // The program is given 10 s to end while its standard input is still open; only after that is
    // the channel closed.
    const bool ended = program.waitForFinished(10000);
    program.closeWriteChannel();
    // A run that hung is released by the closed input and reaped here before the verdict.
    if (!ended)
        program.waitForFinished(10000);
    QVERIFY2(ended, "it went on waiting for standard input after the peer closed");
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(program.readAllStandardOutput(), QByteArray("2B504F4E470D0A\n"));
    const QByteArray err = program.readAllStandardError();
    QVERIFY2(err.contains("Sent 6 bytes\n") && err.contains("Received 7 bytes in 1 packet\n") &&
                 err.endsWith("Ended: the server closed the connection; sent 6 bytes, received 7 bytes in 1 packet\n"),
             err.constData());
}

void tst_script::saveOntoAFileItSends_data()
{
    QTest::addColumn<bool>("toOutput");  // `>> file` rather than --save through a link
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("--save, through a link") << false << QByteArray("is also a file to send");
    QTest::newRow("standard output appends to it") << true << QByteArray("exchange.bin: input file is output file\n");
}

void tst_script::saveOntoAFileItSends()
{
    // The reply would go over the request before a byte of it was read, or
    // be read again and sent again without end: refused before anything is
    // touched.
    QFETCH(bool, toOutput);
    QFETCH(QByteArray, err);
    const QString request = m_files.filePath(QStringLiteral("exchange.bin"));
    const QString link = m_files.filePath(QStringLiteral("exchange.link"));
    WriteFile(request, "the request");
    QFile::remove(link);
    // The link and the request are two names for one file, so only resolving the link shows the
    // clash.
    QVERIFY(QFile::link(request, link));
    uint16_t port = 0;
    Fd listener = BindLoopback(0, true, &port);
    QStringList arguments{"--send-file", request, "127.0.0.1", QString::number(port)};
    if (!toOutput)
        arguments << "--save" << link;
    else
        arguments << "--output" << "raw";
    Child child;
    // With toOutput, standard output is opened for appending on the link itself, which is the
    // shell's `>> exchange.link`.
    QVERIFY(child.Start(arguments, Child::kPipe, toOutput ? Child::kAppend : Child::kPipe, Child::kPipe, link));
    const Outcome outcome = child.Finish(10000);
    QFile::remove(link);
    QCOMPARE(outcome.exitCode, 2);
    QVERIFY2(outcome.err.contains(err), outcome.err.constData());
    // The request must be untouched, and the listener must have had no connection.
    QCOMPARE(FileBytes(request), QByteArray("the request"));
    QVERIFY2(AcceptWithin(listener.Get(), 0).Get() < 0, "it connected");
}

void tst_script::closedStandardDescriptors_data()
{
    QTest::addColumn<QStringList>("arguments");  // SENT: a file of 24 MiB, SAVED: where --save writes
    // Bit values: 1 closes standard input, 2 standard output, 4 standard error, so 7 closes all
    // three.
    QTest::addColumn<int>("closed");             // bit n: descriptor n closed
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("input closed, sent from it") << QStringList{"--send-file", "-"} << 1 << 5
                                                << QByteArray("wirevane: standard input: Bad file descriptor\n");
    QTest::newRow("output closed") << QStringList{"--send", "hello"} << 2 << 5
                                   << QByteArray("wirevane: standard output: Bad file descriptor\n");
    QTest::newRow("all three closed, saved") << QStringList{"--send-file", "SENT", "--save", "SAVED", "--wait", "2000"}
                                             << 7 << 0 << QByteArray();
}

void tst_script::closedStandardDescriptors()
{
    // As daemons and some CI runners start children: the program's own
    // descriptors must not take those numbers, and nothing goes out that
    // nobody gave.
    QFETCH(QStringList, arguments);
    QFETCH(int, closed);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);
    // Large enough for the sends to wait for room while log lines are written.
    const QByteArray sent = Pattern(qint64(24) << 20);
    const QString sentPath = m_files.filePath(QStringLiteral("closed-sent.bin"));
    const QString savedPath = m_files.filePath(QStringLiteral("closed-saved.bin"));
    WriteFile(sentPath, sent);
    QFile::remove(savedPath);
    arguments.replaceInStrings(QStringLiteral("SENT"), sentPath);
    arguments.replaceInStrings(QStringLiteral("SAVED"), savedPath);
    QByteArray got;
    // The peer echoes everything back and keeps a copy, so a row can check that nothing was sent.
    OwnPeer peer([&got](Fd &connection) {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(connection.Get(), buffer, sizeof buffer, 0)) > 0;) {
            got.append(buffer, n);
            SendAll(connection.Get(), QByteArray(buffer, n));
        }
    });
    Child child;
    const auto how = [closed](int fd) { return closed & (1 << fd) ? Child::kClosed : Child::kPipe; };
    // Host and port are appended to the row's arguments before the start.
    QVERIFY(child.Start(arguments << "127.0.0.1" << QString::number(peer.port), how(0), how(1), how(2)));
    const Outcome outcome = child.Finish(20000);
    QCOMPARE(outcome.exitCode, exitCode);
    // With standard error closed, the test holds no end for it, so its captured err stays empty
    // and must equal the row's empty expectation.
    QVERIFY2(outcome.err == err, outcome.err.constData());
    // Only the all-closed row gets as far as a connection; the other rows must have sent the peer
    // nothing.
    if (closed == 7)
        QVERIFY2(FileBytes(savedPath) == sent, Difference(FileBytes(savedPath), sent).constData());
    else
        QCOMPARE(got, QByteArray());
}

void tst_script::endWhileASendWaits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("readerGoes");   // standard output's reader goes away after the reply
    QTest::addColumn<bool>("peerCloses");   // the peer closes after its reply, still not reading
    QTest::addColumn<int>("exitCode");
    QTest::newRow("--expect met") << QStringList{"--expect", "4F4B", "--timeout", "60000"} << false << false << 0;
    QTest::newRow("reader gone") << QStringList{} << true << false << 5;
    QTest::newRow("closed under --until-close") << QStringList{"--until-close"} << false << true << 0;
}

void tst_script::endWhileASendWaits()
{
    // An endless send to a peer that answers early and then reads no more:
    // the send waits for room that never comes, and each end still ends the
    // run at once, with its own exit code.
    QFETCH(QStringList, arguments);
    QFETCH(bool, readerGoes);
    QFETCH(bool, peerCloses);
    QFETCH(int, exitCode);
    std::atomic<bool> released{false};
    OwnPeer peer([&](Fd &connection) {
        char buffer[1000];
        (void)::recv(connection.Get(), buffer, sizeof buffer, MSG_WAITALL);
        // The answer comes once the program's send waits for room.
        QThread::msleep(500);
        SendAll(connection.Get(), QByteArray("OK"));
        if (peerCloses)
            ::shutdown(connection.Get(), SHUT_WR);
        // The peer keeps the connection for at most 1000 × 20 ms, 20 s; `released` lets it go as
        // soon as the run is over.
        for (int i = 0; i < 1000 && !released; ++i) {
            // Something to write while the reader is gone.
            if (readerGoes)
                SendAll(connection.Get(), QByteArray("."));
            QThread::msleep(20);
        }
    });
    Child child;
    QVERIFY(child.Start(arguments << "--send-file" << "/dev/zero" << "127.0.0.1" << QString::number(peer.port),
                        Child::kPipe, Child::kPipe, Child::kPipe));
    if (readerGoes) {
        QByteArray seen;
        char buffer[64];
        // The reader reads only until it sees the hex of "OK", then drops its end. The peer's "."
        // bytes give the program more to write into the closed pipe, so it meets a broken pipe.
        while (!seen.contains("4F4B")) {
            const ssize_t n = ::read(child.out.Get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen.append(buffer, n);
        }
        child.out.Reset();
    }
    const Outcome outcome = child.Finish(10000);
    // Set after Finish, so the peer's loop stops and the OwnPeer destructor's join returns
    // quickly.
    released = true;
    QCOMPARE(outcome.exitCode, exitCode);
    if (readerGoes)
        QVERIFY2(outcome.err.contains("wirevane: standard output: Broken pipe\n"), outcome.err.constData());
    else
        QCOMPARE(outcome.out, QByteArray("4F4B\n"));
}

void tst_script::halfClosedPeerGetsEverySend()
{
    // A peer that shuts down its sending side still reads: the rest of the
    // rounds go out, and the run ends as asked.
    QByteArray got;
    Outcome outcome;
    {
        OwnPeer peer([&got](Fd &connection) {
            char buffer[64];
            // The first round's 5 bytes; only after them does the peer shut its sending side.
            ssize_t n = ::recv(connection.Get(), buffer, 5, MSG_WAITALL);
            got.append(buffer, std::max<ssize_t>(n, 0));
            ::shutdown(connection.Get(), SHUT_WR);
            while ((n = ::recv(connection.Get(), buffer, sizeof buffer, 0)) > 0)
                got.append(buffer, n);
        });
        // Run finishes inside the braces, and the peer is joined when they close, so `got` holds
        // everything the peer read.
        outcome = Run({"--send", "round", "--every", "300", "--count", "3", "127.0.0.1", QString::number(peer.port)});
    }
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.err.count("Sent 5 bytes\n"), 3);
    // All three rounds of 5 bytes reached the peer after its half-close.
    QCOMPARE(got, QByteArray("roundroundround"));
}

void tst_script::saveKeepsTheOldFileUntilConnected()
{
    // As `curl -o`: a run that never connects leaves the old file; one that
    // does replaces it whole, with its mode, and leaves nothing beside it.
    QTemporaryDir folder;
    const QString saved = folder.filePath(QStringLiteral("reply.bin"));
    WriteFile(saved, "the old reply");
    // Mode 0640 before the run, which the replacement file must carry.
    QCOMPARE(::chmod(QFile::encodeName(saved).constData(), 0640), 0);
    const Outcome refused = Run({"--save", saved, "--send", "x", "127.0.0.1", QString::number(FreePort())});
    // A refused connection exits with 3 and must not touch the old file.
    QCOMPARE(refused.exitCode, 3);
    QCOMPARE(FileBytes(saved), QByteArray("the old reply"));

    const Outcome echoed = Run({"--save", saved, "--send", "new", "127.0.0.1", QString::number(m_echo.port)});
    QCOMPARE(echoed.exitCode, 0);
    QCOMPARE(FileBytes(saved), QByteArray("new"));
    // 0640 means owner read and write and group read. ReadUser and WriteUser report the same
    // rights for the test's own user, who owns the file.
    QCOMPARE(QFile::permissions(saved), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadUser |
                                            QFile::WriteUser);
    // Hidden is included so that a leftover temporary dot-file beside reply.bin would fail the
    // check.
    QCOMPARE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList{"reply.bin"});

    // A link whose file does not exist yet: that file is made, as the
    // shell's `>` makes it, and the link stays a link.
    const QString link = folder.filePath(QStringLiteral("latest.bin"));
    // The relative target "made.bin" resolves beside the link, inside the folder.
    QVERIFY(QFile::link(QStringLiteral("made.bin"), link));
    const Outcome dangling = Run({"--save", link, "--send", "new", "127.0.0.1", QString::number(m_echo.port)});
    QCOMPARE(dangling.exitCode, 0);
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(FileBytes(folder.filePath(QStringLiteral("made.bin"))), QByteArray("new"));
    QFile::remove(link);
    QFile::remove(folder.filePath(QStringLiteral("made.bin")));

    // A device is written in place, never replaced.
    const Outcome toNull = Run({"--save", "/dev/null", "--send", "x", "127.0.0.1", QString::number(m_echo.port)});
    QCOMPARE(toNull.exitCode, 0);
    // /dev/null must still be writable after serving as the save target.
    QVERIFY(QFileInfo(QStringLiteral("/dev/null")).isWritable());
}

void tst_script::saveKeepsWhatTheFileIs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("an ACL") << QStringLiteral("acl");
    QTest::newRow("no ACL, in a folder that gives new files one") << QStringLiteral("no acl");
    QTest::newRow("a second name") << QStringLiteral("hard link");
    QTest::newRow("a link to a file not made yet") << QStringLiteral("dangling link");
}

void tst_script::saveKeepsWhatTheFileIs()
{
    // As the window's save: what the file is besides its bytes stays, and
    // no user gets to read it who could not before.
    QFETCH(QString, kind);
    QTemporaryDir folder;
    const QString saved = folder.filePath(QStringLiteral("reply.bin"));
    const QString other = folder.filePath(QStringLiteral("other.bin"));
    // True only when setfacl ran and exited with 0; a file system without ACL support fails the
    // check.
    const auto setfacl = [](const QStringList &arguments) {
        QProcess process;
        process.start(QStringLiteral("setfacl"), arguments);
        return process.waitForFinished() && process.exitCode() == 0;
    };
    const auto acl = [&saved] {
        char value[4096];
        const ssize_t n = ::getxattr(QFile::encodeName(saved).constData(), "system.posix_acl_access", value, sizeof value);
        return n < 0 ? QByteArray("<none>") : QByteArray(value, n);
    };
    // A default ACL on the folder would give any newly created file an ACL, so the saved file must
    // still show none afterwards.
    if (kind == "no acl" && !setfacl({"-d", "-m", "u:nobody:rw", folder.path()}))
        QSKIP("the file system takes no ACL here");
    if (kind == "dangling link") {
        // reply.bin becomes a link to other.bin, which does not exist yet.
        QVERIFY(QFile::link(other, saved));
    } else {
        WriteFile(saved, "the old reply");
        if (kind == "no acl")
            QVERIFY(setfacl({"-b", saved}));
        if (kind == "acl" && !setfacl({"-m", "u:nobody:r", saved}))
            QSKIP("the file system takes no ACL here");
        if (kind == "hard link")
            QCOMPARE(::link(QFile::encodeName(saved).constData(), QFile::encodeName(other).constData()), 0);
    }
    const QByteArray aclBefore = acl();
    const Outcome outcome = Run({"--save", saved, "--send", "new", "127.0.0.1", QString::number(m_echo.port)});
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(FileBytes(saved), QByteArray("new"));
    QCOMPARE(acl(), aclBefore);
    QStringList entries{"reply.bin"};
    // For both link rows, other.bin holds the new bytes. reply.bin must still be a symbolic link
    // only in the dangling row.
    if (kind.endsWith("link")) {
        QCOMPARE(FileBytes(other), QByteArray("new"));
        QCOMPARE(QFileInfo(saved).isSymLink(), kind == "dangling link");
        entries.prepend("other.bin");
    }
    // Sorted by name, so "other.bin" comes before "reply.bin". Hidden and System widen the listing
    // so that any leftover of any kind shows.
    QCOMPARE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System,
                                           QDir::Name),
             entries);
}

void tst_script::saveThatCannotBeWrittenKeepsTheOldFile_data()
{
    QTest::addColumn<bool>("secondName");  // written in place, its old bytes kept aside
    QTest::newRow("replaced by a new file") << false;
    QTest::newRow("written in place") << true;
}

void tst_script::saveThatCannotBeWrittenKeepsTheOldFile()
{
    // A disk that fills up half-way (here a file size limit: EFBIG) cuts the
    // reply short: the old file stays, not the part that was written.
    QFETCH(bool, secondName);
    QTemporaryDir folder;
    const QString saved = folder.filePath(QStringLiteral("reply.bin"));
    const QString other = folder.filePath(QStringLiteral("other.bin"));
    const QString request = folder.filePath(QStringLiteral("request.bin"));
    WriteFile(saved, "the old reply");
    // 64 KiB of request, which is well above the 4096-byte limit set below, so the echoed reply
    // cannot fit.
    WriteFile(request, QByteArray(64 << 10, 'r'));
    if (secondName)
        QCOMPARE(::link(QFile::encodeName(saved).constData(), QFile::encodeName(other).constData()), 0);
    Outcome outcome;
    {
        rlimit before{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // writer. The ignored disposition and the limit both pass to the program started inside
        // this block.
        const auto ignored = ::signal(SIGXFSZ, SIG_IGN);
        // Soft limit of 4096 bytes; the hard limit stays as it was, so the guard can restore the
        // old soft one.
        const rlimit limit{4096, before.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        // Restores the limit and the signal as the block ends, so the checks below and later tests
        // can write freely.
        const auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &before);
            ::signal(SIGXFSZ, ignored);
        });
        outcome = Run({"--send-file", request, "--save", saved, "--wait", "2000", "127.0.0.1",
                       QString::number(m_echo.port)});
    }
    QCOMPARE(outcome.exitCode, 5);
    // The error must be reported once, not once per failed write.
    QCOMPARE(outcome.err.count("reply.bin: File too large"), 1);
    QCOMPARE(FileBytes(saved), QByteArray("the old reply"));
    QStringList entries{"reply.bin", "request.bin"};
    if (secondName) {
        // With a second name, the save writes in place, and that name must still show the old
        // bytes too.
        QCOMPARE(FileBytes(other), QByteArray("the old reply"));
        entries.prepend("other.bin");
    }
    QCOMPARE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System,
                                           QDir::Name),
             entries);
}

void tst_script::logAndDataInOrderOnOneDescriptor()
{
    // `2>&1`: each line comes where it happened, before the data it tells of.
    Child child;
    QVERIFY(child.Start({"--verbose", "--send", "hello", "127.0.0.1", QString::number(m_echo.port)}, Child::kPipe,
                        Child::kPipe, Child::kAsOutput));
    const Outcome outcome = child.Finish();
    QCOMPARE(outcome.exitCode, 0);
    // The exact order: each log line comes before the data it tells of, all in one stream.
    QCOMPARE(outcome.out, QStringLiteral("Connected to 127.0.0.1 port %1 (IPv4)\nSent 5 bytes\nReceived 5 bytes\n"
                                         "68656C6C6F\nEnded: nothing arrived for 1000 ms; sent 5 bytes, received 5 "
                                         "bytes in 1 packet\n")
                              .arg(m_echo.port)
                              .toLatin1());
}

void tst_script::stoppedReader_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("the time-out") << "timeout";
    QTest::newRow("SIGINT") << "interrupt";
}

void tst_script::stoppedReader()
{
    // More hex than the pipe holds, and a reader that never reads: the
    // time-out or Ctrl+C still ends the run, whatever write it meets.
    QFETCH(QString, end);
    OwnPeer peer([](Fd &connection) {
        // 40000 bytes become 80000 hex digits, more than a default 64 KiB pipe holds, so the
        // program blocks on a write that nobody reads.
        SendAll(connection.Get(), QByteArray(40000, 'x'));
        char byte;
        (void)::recv(connection.Get(), &byte, 1, 0);  // until the program goes
    });
    const std::string port = std::to_string(peer.port);
    const char *timeout[] = {WIREVANE_EXECUTABLE, "--until-close", "--timeout", "1000", "127.0.0.1", port.c_str(), nullptr};
    const char *interrupt[] = {WIREVANE_EXECUTABLE, "--until-close", "127.0.0.1", port.c_str(), nullptr};
    int output = -1;
    const pid_t pid = SpawnIntoPipe(end == "timeout" ? timeout : interrupt, &output);
    QVERIFY(pid > 0);
    int status = 0;
    pid_t ended = 0;
    // Up to 200 × 50 ms, 10 s. In the interrupt row, SIGINT goes out on the 21st turn, after about
    // 1 s.
    for (int i = 0; i < 200 && ended == 0; ++i) {
        QThread::msleep(50);
        if (end == "interrupt" && i == 20)
            ::kill(pid, SIGINT);
        ended = ::waitpid(pid, &status, WNOHANG);
    }
    // A run still going after 10 s is killed and reaped, so it does not outlive the test.
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(output);
    QVERIFY2(ended == pid, "the run did not end");
    QVERIFY(WIFEXITED(status));
    // The time-out row expects exit 5 and the interrupt row exits 130, which is 128 + SIGINT.
    QCOMPARE(WEXITSTATUS(status), end == "timeout" ? 5 : 130);
}

void tst_script::timeoutWhileAFifoOpens_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("send-file, no writer") << QStringLiteral("--send-file");
    QTest::newRow("save, no reader") << QStringLiteral("--save");
}

void tst_script::timeoutWhileAFifoOpens()
{
    QFETCH(QString, option);
    // A FIFO nobody opens from the other end waits in open(): the run's
    // bound holds there too, and nothing connects.
    const QString fifo = m_files.filePath(QStringLiteral("nobody.fifo"));
    QFile::remove(fifo);
    // No process opens the other end, so the program's open() of this FIFO, for reading or for
    // writing, blocks.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    uint16_t port = 0;
    Fd listener = BindLoopback(0, true, &port);
    // The 10 s wait for Run is far above the program's 300 ms bound, so only the program's own
    // time-out can end it in time.
    const Outcome outcome = Run({option, fifo, "--timeout", "300", "127.0.0.1", QString::number(port)}, QByteArray(), 10000);
    QFile::remove(fifo);
    QCOMPARE(outcome.exitCode, 5);
    QVERIFY2(outcome.err.contains("nobody.fifo: not opened before the time-out"), outcome.err.constData());
    QVERIFY2(AcceptWithin(listener.Get(), 0).Get() < 0, "it connected");
}

void tst_script::halfCloseGetsTheAnswerAtEndOfInput()
{
    // wc answers once its input has ended, as many request/response tools do.
    Server counting;
    QVERIFY(counting.Start(Required("socat"),
                           {QStringLiteral("TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr,fork"), QStringLiteral("EXEC:wc -c")}));
    const Outcome outcome = Run({"--send", "hello", "--half-close", "--until-close", "--timeout", "20000", "--output",
                                 "raw", "127.0.0.1", QString::number(counting.port)});
    QCOMPARE(outcome.exitCode, 0);
    // 5 bytes of "hello" counted, followed by wc's newline.
    QCOMPARE(outcome.out, QByteArray("5\n"));
    QVERIFY2(outcome.err.contains("Sent the end of the data (FIN)\n"), outcome.err.constData());
}

void tst_script::saveAndOutputTogether()
{
    // The file gets the raw bytes, standard output the form asked for.
    const QString saved = m_files.filePath(QStringLiteral("both.bin"));
    const Outcome outcome =
        Run({"--send", "hi", "--save", saved, "--output", "hex", "127.0.0.1", QString::number(m_echo.port)});
    QCOMPARE(outcome.exitCode, 0);
    // Standard output shows the hex form while the file gets the raw bytes.
    QCOMPARE(outcome.out, QByteArray("6869\n"));
    QCOMPARE(FileBytes(saved), QByteArray("hi"));
}

void tst_script::floodLogsABurstLine()
{
    // A chunk every few milliseconds for a second and a half: a line per
    // tenth of a second at most, not one per chunk, and every byte counted.
    OwnPeer peer([](Fd &connection) {
        // 300 chunks of 1000 bytes, each followed by 5 ms, so the flood lasts at least 1.5 s.
        for (int i = 0; i < 300; ++i) {
            SendAll(connection.Get(), QByteArray(1000, 'x'));
            QThread::msleep(5);
        }
    });
    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = Run({"--until-close", "--output", "raw", "127.0.0.1", QString::number(peer.port)});
    const qint64 elapsedMs = clock.elapsed();
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.out.size(), 300000);
    // The leading newline leaves out any Received text that is not at the start of a line.
    const qsizetype lines = outcome.err.count("\nReceived ");
    // At most one line per 100 ms of the run plus one. For example, a 2000 ms run allows at most
    // 21 lines. At least 2 shows that the bursts were not all merged into one.
    QVERIFY2(lines >= 2 && lines <= elapsedMs / 100 + 1, outcome.err.constData());
    QVERIFY2(outcome.err.contains("received 300000 bytes in "), outcome.err.constData());
}

void tst_script::sendFileFromWhereItStands()
{
    // A regular file goes out as the kernel moves it, from the file's own
    // position: each round from its start, and standard input from where the
    // shell left it.
    const QByteArray file = Pattern(3000000);
    const QString path = m_files.filePath(QStringLiteral("position.bin"));
    WriteFile(path, file);
    // Builds a peer action that appends everything received to the given buffer until the program
    // closes.
    const auto collect = [](QByteArray &got) {
        return [&got](Fd &connection) {
            char buffer[65536];
            for (ssize_t n; (n = ::recv(connection.Get(), buffer, sizeof buffer, 0)) > 0;)
                got.append(buffer, n);
        };
    };
    QByteArray rounds;
    Outcome outcome;
    {
        OwnPeer peer(collect(rounds));
        // Three rounds 50 ms apart, each sending the whole 3,000,000-byte file.
        outcome = Run({"--send-file", path, "--every", "50", "--count", "3", "--wait", "300", "127.0.0.1",
                       QString::number(peer.port)});
    }
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.err.count("Sent 3000000 bytes\n"), 3);
    // Each round starts from the file's beginning, so the peer gets the file three times over.
    QVERIFY2(rounds == file + file + file, Difference(rounds, file + file + file).constData());

    QByteArray rest;
    int status = -1;
    {
        OwnPeer peer(collect(rest));
        const std::string port = std::to_string(peer.port);
        Fd input(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        // The descriptor's offset is set to 1000 before the spawn. The dup shares this open file,
        // so the program starts reading where the offset stands.
        QVERIFY(input.Get() >= 0 && ::lseek(input.Get(), 1000, SEEK_SET) == 1000);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The dup2 result has no close-on-exec flag, so the program keeps it as standard input
        // while `input` itself closes at exec.
        posix_spawn_file_actions_adddup2(&actions, input.Get(), 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char *argv[] = {WIREVANE_EXECUTABLE, "--send-file", "-", "--wait", "300", "127.0.0.1", port.c_str(),
                              nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        QCOMPARE(spawned, 0);
        ::waitpid(pid, &status, 0);
    }
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY2(rest == file.mid(1000), Difference(rest, file.mid(1000)).constData());
}

void tst_script::sendFileWhileItWaits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("--expect met") << QStringList{"--expect", "4F4B", "--timeout", "60000"} << 0 << QByteArray("4F4B\n")
                                  << QByteArray("Ended: the expected bytes came; sent ");
    QTest::newRow("the time-out") << QStringList{"--timeout", "1500"} << 4 << QByteArray("4F4B\n")
                                  << QByteArray("wirevane: time-out (1500 ms) while sending to 127.0.0.1 port ");
}

void tst_script::sendFileWhileItWaits()
{
    // A regular file larger than any socket buffer, to a peer that answers
    // early and then reads no more: the send waits for room, the reply is
    // still read and written out, and the end comes at once.
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    const QString path = m_files.filePath(QStringLiteral("large.bin"));
    QFile large(path);
    // resize to 1 GiB makes a sparse file, far larger than any socket buffer.
    QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(qint64(1) << 30));  // sparse: no disk taken
    large.close();
    std::atomic<bool> released{false};
    OwnPeer peer([&](Fd &connection) {
        char buffer[1000];
        (void)::recv(connection.Get(), buffer, sizeof buffer, MSG_WAITALL);
        // The peer replies only once the program's send has had time to fill the buffers.
        QThread::msleep(500);
        SendAll(connection.Get(), QByteArray("OK"));
        for (int i = 0; i < 1000 && !released; ++i)
            QThread::msleep(20);
    });
    const Outcome outcome = Run(arguments << "--send-file" << path << "127.0.0.1" << QString::number(peer.port));
    // Releases the peer's hold as soon as the run is over, so the join does not wait the full 20
    // s.
    released = true;
    QFile::remove(path);
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(outcome.out, out);
    QVERIFY2(outcome.err.contains(err), outcome.err.constData());
}

void tst_script::endDuringAFloodWritesWhatArrived_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The signal goes out once 4 MiB have been read from standard output.
    QTest::addColumn<int>("signal");  // sent once a few MiB have been read; 0: none
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("ended");
    QTest::newRow("SIGTERM") << QStringList{} << int(SIGTERM) << 143 << QByteArray("Ended: interrupted by SIGTERM;");
    QTest::newRow("Ctrl+C") << QStringList{} << int(SIGINT) << 130 << QByteArray("Ended: interrupted by SIGINT;");
    QTest::newRow("the time-out") << QStringList{"--timeout", "1500"} << 0 << 0
                                  << QByteArray("Ended: the time-out of 1500 ms came;");
}

void tst_script::endDuringAFloodWritesWhatArrived()
{
    // A flood into a reader that is slow but reads: whatever ends the run,
    // every byte it says it received reaches standard output, in order.
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, ended);
    const QByteArray flood = Pattern(qint64(64) << 20);
    OwnPeer peer([&flood](Fd &connection) { SendAll(connection.Get(), flood); });
    Child child;
    QVERIFY(child.Start(arguments << "--output" << "raw" << "--until-close" << "127.0.0.1" << QString::number(peer.port),
                        Child::kPipe, Child::kPipe, Child::kPipe));
    QByteArray got;
    char buffer[65536];
    // A row without a signal starts as already signalled, so only its time-out ends the run.
    for (bool signalled = signal == 0;;) {
        if (!signalled && got.size() >= (qint64(4) << 20)) {
            ::kill(child.pid, signal);
            signalled = true;
        }
        const ssize_t n = ::read(child.out.Get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, n);
        // 5 ms after every read keeps the reader slower than the flood, so data is still held back
        // when the run ends.
        QThread::msleep(5);
    }
    // Standard output has ended here; Finish then collects standard error and the exit code.
    child.out.Reset();
    const Outcome outcome = child.Finish(20000);
    QCOMPARE(outcome.exitCode, exitCode);
    QVERIFY2(outcome.err.contains(ended), outcome.err.constData());
    const QRegularExpressionMatch total =
        QRegularExpression(QStringLiteral("Ended: .*; sent 0 bytes, received (\\d+) bytes")).match(QString::fromLatin1(outcome.err));
    QVERIFY2(total.hasMatch(), outcome.err.constData());
    // The byte count in the Ended line must equal what reached standard output, and must be less
    // than the full flood, so the run ended mid-flood.
    QCOMPARE(got.size(), total.captured(1).toLongLong());
    QVERIFY(got.size() < flood.size());
    // What arrived must be an exact prefix of the flood, with no gap and nothing out of order.
    QVERIFY2(got == flood.left(got.size()), Difference(got, flood.left(got.size())).constData());
}

namespace {
// What the peer in floodIntoAFile does once the whole flood is sent: closes at once, resets after
// 300 ms, or keeps the connection 2500 ms without sending.
enum PeerThen { kClose, kReset, kSilence };
}

void tst_script::floodIntoAFile_data()
{
    // A flood written as it came goes from the socket to a file or /dev/null
    // by the kernel's own moves, or by reads where it will not move them.
    QTest::addColumn<bool>("save");          // --save FILE, else > FILE
    QTest::addColumn<QString>("file");       // in the test's folder, or an absolute path
    QTest::addColumn<QByteArray>("before");  // the file's bytes before; with > FILE: >> FILE
    QTest::addColumn<int>("then");           // after the flood the peer: closes, resets, or says nothing more
    QTest::addColumn<bool>("smallDisk");     // the file is on a file system of 1 MiB
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");  // the start of a line of standard error, FILE for the file's path
    // Named ints so the rows can pass the enum values through QTest's int column.
    const int close = kClose, reset = kReset, silence = kSilence;
    QTest::newRow("> file") << false << "out" << QByteArray() << close << false << 0 << QString();
    QTest::newRow(">> file") << false << "out" << QByteArray("old\n") << close << false << 0 << QString();
    QTest::newRow("--save") << true << "saved" << QByteArray("old") << close << false << 0 << QString();
    QTest::newRow("> /dev/null") << false << "/dev/null" << QByteArray() << close << false << 0 << QString();
    // The flood's last bytes are fewer than a flood's reads wait for.
    QTest::newRow("> file, then silence") << false << "out" << QByteArray() << silence << false << 0 << QString();
    QTest::newRow("> /dev/null, then silence") << false << "/dev/null" << QByteArray() << silence << false << 0
                                               << QString();
    QTest::newRow("reset after the flood")
        << false << "out" << QByteArray() << reset << false << 4 << QString("wirevane: connection reset by");
    // A 1 MiB file system holds far less than the 24 MiB flood, so the write fails partway
    // through.
    QTest::newRow("> file, disk full") << false << "out" << QByteArray() << close << true << 5
                                       << QString("wirevane: standard output: No space left on device");
    QTest::newRow("--save, disk full") << true << "saved" << QByteArray() << close << true << 5
                                       << QString("wirevane: FILE: No space left on device");
}

void tst_script::floodIntoAFile()
{
    QFETCH(bool, save);
    QFETCH(QString, file);
    QFETCH(QByteArray, before);
    QFETCH(int, then);
    QFETCH(bool, smallDisk);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    // A fresh folder inside m_files per row, so a small file system can be mounted on it alone.
    QTemporaryDir folder(m_files.path() + QStringLiteral("/flood-XXXXXX"));
    QVERIFY(folder.isValid());
    if (smallDisk) {
        if (!MountsRefused().isEmpty())
            QSKIP(qPrintable(MountsRefused()));
        // SmallFileSystem returns an empty string on success and otherwise its reason, which the
        // QVERIFY2 prints.
        const QString mounted = SmallFileSystem(folder.path(), 1 << 20);
        QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
    }
    // The small file system is unmounted as the test leaves, on failure as well.
    const auto cleanUp = qScopeGuard([&] {
        if (smallDisk)
            Unmount(folder.path());
    });
    const QString path = file.startsWith('/') ? file : folder.filePath(file);
    if (!before.isEmpty())
        WriteFile(path, before);
    // 24 MiB plus 4321 bytes, so the flood's tail is smaller than the program's large reads.
    const QByteArray flood = Pattern((qint64(24) << 20) + 4321);
    OwnPeer peer([&flood, then](Fd &connection) {
        SendAll(connection.Get(), flood);
        // Silence lasts 2500 ms, well past the 700 ms wait. A reset comes after 300 ms, once the
        // flood is out.
        if (then != kClose)
            QThread::msleep(then == kReset ? 300 : 2500);
        if (then == kReset)
            CloseWithReset(connection);
    });
    QStringList arguments = then == kSilence ? QStringList{"--wait", "700"} : QStringList{"--until-close"};
    arguments << (save ? QStringList{"--save", path} : QStringList{"--output", "raw"}) << "127.0.0.1"
              << QString::number(peer.port);
    Child child;
    // With --save, standard output is just a pipe. Otherwise it is the file, emptied when there is
    // no `before` and appended to when there is.
    const Child::Std out = save ? Child::kPipe : before.isEmpty() ? Child::kTruncate : Child::kAppend;
    QVERIFY(child.Start(arguments, Child::kPipe, out, Child::kPipe, path));
    const Outcome outcome = child.Finish(30000);
    QCOMPARE(outcome.exitCode, exitCode);
    // A newline is put in front of both texts so the expected message must start a line of
    // standard error; FILE becomes the file's path.
    if (!error.isEmpty())
        QVERIFY2(('\n' + outcome.err).contains('\n' + error.replace(QStringLiteral("FILE"), path).toUtf8()),
                 outcome.err.constData());
    // When the disk fills, only the exit code and the message are checked.
    if (smallDisk)
        return;
    const QRegularExpressionMatch total =
        QRegularExpression(QStringLiteral("received (\\d+) bytes")).match(QString::fromLatin1(outcome.err));
    QVERIFY2(total.hasMatch(), outcome.err.constData());
    // Unless the peer reset, every byte of the flood must be counted.
    if (then != kReset)
        QCOMPARE(total.captured(1).toLongLong(), flood.size());
    if (path == QStringLiteral("/dev/null"))
        return;
    const QByteArray got = FileBytes(path);
    // An append keeps the old bytes in front of the flood; --save replaces the file, so nothing
    // old is kept.
    const QByteArray kept = save ? QByteArray() : before;
    // The bytes added to the file must equal the count in standard error.
    QCOMPARE(got.size() - kept.size(), total.captured(1).toLongLong());
    QVERIFY(got.startsWith(kept));
    QVERIFY2(got.mid(kept.size()) == flood.left(got.size() - kept.size()),
             Difference(got.mid(kept.size()), flood).constData());
}

int main(int argc, char *argv[])
{
    // Before any thread starts: a mount namespace is this process's alone then.
    OwnMounts();
    QCoreApplication app(argc, argv);
    tst_script test;
    // Runs every test slot of tst_script in order and returns the number of failed tests as the
    // exit code.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_script.moc"
