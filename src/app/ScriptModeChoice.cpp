/*
 * Walks argv once against ScriptOptionSpecs, with no Qt, counting the plain words and refusing at
 * the first argument it cannot place.
 */
#include "app/ScriptModeChoice.h"

#include "script/ScriptOptions.h"

#include <cstring>
#include <string_view>

namespace {
const ScriptOptionSpec *Find(std::string_view name, bool bLong)
{
    for (const ScriptOptionSpec &entry : ScriptOptionSpecs())
        if (bLong ? name == entry.name : (entry.shortName && name == entry.shortName))
            return &entry;
    return nullptr;
}
}

bool IsPlainScriptMode(int argc, const char *const *argv)
{
    int words = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // "-" and "--" mean different things to the two parsers' readers; the
        // window program settles them.
        if (argument.empty() || argument[0] != '-') {
            ++words;
            continue;
        }
        const bool bLong = argument.starts_with("--");
        std::string_view name = argument.substr(bLong ? 2 : 1);
        // Only long options take =VALUE; -s=x is looked up as the short name s=x and refused.
        const size_t eq = bLong ? name.find('=') : std::string_view::npos;
        const bool bValueJoined = eq != std::string_view::npos;
        if (bValueJoined)
            name = name.substr(0, eq);
        const ScriptOptionSpec *entry = name.empty() ? nullptr : Find(name, bLong);
        if (!entry || (!entry->valueName && bValueJoined))
            return false;
        // An option that takes a value and has none joined consumes the next argument, even one
        // starting with a dash; when none is left, the line is refused.
        if (entry->valueName && !bValueJoined && ++i >= argc)
            return false;
    }
    // One word, or three, leaves the choice to the window program.
    return words == 2;
}
