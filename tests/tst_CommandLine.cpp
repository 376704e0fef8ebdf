// The command line of the real executable, run as a terminal would run it:
// no display, settings in a temporary folder that must stay untouched; and
// the entry point's choice of the script mode, which the window program's
// parser must share.
#include "app/CommandLine.h"
#include "app/ScriptModeChoice.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Runs the built executable as a child with no display and checks its exact stdout, stderr and
// exit code. It also calls the script-mode choice and the parser directly in this process.
class tst_CommandLine : public QObject {
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void windowWithoutADisplay_data();
    void windowWithoutADisplay();
    void scriptModeChoice_data();
    void scriptModeChoice();
    void entryFindsTheWindowProgram_data();
    void entryFindsTheWindowProgram();
};

namespace {
struct Answer {
    // Stays -1 when the program did not end in time or did not exit normally. Start sets -2 when
    // the program left anything in the settings folder.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The program with no display (unless `display` names one) and settings in a
// temporary folder, which must stay untouched.
Answer Start(const QStringList &arguments, const QString &display = QString(),
             const QString &program = QStringLiteral(WIREVANE_EXECUTABLE))
{
    // A fresh empty folder for each run, named by XDG_CONFIG_HOME below. Any entry found in it
    // afterwards, even an empty folder, turns the exit code into -2.
    QTemporaryDir settings;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removing all three leaves Qt no display to open, so a run that would open a window must fail
    // instead. A display, when given, adds back only DISPLAY.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), settings.path());
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Answer answer;
    // A program still running after twenty seconds, such as one that opened a window, leaves the
    // answer at -1.
    if (!process.waitForFinished(20000)) {
        qWarning("the program did not end: it must answer without a window");
        return answer;
    }
    // A crash counts as -1 even though exitCode() would still report a number.
    answer.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    answer.out = process.readAllStandardOutput();
    answer.err = process.readAllStandardError();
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
    // -platform consumes xcb as its value, so --version is still seen and answered without any
    // display.
    QTest::newRow("version after a Qt option")
        << QStringList{"-platform", "xcb", "--version"} << 0 << QByteArray("Wirevane 1.0\n") << QByteArray();
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("Usage: wirevane [options]\n...") << QByteArray();
    QTest::newRow("help short") << QStringList{"-h"} << 0 << QByteArray("Usage: wirevane [options]\n...") << QByteArray();
    QTest::newRow("help-all") << QStringList{"--help-all"} << 0 << QByteArray("Usage: wirevane [options]\n...")
                              << QByteArray();
    // Unknown options exit 2 with one line that names the option and points to --help, and nothing
    // goes to stdout.
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QByteArray()
                                    << QByteArray("wirevane: unknown option '--bogus'. Try 'wirevane --help'.\n");
    // The name is cut at '=', so '--sned=x' is reported as '--sned', and the words after it don't
    // matter.
    QTest::newRow("misspelt option with a value") << QStringList{"--sned=x", "localhost", "7"} << 2 << QByteArray()
                                                  << QByteArray("wirevane: unknown option '--sned'. Try 'wirevane --help'.\n");
    QTest::newRow("unknown short option") << QStringList{"-x"} << 2 << QByteArray()
                                          << QByteArray("wirevane: unknown option '-x'. Try 'wirevane --help'.\n");
    // A Qt option missing its value also exits 2, with its own wording that starts with a capital
    // M.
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
    // For example, "Usage: wirevane [options]\n..." becomes the prefix "Usage: wirevane
    // [options]\n" once chopped(3) drops the three dots.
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
    // DISPLAY names a display that is expected to have no server behind it.
    QTest::newRow("one that does not answer") << QStringLiteral(":97") << QByteArray("(the one named does not answer)");
}

void tst_CommandLine::windowWithoutADisplay()
{
    // Qt would abort (134), advising to reinstall.
    QFETCH(QString, display);
    QFETCH(QByteArray, why);
    // No arguments asks for the window, and the program must exit 1 with its own message instead
    // of opening one.
    const Answer answer = Start({}, display);
    QCOMPARE(answer.exitCode, 1);
    // endsWith allows any text before the message, and the message closes with the reason from the
    // row.
    QVERIFY2(answer.err.endsWith("wirevane: no display found " + why +
                                 ", so the window cannot open; 'wirevane HOST PORT' runs without one.\n"),
             answer.err.constData());
}

void tst_CommandLine::scriptModeChoice_data()
{
    QTest::addColumn<QList<QByteArray>>("arguments");
    QTest::addColumn<bool>("plain");
    using Args = QList<QByteArray>;
    // Plain means exactly two non-option words, host and port, with only accepted options around
    // them.
    QTest::newRow("host port") << Args{"localhost", "7"} << true;
    QTest::newRow("options between") << Args{"--send", "x", "localhost", "--expect=41", "-q", "7"} << true;
    QTest::newRow("value with a dash") << Args{"--send", "-x", "localhost", "7"} << true;
    // An option's value is taken as a value even when it looks like an option, such as --version
    // here.
    QTest::newRow("value that is an option") << Args{"--send", "--version", "localhost", "7"} << true;
    // An empty value after '=' and two empty words still count as host and port.
    QTest::newRow("empty words") << Args{"--send=", "", ""} << true;
    QTest::newRow("nothing") << Args{} << false;
    QTest::newRow("one word") << Args{"localhost"} << false;
    QTest::newRow("three words") << Args{"a", "b", "c"} << false;
    QTest::newRow("options alone") << Args{"--send", "x", "-q"} << false;
    // --help, --help-all and -v anywhere make the line not plain, as do Qt options and unknown
    // options.
    QTest::newRow("help") << Args{"--help", "localhost", "7"} << false;
    QTest::newRow("help-all") << Args{"localhost", "7", "--help-all"} << false;
    QTest::newRow("version") << Args{"-v", "localhost", "7"} << false;
    QTest::newRow("Qt option") << Args{"-platform", "offscreen", "localhost", "7"} << false;
    QTest::newRow("unknown option") << Args{"--bogus", "localhost", "7"} << false;
    // Forms outside the plain grammar are refused too: a switch given a value, a missing value, a
    // long name with one dash, and joined short options.
    QTest::newRow("switch with a value") << Args{"--quiet=1", "localhost", "7"} << false;
    QTest::newRow("value missing") << Args{"localhost", "7", "--send"} << false;
    QTest::newRow("long name, one dash") << Args{"-quiet", "localhost", "7"} << false;
    QTest::newRow("short options joined") << Args{"-qq", "localhost", "7"} << false;
    // '--', a lone '-' and an empty option name are refused as well.
    QTest::newRow("end of options") << Args{"--", "localhost", "7"} << false;
    QTest::newRow("lone dash") << Args{"-", "7"} << false;
    QTest::newRow("name with an equals sign") << Args{"--=x", "localhost", "7"} << false;
}

// What the entry point runs as the script mode, the window program's parser
// would have run as that mode too: the same answers whichever reads it.
void tst_CommandLine::scriptModeChoice()
{
    QFETCH(QList<QByteArray>, arguments);
    QFETCH(bool, plain);
    // argv is built as main receives it: the program name first, then pointers into each
    // QByteArray, then a final null.
    arguments.prepend("wirevane");
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = int(arguments.size());
    QCOMPARE(IsPlainScriptMode(argc, argv.data()), plain);
    // For a plain line the parser must agree, returning nullopt (nothing to answer on its own) and
    // setting script mode. Lines that are not plain are not checked against it.
    if (plain) {
        bool bScriptMode = false;
        QCOMPARE(AnswerCommandLine(argc, argv.data(), &bScriptMode), std::nullopt);
        QVERIFY(bScriptMode);
    }
}

void tst_CommandLine::entryFindsTheWindowProgram_data()
{
    QTest::addColumn<bool>("linked");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    // A link in a folder on PATH, as users make one, still finds it.
    QTest::newRow("through a symbolic link") << true << 0 << QByteArray("Wirevane 1.0\n") << QByteArray();
    // A copy in a folder of its own has nothing beside it to start, so even --version fails with
    // 127.
    QTest::newRow("a copy without it")
        << false << 127 << QByteArray() << QByteArray("wirevane: cannot start the window program ");
}

void tst_CommandLine::entryFindsTheWindowProgram()
{
    QFETCH(bool, linked);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QTemporaryDir folder;
    const QString program = folder.filePath(QStringLiteral("wirevane"));
    const QString entry = QStringLiteral(WIREVANE_EXECUTABLE);
    QVERIFY(linked ? QFile::link(entry, program) : QFile::copy(entry, program));
    const Answer answer = Start({QStringLiteral("--version")}, QString(), program);
    QCOMPARE(answer.exitCode, exitCode);
    QCOMPARE(answer.out, out);
    // Only the start of stderr is compared, and what follows it is not checked.
    QVERIFY2(answer.err.startsWith(err), answer.err.constData());
}

// QTEST_GUILESS_MAIN creates only a QCoreApplication, so windows are tried only in child
// processes.
QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_CommandLine.moc"
