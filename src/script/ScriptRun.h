#pragma once
// The script mode: `wirevane [options] HOST PORT` connects, sends, listens
// and writes what came back, with no window and no display, on the layers
// the window uses (the connector, the receive thread, the hex codec). It
// never touches the settings store.

// Exit codes, as --help and the man page list them.
enum ScriptExit : int {
    kExitOk = 0,
    kExitNotExpected = 1,
    kExitUsage = 2,
    kExitNoConnect = 3,
    kExitConnectionLost = 4,
    kExitFile = 5,
    kExitInterrupted = 130,
};

// Parses the command line and runs the mode in a Qt Core application of its
// own; returns the exit code.
int RunScriptMode(int argc, char **argv);
