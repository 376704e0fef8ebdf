/*
 * Parses the command line with one QCommandLineParser that holds both the script mode's options,
 * taken from ScriptOptionSpecs, and Qt's own options, so that neither kind is refused as unknown.
 * AnswerCommandLine checks in a fixed order: a parse error, then --help-all, --help and --version,
 * and only then the choice of mode. A bad line therefore exits with 2 even when --help is on it
 * too. DisplayMissing looks only at argv and the environment, so it can run before any application
 * object exists.
 */
#include "app/CommandLine.h"

#include "script/ScriptOptions.h"

#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// What QGuiApplication, QApplication and the X11 platform take for
// themselves; accepted here so that they reach Qt.
struct QtOption {
    const char *name;
    const char *valueName;  // null: a switch
    const char *description;
};
// Each entry with a value name takes the following word as its value; otherwise -platform
// offscreen would leave offscreen as a positional argument, which WantsScriptMode would take as a
// request for the script mode.
constexpr QtOption kQtOptions[] = {
    {"platform", "name[:options]", "Qt platform plugin (xcb, wayland, offscreen...)."},
    {"platformpluginpath", "path", "Where to look for platform plugins."},
    {"platformtheme", "theme", "Qt platform theme."},
    {"plugin", "plugin", "Loads an additional Qt plugin."},
    {"display", "host:screen", "X server to connect to."},
    {"geometry", "geometry", "Geometry of the main window (X11)."},
    {"qwindowgeometry", "geometry", "Geometry of the main window."},
    {"title", "title", "Title of the main window (X11)."},
    {"qwindowtitle", "title", "Title of the main window."},
    {"icon", "icon", "Icon of the main window (X11)."},
    {"qwindowicon", "icon", "Icon of the main window."},
    {"name", "name", "Application name for the X11 window manager."},
    {"session", "session", "Restores a session of the session manager."},
    {"style", "style", "Widget style."},
    {"stylesheet", "file", "Qt style sheet."},
    {"qmljsdebugger", "port", "QML debugger (unused by Wirevane)."},
    {"reverse", nullptr, "Lays out right to left."},
    {"widgetcount", nullptr, "Reports undestroyed widgets at exit."},
    {"sync", nullptr, "Synchronous X11 calls, for debugging."},
    {"nograb", nullptr, "Never grabs the mouse or keyboard (X11)."},
    {"dograb", nullptr, "Grabs even under a debugger (X11)."},
};

// Keeps the option objects beside the parser so that isSet can be asked with them rather than by
// name.
struct Parser {
    QCommandLineParser parser;
    QCommandLineOption help;
    QCommandLineOption version;
    QList<QCommandLineOption> scriptOptions;

    bool WantsScriptMode() const
    {
        // Any positional word picks the script mode, even a single one; their count is not checked
        // here.
        if (!parser.positionalArguments().isEmpty())
            return true;
        for (const QCommandLineOption &option : scriptOptions)
            if (parser.isSet(option))
                return true;
        return false;
    }

    // Qt's options are shown by --help-all only, as Qt's own parser does.
    explicit Parser(bool showQtOptions) : help(parser.addHelpOption()), version(parser.addVersionOption())
    {
        parser.setApplicationDescription(
            QStringLiteral("A console for testing TCP servers by hand: connect to a server, send text or\n"
                           "hex, and watch what comes back as hex.\n"
                           "\n"
                           "Without arguments it opens its window. With HOST and PORT it runs from a\n"
                           "script, with no window: wirevane [options] HOST PORT connects, sends what\n"
                           "the --send options give (in their order), waits for the reply, writes it to\n"
                           "standard output and logs each step to standard error."));
        // Qt spells its options with one dash: -platform offscreen.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        // Short and long names become aliases of one option; isSet on the copy kept in
        // scriptOptions matches by its names, so either spelling counts.
        for (const ScriptOptionSpec &entry : ScriptOptionSpecs()) {
            QStringList names;
            if (entry.shortName)
                names << QString::fromLatin1(entry.shortName);
            names << QString::fromLatin1(entry.name);
            QCommandLineOption script(names, QString::fromLatin1(entry.description));
            if (entry.valueName)
                script.setValueName(QString::fromLatin1(entry.valueName));
            parser.addOption(script);
            scriptOptions << script;
        }
        // The hidden flag is fixed here, at construction, which is why --help-all needs a second
        // Parser built with showQtOptions true.
        for (const QtOption &option : kQtOptions) {
            QCommandLineOption qt(QString::fromLatin1(option.name), QString::fromLatin1(option.description));
            if (option.valueName)
                qt.setValueName(QString::fromLatin1(option.valueName));
            if (!showQtOptions)
                qt.setFlags(QCommandLineOption::HiddenFromHelp);
            parser.addOption(qt);
        }
    }

