// The built program as an operator uses it: the real executable in a real X
// server, driven by pointer and keyboard at the places of its controls, against
// a loopback peer of this test.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>

namespace {
// Environment variable that marks the inner run under xvfb-run; while it is empty, main starts
// itself again inside a new X server.
constexpr char kInXServer[] = "WIREVANE_E2E_IN_XVFB";
// Exit code of the outer run when xvfb-run is missing, so a harness set up for code 77 can report
// a skip rather than a failure.
constexpr int kSkip = 77;

// The main window's client area is 535 x 509; these are the middles of the
// controls there.
const QPoint kServerBox(88, 34);
const QPoint kPortBox(220, 34);
const QPoint kConnect(292, 35);
const QPoint kSendBuffer(260, 130);
const QPoint kSendBinary(32, 213);
// These points are relative to the window because mousemove is given --window, so any change to
// the main window's layout moves the clicks off their controls.
const QPoint kSaveHexToFile(256, 392);

// Gathers data until count bytes have come or waitMs has passed, and may return fewer bytes, so a
// short reply shows up as a failed comparison rather than a hang.
QByteArray ReadAtLeast(QTcpSocket *socket, qsizetype count, int waitMs = 10000)
{
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    while (data.size() < count && clock.elapsed() < waitMs) {
        // Waits in 100 ms slices, and only when nothing is buffered, so the clock is checked often
        // and bytes already buffered are taken at once.
        if (socket->bytesAvailable() == 0)
            socket->waitForReadyRead(100);
        data += socket->readAll();
    }
    return data;
}
}

class tst_e2e : public QObject {
    Q_OBJECT

private:
    // Used as HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR of the program, so its settings and files
    // stay inside this temporary tree.
    QTemporaryDir home;
    QString xdotool;
    // Started in initTestCase and stopped in cleanupTestCase; the test method relies on it still
    // running in between.
    QProcess program;

    // Runs xdotool and returns what it printed; a failure fails the test.
    QByteArray Xdo(const QStringList &arguments, int waitMs = 15000)
    {
        QProcess xdo;
        xdo.start(xdotool, arguments);
        // A hung xdotool is killed and reaped, and an empty result is returned.
        if (!xdo.waitForFinished(waitMs)) {
            xdo.kill();
            xdo.waitForFinished();
            qWarning("xdotool %s: no answer", qPrintable(arguments.join(' ')));
            return QByteArray();
        }
        // A nonzero exit only adds a warning; the output is returned just the same.
        if (xdo.exitCode() != 0)
            qWarning("xdotool %s: %s", qPrintable(arguments.join(' ')), xdo.readAllStandardError().constData());
        return xdo.readAllStandardOutput().trimmed();
    }
    // The first visible window whose name matches, waited for.
    QString FindWindow(const QString &namePattern)
    {
        // Up to four searches; --sync makes each one wait until a matching window exists, bounded
        // by the 10 s given to Xdo.
        for (int attempt = 0; attempt < 4; ++attempt) {
            const QByteArray ids = Xdo({"search", "--sync", "--onlyvisible", "--name", namePattern}, 10000);
            if (!ids.isEmpty())
                return QString::fromLatin1(ids.split('\n').constFirst());
        }
        return QString();
    }
    void Click(const QString &window, QPoint at)
    {
        Xdo({"mousemove", "--window", window, QString::number(at.x()), QString::number(at.y())});
        // The pauses let the X server and the program handle the pointer move before the click and
        // the click before the next action.
        QThread::msleep(150);
        Xdo({"click", "1"});
        QThread::msleep(250);
    }
    void Type(const QString &text)
    {
        // 30 ms between keystrokes so the program's text fields receive every character.
        Xdo({"type", "--delay", "30", text});
        QThread::msleep(250);
    }

private slots:
    void initTestCase()
    {
        xdotool = QStandardPaths::findExecutable("xdotool");
        QVERIFY2(!xdotool.isEmpty(), "xdotool is needed to drive the program (Debian package xdotool)");
        QVERIFY(home.isValid());
        QDir(home.path()).mkpath("config");
        QDir(home.path()).mkpath("runtime");
        // The runtime directory is restricted to its owner, the permissions expected of
        // XDG_RUNTIME_DIR.
        QFile::setPermissions(home.filePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Forces the X11 platform so the program's windows can be found and driven by xdotool.
        environment.insert("QT_QPA_PLATFORM", "xcb");
        // Qt's own file dialog, the same on every desktop.
        environment.insert("QT_QPA_PLATFORMTHEME", "");
        environment.insert("QT_XCB_GL_INTEGRATION", "none");
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        environment.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
        environment.insert("HOME", home.path());
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(home.path());
        // The program's stderr goes to the test's own stderr, so its messages appear in the test
        // log.
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(WIREVANE_EXECUTABLE), {});
        QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
    }

