#pragma once
// The command line: --help and --version are answered, and a mistake refused,
// before the window system or the settings store is touched.
#include <optional>

// The exit code when the program ends here (0 after --help or --version, 2
// after an unknown option); nothing when it goes on to its window. Qt's own
// options (-platform, -style, -display...) are left for QApplication, and
// other arguments are ignored, as they always were.
std::optional<int> AnswerCommandLine(int argc, char **argv);
