#pragma once
// SIGTERM and SIGHUP (what kill, a logout and service managers send) close
// the window as its close button does, in the same order: work under way is
// let go and its files removed, a session is stopped, and the program ends
// as it always does. The signal only writes to a pipe that the event loop
// watches; all else happens there.
class QWidget;

// From now on the two signals close `window`; a later call moves them to
// another window.
void CloseOnTerminationSignals(QWidget *window);