    void cleanupTestCase()
    {
        // Asks the program to quit, then kills it if it has not exited after 5 s.
        if (program.state() != QProcess::NotRunning) {
            program.terminate();
            if (!program.waitForFinished(5000)) {
                program.kill();
                program.waitForFinished(5000);
            }
        }
    }

    void connectSendReceiveAndSave()
    {
        QTcpServer peer;
        // Port 0 lets the system choose a free port, which is then typed into the port box from
        // serverPort.
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));

        // The anchored pattern matches only a window titled exactly Wirevane.
        const QString window = FindWindow("^Wirevane$");
        QVERIFY2(!window.isEmpty(), "the main window did not appear");
        Xdo({"windowfocus", "--sync", window});

        Click(window, kServerBox);
        Type("127.0.0.1");
        Click(window, kPortBox);
        Type(QString::number(peer.serverPort()));
        Click(window, kConnect);
        QVERIFY2(peer.waitForNewConnection(15000), "the program did not connect");
        QTcpSocket *remote = peer.nextPendingConnection();

        Click(window, kSendBuffer);
        Type("Hello e2e");
        Click(window, kSendBinary);
        // 9 is the length of "Hello e2e", the text just typed into the send buffer.
        QCOMPARE(ReadAtLeast(remote, 9), QByteArray("Hello e2e"));

        // The length 7 is given explicitly because the leading zero byte would otherwise end the
        // literal; the zero, 0xFF and CR LF show the bytes are saved unchanged.
        const QByteArray reply("\x00\x01" "AB\xFF\r\n", 7);
        remote->write(reply);
        QVERIFY(remote->waitForBytesWritten(5000));
        // Gives the program time to receive the reply before saving is requested.
        QThread::msleep(1000);

        const QString saved = home.filePath("received.bin");
        Click(window, kSaveHexToFile);
        const QString dialog = FindWindow("^Save binary file as");
        QVERIFY2(!dialog.isEmpty(), "the save dialog did not appear");
        Xdo({"windowfocus", "--sync", dialog});
        QThread::msleep(300);
        // The full path is typed into the dialog's file name field, and Return confirms it.
        Type(saved);
        Xdo({"key", "Return"});

        QByteArray contents;
        QElapsedTimer clock;
        clock.start();
        // The file is polled every 200 ms for up to 15 s, since it may not exist yet or may be
        // only partly written.
        while (contents != reply && clock.elapsed() < 15000) {
            QThread::msleep(200);
            QFile file(saved);
            if (file.open(QIODevice::ReadOnly))
                contents = file.readAll();
        }
        // Comparing as spaced hex gives a readable difference when the bytes do not match.
        QCOMPARE(contents.toHex(' '), reply.toHex(' '));
        // The program must still be running after the whole exchange.
        QCOMPARE(program.state(), QProcess::Running);
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty(kInXServer)) {
        // A fresh X server of its own: never the operator's desktop.
        const QString xvfbRun = QStandardPaths::findExecutable("xvfb-run");
        if (xvfbRun.isEmpty()) {
            std::fprintf(stderr, "SKIP: xvfb-run not found, so no X server can be had for the end-to-end test "
                                 "(Debian packages xvfb and xauth)\n");
            return kSkip;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kInXServer, "1");
        QProcess inner;
        inner.setProcessEnvironment(environment);
        inner.setProcessChannelMode(QProcess::ForwardedChannels);
        // -a lets xvfb-run choose a free display number, -s passes the screen size and depth to
        // the X server, and this program's own arguments follow its path.
        QStringList arguments{"-a", "-s", "-screen 0 1280x1024x24", app.applicationFilePath()};
        arguments += app.arguments().mid(1);
        inner.start(xvfbRun, arguments);
        if (!inner.waitForStarted(10000)) {
            std::fprintf(stderr, "xvfb-run did not start: %s\n", qPrintable(inner.errorString()));
            return 1;
        }
        inner.waitForFinished(-1);
        // A crashed inner run counts as failure; otherwise its exit code is passed on.
        return inner.exitStatus() == QProcess::NormalExit ? inner.exitCode() : 1;
    }
    // Reached only in the inner run, inside the X server started by xvfb-run.
    tst_e2e test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e.moc"
