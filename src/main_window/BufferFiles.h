#pragma once
// What the buffer file commands do on a worker thread: a file read whole into
// text for the send buffer, and the receive buffer's hex written to a file as
// the bytes it stands for. Each reports its progress and stops when
// cancelled. No file is opened or read in a way that waits without end where
// Cancel cannot reach it: a FIFO's writer and a device's data are waited for
// with a look at the cancel every tenth of a second, and an open that hangs in
// the system hangs on the worker, which the window can leave behind.
#include "text/LineIndex.h"
#include "text/MemoBuffer.h"
#include "text/WorkProgress.h"

#include <QString>

#include <atomic>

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

// The file a save writes, shared by the window and the worker: the last of
// them to let go closes it.
struct SaveTarget {
    SaveTarget() = default;
    SaveTarget(const SaveTarget &) = delete;
    SaveTarget &operator=(const SaveTarget &) = delete;
    ~SaveTarget();
    // Empties the file, as a save that did not happen leaves it.
    void Empty() const;

    int fd = -1;            // -1: it did not open
    int error = 0;          // errno of a failed write
    std::atomic<bool> ended{false};  // the worker is done with it
};

// Creates or truncates the file, decodes the hex text as RemoveSpaces would
// leave it (malformed text throws the codec's exception, and the file stays
// empty) and writes the bytes. Cancelled, it leaves the file empty.
void SaveHexAsBytes(SaveTarget &target, const QString &path, const MemoBuffer::Run &hex, WorkProgress &progress);
