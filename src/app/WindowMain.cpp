#include "app/Application.h"
#include "app/CommandLine.h"
#include "base/Exception.h"
#include "main_window/formMain.h"
#include "script/ScriptRun.h"
#include "script/StandardDescriptors.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {
void SayNoDisplay(const char *why)
{
    std::fprintf(stderr, "wirevane: no display found (%s), so the window cannot open; 'wirevane HOST PORT' runs "
                         "without one.\n", why);
}

QtMessageHandler g_previousHandler = nullptr;

// A display that is named but does not answer: Qt gives up with advice to
// reinstall and an abort. (Its warning that names the display may be
// filtered out by QT_LOGGING_RULES; the fatal message is not.)
void OnQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg && message.contains(QLatin1String("no Qt platform plugin could be initialized"))) {
        SayNoDisplay("the one named does not answer");
        std::_Exit(1);
    }
    g_previousHandler(type, context, message);
}
}

// The framework owns the main window; exceptions that leave construction or
// the loop are shown and the program still returns 0.
int main(int argc, char *argv[])
{
    // Before Qt, or anything else, opens a descriptor.
    OccupyClosedStandardDescriptors();
    bool bScriptMode = false;
    if (const std::optional<int> code = AnswerCommandLine(argc, argv, &bScriptMode))
        return *code;
    // HOST PORT: no window, no display, no settings store.
    if (bScriptMode)
        return RunScriptMode(argc, argv);
    // Qt would abort with advice to reinstall; the mode that needs no
    // display is the likelier wish.
    if (DisplayMissing(argc, argv)) {
        SayNoDisplay("neither DISPLAY nor WAYLAND_DISPLAY is set");
        return 1;
    }
    g_previousHandler = qInstallMessageHandler(OnQtMessage);
    TApplication application(argc, argv);
    std::unique_ptr<TfrmMain> frmMain;
    try {
        application.Initialize();
        frmMain = std::make_unique<TfrmMain>(nullptr);
        application.SetMainForm(frmMain.get());
        application.Run();
    } catch (const Exception &error) {
        application.ShowException(error);
    }
    try {
        frmMain.reset();
    } catch (const Exception &error) {
        application.ShowException(error);
    }
    return 0;
}
