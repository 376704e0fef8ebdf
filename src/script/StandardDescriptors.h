#pragma once
// Descriptors 0, 1 and 2 as the program's own code expects to find them.

// Puts a descriptor that fails every read and write (EBADF) on each of 0, 1
// and 2 that was closed when the program started, so that the next
// descriptor the program opens (an eventfd, a pipe, a socket) never takes
// one of those numbers and is never read, written or logged into as if it
// were standard input, output or error. Called first thing in main.
void OccupyClosedStandardDescriptors();
