#pragma once
// The command line: --help and --version are answered, and a mistake refused,
// before the window system or the settings store is touched; HOST and PORT,
// or an option of the script mode, pick that mode instead of the window.
#include <optional>

// The exit code when the program ends here (0 after --help or --version, 2
// after an unknown option); nothing when it goes on, to the script mode when
// *pbScriptMode is then true, else to its window. Qt's own options
// (-platform, -style, -display...) are left for QApplication.
std::optional<int> AnswerCommandLine(int argc, char **argv, bool *pbScriptMode = nullptr);

// True when the window would find no display to open on: neither X11's
// DISPLAY nor WAYLAND_DISPLAY is set for the platform Qt would pick (one
// named with -platform or QT_QPA_PLATFORM other than xcb or wayland, such as
// offscreen, needs none).
bool DisplayMissing(int argc, char **argv);
