#include "script/ScriptRun.h"

#include "script/ScriptOptions.h"
#include "script/ScriptSession.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

int RunScriptMode(int argc, char **argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    std::string error;
    std::optional<ScriptOptions> options = ParseScriptArguments(arguments, &error);
    if (!options) {
        std::fprintf(stderr, "wirevane: %s Try 'wirevane --help'.\n", error.c_str());
        return kExitUsage;
    }
    ScriptSession run(std::move(*options));
    return run.Exec();
}
