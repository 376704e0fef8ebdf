#include "app/Application.h"
#include "app/CommandLine.h"
#include "base/Exception.h"
#include "main_window/formMain.h"
#include "script/ScriptRun.h"
#include "script/StandardDescriptors.h"

#include <cstdio>
#include <memory>
#include <optional>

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
        std::fputs("wirevane: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot "
                   "open; 'wirevane HOST PORT' runs without one.\n",
                   stderr);
        return 1;
    }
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
