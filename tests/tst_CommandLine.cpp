// The command line of the real executable, run as a terminal would run it:
// no display, settings in a temporary folder that must stay untouched.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class tst_CommandLine : public QObject {
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void windowWithoutADisplay_data();
    void windowWithoutADisplay();
};

namespace {
struct Answer {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The program with no display (unless `display` names one) and settings in a
// temporary folder, which must stay untouched.
Answer Start(const QStringList &arguments, const QString &display = QString())
{
    QTemporaryDir settings;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), settings.path());
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(WIREVANE_EXECUTABLE), arguments);
    Answer answer;
    if (!program.waitForFinished(20000)) {
        qWarning("the program did not end: it must answer without a window");
        return answer;
    }
    answer.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    answer.out = program.readAllStandardOutput();
    answer.err = program.readAllStandardError();
    // Neither the settings store nor its folder was made.
    if (!QDir(settings.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty())
        answer.exitCode = -2;
    return answer;
}
}

void tst_CommandLine::answers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");   // stdout is exactly this, or starts with it when it ends in "..."
    QTest::addColumn<QByteArray>("err");   // stderr is exactly this: one line

    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("Wirevane 1.0\n") << QByteArray();
    QTest::newRow("version short") << QStringList{"-v"} << 0 << QByteArray("Wirevane 1.0\n") << QByteArray();
    QTest::newRow("version after a Qt option")
        << QStringList{"-platform", "xcb", "--version"} << 0 << QByteArray("Wirevane 1.0\n") << QByteArray();
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("Usage: wirevane [options]\n...") << QByteArray();
    QTest::newRow("help short") << QStringList{"-h"} << 0 << QByteArray("Usage: wirevane [options]\n...") << QByteArray();
    QTest::newRow("help-all") << QStringList{"--help-all"} << 0 << QByteArray("Usage: wirevane [options]\n...")
                              << QByteArray();
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QByteArray()
                                    << QByteArray("wirevane: unknown option '--bogus'. Try 'wirevane --help'.\n");
    QTest::newRow("misspelt option with a value") << QStringList{"--sned=x", "localhost", "7"} << 2 << QByteArray()
                                                  << QByteArray("wirevane: unknown option '--sned'. Try 'wirevane --help'.\n");
    QTest::newRow("unknown short option") << QStringList{"-x"} << 2 << QByteArray()
                                          << QByteArray("wirevane: unknown option '-x'. Try 'wirevane --help'.\n");
    QTest::newRow("Qt option without its value")
        << QStringList{"-platform"} << 2 << QByteArray()
        << QByteArray("wirevane: Missing value after '-platform'. Try 'wirevane --help'.\n");
}

void tst_CommandLine::answers()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    const Answer answer = Start(arguments);
    QCOMPARE(answer.exitCode, exitCode);
    if (out.endsWith("..."))
        QVERIFY2(answer.out.startsWith(out.chopped(3)), answer.out.constData());
    else
        QCOMPARE(answer.out, out);
    QCOMPARE(answer.err, err);
}

void tst_CommandLine::windowWithoutADisplay_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QByteArray>("why");
    QTest::newRow("none set") << QString() << QByteArray("(neither DISPLAY nor WAYLAND_DISPLAY is set)");
    QTest::newRow("one that does not answer") << QStringLiteral(":97") << QByteArray("(the one named does not answer)");
}

void tst_CommandLine::windowWithoutADisplay()
{
    // Qt would abort (134), advising to reinstall.
    QFETCH(QString, display);
    QFETCH(QByteArray, why);
    const Answer answer = Start({}, display);
    QCOMPARE(answer.exitCode, 1);
    QVERIFY2(answer.err.endsWith("wirevane: no display found " + why +
                                 ", so the window cannot open; 'wirevane HOST PORT' runs without one.\n"),
             answer.err.constData());
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_CommandLine.moc"
