#pragma once
// The script mode's command line: `wirevane [options] HOST PORT`. What to
// send keeps the order the options were given in, and every argument stays
// the bytes the shell passed, with no translation.
#include "tls/TlsContext.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ScriptOptionSpec {
    const char *name;
    const char *shortName;  // null: none
    const char *valueName;  // null: a switch
    const char *description;
};
// Every option of the mode, for its parser and for --help.
std::span<const ScriptOptionSpec> ScriptOptionSpecs();

enum class SendKind { Text, Hex, File };
struct SendItem {
    SendKind kind;
    std::string bytes;  // the text, the decoded hex, or the file's path
};

enum class OutputFormat { Hex, Raw, Dump };

struct ScriptOptions {
    std::string host;
    int32_t port = 0;
    std::vector<SendItem> items;
    int everyMs = 0;        // 0: the list goes once
    int64_t count = 0;      // rounds of --every; 0: no bound
    int waitMs = 1000;
    bool waitGiven = false;
    bool untilClose = false;
    int timeoutMs = 0;      // 0: no bound
    std::vector<std::string> expects;  // --expect and --expect-text: the run ends when all have come
    OutputFormat output = OutputFormat::Hex;
    bool outputGiven = false;
    std::string savePath;    // empty: standard output
    bool quiet = false;
    bool verbose = false;
    bool timestamps = false;
    bool halfClose = false;
    bool tls = false;
    TlsClientOptions tlsOptions;  // with tls only
};

// The options of arguments (the command line without the program's name);
// nothing, with the reason in *pError, when they are wrong. Hex, pins and
// ALPN lists are read here, so that a mistake in them stops the run before
// it connects.
std::optional<ScriptOptions> ParseScriptArguments(const std::vector<std::string> &arguments, std::string *pError);

// Hex digit pairs, with blanks (space, tab, line breaks) allowed between
// pairs, as `xxd -r -p` reads them; nothing, with the reason in *pError
// (which byte of the text is wrong), for a blank inside a pair, an odd digit
// or a non-digit.
std::optional<std::string> DecodeHexArgument(const std::string &text, std::string *pError);
