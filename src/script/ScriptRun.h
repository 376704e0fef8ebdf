#pragma once
// The script mode: `wirevane [options] HOST PORT` connects, sends, listens
// and writes what came back, with no window, no display and no Qt: the
// sockets layer's connector, the hex codec and a loop of its own
// (ScriptSession.h). It never touches the settings store.

// Exit codes, as --help and the man page list them.
enum ScriptExit : int {
    kExitOk = 0,
    kExitNotExpected = 1,
    kExitUsage = 2,
    kExitNoConnect = 3,
    kExitConnectionLost = 4,
    kExitFile = 5,
    kExitTls = 6,
    kExitInterrupted = 130,
};

// Parses the command line and runs the mode; returns the exit code.
int RunScriptMode(int argc, char **argv);
