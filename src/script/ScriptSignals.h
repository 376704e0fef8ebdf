#pragma once
// The signals that end a script run: SIGINT, SIGTERM and SIGHUP stop it as
// the user asked (exit 128 and the signal's number, after what arrived is
// written out), SIGALRM is the bound of --timeout. Plain POSIX, no Qt.
#include "files/SaveProgress.h"

#include <atomic>
#include <csignal>

namespace script_signals {
// Installed without SA_RESTART, so that a read or a write that waits for
// ever (a FIFO, a reader that stopped) returns and the run can end. Each
// signal also writes a byte to a pipe that the run's loop watches.
void Install();
// The read end of that pipe; -1 when it could not be made.
int Pipe();
// The stop signal that came first; 0 while none has.
int Stopped();
bool TimedOut();
// Set by any of them: a write they interrupt gives up.
const std::atomic<bool> *GiveUp();
// Bounds the whole run, so that it also ends a write to a reader that
// stopped reading.
void ArmTimeout(int ms);
// The set of these signals, to keep them off threads other than the run's.
sigset_t Set();
// --save's progress: any of them ends the wait for a FIFO's reader; once
// connected, what arrived takes the file's name whatever ends the run.
SaveProgress &SaveUnderSignals();
}
