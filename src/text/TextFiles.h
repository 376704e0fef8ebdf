#pragma once
// Text of the panes to and from files, a slice at a time, so that a worker
// can report its progress and stop when cancelled.
#include "text/PieceTable.h"
#include "text/WorkProgress.h"

// Writes the bytes of `run` to `fd` from its current position: bytes kept in
// the received store are copied file to file by the kernel (copy_file_range,
// where the file systems allow it), with no copy in this process's memory;
// the rest is written as it lies. Returns 0, or the errno of the failure
// (ECANCELED once the progress was cancelled). Progress counts bytes.
int WriteRun(int fd, const TextRun &run, WorkProgress &progress);
