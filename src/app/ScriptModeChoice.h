#pragma once
// Whether a command line is plainly the script mode, decided with no Qt, so
// that `wirevane HOST PORT` starts without loading the window's libraries.

// True only when every argument is one of the script mode's options (in the
// forms --name, --name=VALUE, --name VALUE, -s) or one of exactly two plain
// words, HOST and PORT: then the window program's parser would pick the
// script mode too. Anything else (help, version, Qt's options, a mistake,
// no HOST PORT) is for the window program to answer.
bool IsPlainScriptMode(int argc, const char *const *argv);
