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
};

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
    // Qt would abort (134) advising to reinstall.
    QTest::newRow("window without a display")
        << QStringList{} << 1 << QByteArray()
        << QByteArray("wirevane: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot "
                      "open; 'wirevane HOST PORT' runs without one.\n");
}

void tst_CommandLine::answers()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    QTemporaryDir settings;
    QVERIFY(settings.isValid());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), settings.path());
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(WIREVANE_EXECUTABLE), arguments);
    QVERIFY2(program.waitForFinished(20000), "the program did not end: it must answer without a window");
    const QByteArray printed = program.readAllStandardOutput();
    const QByteArray complained = program.readAllStandardError();

    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    if (out.endsWith("..."))
        QVERIFY2(printed.startsWith(out.chopped(3)), printed.constData());
    else
        QCOMPARE(printed, out);
    QCOMPARE(complained, err);
    // Neither the settings store nor its folder was made.
    QCOMPARE(QDir(settings.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_CommandLine.moc"
