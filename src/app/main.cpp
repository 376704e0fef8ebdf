#include "app/ScriptModeChoice.h"
#include "script/ScriptRun.h"
#include "script/StandardDescriptors.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
// The window program, where the install put it beside this one: a path
// relative to this program's folder, the same in the build tree.
std::string WindowProgram()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    std::string path(self, size_t(n));
    path.resize(path.rfind('/') + 1);
    return path + WIREVANE_WINDOW_PROGRAM;
}
}

// `wirevane HOST PORT` runs here, without the window's libraries; every
// other command line becomes the window program, in this same process.
int main(int argc, char *argv[])
{
    if (IsPlainScriptMode(argc, argv)) {
        // Before anything else opens a descriptor.
        OccupyClosedStandardDescriptors();
        return RunScriptMode(argc, argv);
    }
    const std::string window = WindowProgram();
    ::execv(window.c_str(), argv);
    std::fprintf(stderr, "wirevane: cannot start the window program %s (%s).\n", window.c_str(), std::strerror(errno));
    return 127;
}
