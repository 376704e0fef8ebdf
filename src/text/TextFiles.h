#pragma once
// Text of the panes to and from files, a slice at a time, so that a worker
// can report its progress and stop when cancelled.
#include "text/PieceTable.h"
#include "text/WorkProgress.h"

// Writes the bytes of `run` to `fd` from its current position: bytes kept in
// the received store are copied file to file by the kernel (copy_file_range,
// where the file systems allow it), with no copy in this process's memory;
// the rest is written as it lies. A descriptor that does not block (a pipe)
// is waited on with a look at the cancel every tenth of a second. Returns 0,
// or the errno of the failure (ECANCELED once the progress was cancelled; a
// read of the store that failed gives its own).
// Progress counts bytes.
int WriteRun(int fd, const TextRun &run, WorkProgress &progress);

namespace text_files_seam {
// Slices of at most `bytes` between looks at the progress (64 MiB; 0 puts
// that back).
void SetSliceSize(qint64 bytes);
// Runs on the worker once each slice is written, before the cancel is
// looked at again, as a slow disk holds the call that writes it (tests);
// null: nothing.
void AfterEachSlice(void (*hook)());
}
