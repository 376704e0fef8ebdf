#pragma once
// What the buffer file commands do on a worker thread: a file read whole into
// text for the send buffer, and the receive buffer's hex written to a file as
// the bytes it stands for. Each reports its progress and stops when
// cancelled. No file is opened or read in a way that waits without end where
// Cancel cannot reach it: a FIFO's writer or reader, a device's data and room
// in a pipe are waited for with a look at the cancel every tenth of a second,
// and an open that hangs in the system hangs on the worker, which the window
// can leave behind.
#include "text/LineIndex.h"
#include "text/MemoBuffer.h"
#include "text/WorkProgress.h"

#include <QString>

// A whole file as text of the send buffer, or why it could not be loaded.
struct LoadedText {
    // False: the file did not open, and the command ends without a word.
    bool opened = false;
    MemoBuffer::Run text;
    LineBreaks breaks;
    QString refusal;
};

// The steps of a load and of a save, as their progress shows them.
enum LoadStep : int { kLoadReading, kLoadLines };
enum SaveStep : int { kSaveOpening, kSaveDecoding, kSaveWriting };

// Reads the file straight into memory of the text engine: as hex text, two
// digits a byte encoded as it is read, or as its raw bytes up to the first
// zero byte. The memory it needs is checked first where the size is known.
LoadedText ReadTextFile(const QString &path, bool asHex, WorkProgress &progress);

// What became of a save, for the window once the work has ended.
struct SaveTarget {
    bool opened = false;  // false: the file did not open
    int error = 0;        // errno of a failed write (or read of the capture)
};

// Decodes the hex text as RemoveSpaces would leave it (malformed text throws
// the codec's exception) and writes the bytes to the file, as SaveOutput
// says: a save that is cancelled, fails or is left behind by the window
// leaves the old file exactly as it was (or no file), whatever a later save
// does. A part of the capture that cannot be read back fails the save with
// that read's error. A pipe's reader is waited for with a look at the
// cancel every tenth of a second.
void SaveHexAsBytes(SaveTarget &target, const QString &path, const MemoBuffer::Run &hex, WorkProgress &progress);