    QString Usage() const
    {
        // The placeholder <executable_name>, wherever helpText writes it, becomes
        // WIREVANE_COMMAND; the examples and exit codes are appended after Qt's text.
        return parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral(WIREVANE_COMMAND)) +
               QStringLiteral(
                   "\nExamples:\n"
                   "  wirevane --send $'PING\\r\\n' --expect 2B504F4E47 127.0.0.1 6379\n"
                   "      A Redis PING: exit code 0 once +PONG has come back, 1 when it has not.\n"
                   "  wirevane --send $'GET / HTTP/1.0\\r\\n\\r\\n' --until-close --output raw localhost 8080\n"
                   "      An HTTP GET, the reply as it came.\n"
                   "  wirevane --send-file request.bin --save reply.bin --wait 2000 localhost 7000\n"
                   "      A file sent while the reply is saved to another.\n"
                   "  wirevane --timeout 5000 --save capture.bin localhost 7000\n"
                   "      A capture: what the server sends for 5 seconds, saved.\n"
                   "  wirevane --tls --ca ca.pem --cert client.pem --key client.key --send $'PING\\r\\n'\n"
                   "           --expect-text +PONG localhost 6380\n"
                   "      A Redis PING over TLS, with a client certificate.\n"
                   "\nExit codes:\n"
                   "  0    it went as asked\n"
                   "  1    --expect: the bytes did not come\n"
                   "  2    a wrong command line or bad hex (nothing was sent)\n"
                   "  3    could not connect\n"
                   "  4    the connection failed, or was lost before the sends were done\n"
                   "  5    a file could not be read or written\n"
                   "  6    --tls: the handshake failed or the certificate did not check\n"
                   "  130  interrupted (Ctrl+C), after what had arrived was written out\n"
                   "  143  ended by SIGTERM (129: SIGHUP), after the same\n");
    }
};
}

std::optional<int> AnswerCommandLine(int argc, char **argv, bool *pbScriptMode)
{
    // Cleared first, so every return with an exit code leaves it false.
    if (pbScriptMode)
        *pbScriptMode = false;
    // Decoded from the local 8-bit encoding, with argv[0] included, as parse expects the program
    // name first.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    Parser line(false);
    QCommandLineParser &parser = line.parser;
    if (!parser.parse(arguments)) {
        // One line that names the option as it was typed, as other tools say it.
        QString why = parser.errorText();
        // unknownOptionNames gives names without dashes; the argument whose part before = is that
        // name with one or two dashes is quoted as typed, so --colour=red gives unknown option
        // '--colour'. When none matches, Qt's errorText stays.
        if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty()) {
            for (const QString &argument : arguments.mid(1)) {
                const QString name = argument.section(QLatin1Char('='), 0, 0);
                if (name == QLatin1String("-") + unknown.first() || name == QLatin1String("--") + unknown.first()) {
                    why = QStringLiteral("unknown option '%1'.").arg(name);
                    break;
                }
            }
        }
        std::fprintf(stderr, "wirevane: %s Try 'wirevane --help'.\n", qPrintable(why));
        // 2 is the exit code the usage text lists for a wrong command line.
        return 2;
    }
    // Checked by name before --help, and answered with a second Parser whose Qt options are
    // visible.
    if (parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(Parser(true).Usage()), stdout);
        return 0;
    }
    if (parser.isSet(line.help)) {
        std::fputs(qPrintable(line.Usage()), stdout);
        return 0;
    }
    if (parser.isSet(line.version)) {
        // WIREVANE_VERSION is joined to the literal at compile time, so it must be a string
        // literal.
        std::puts("Wirevane " WIREVANE_VERSION);
        return 0;
    }
    if (pbScriptMode)
        *pbScriptMode = line.WantsScriptMode();
    return std::nullopt;
}

bool DisplayMissing(int argc, char **argv)
{
    // An empty value counts as unset.
    const auto set = [](const char *name) {
        const char *value = std::getenv(name);
        return value && *value;
    };
    // A -platform given on the command line settles it, whatever it names.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    // Compared as prefixes, so xcb:options or wayland-egl count as those two; any other named
    // platform needs no display.
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0 && std::strncmp(platform, "wayland", 7) != 0)
        return false;
    // Under Wayland only WAYLAND_DISPLAY counts.
    if (platform && std::strncmp(platform, "wayland", 7) == 0)
        return !set("WAYLAND_DISPLAY");
    // Unset, empty or xcb: the display is missing only when both variables are unset.
    return !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}
