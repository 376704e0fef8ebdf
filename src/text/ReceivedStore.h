#pragma once
// Received bytes, kept once, as bytes, in a file with no name in the user's
// cache folder: the kernel writes them back to disk as it likes, so a
// capture is as long as the disk allows and the process's own memory does
// not grow with it, and a crash leaves nothing behind. Bytes once stored
// never change; the file's space goes back when the last holder lets go.
//
// Only the window thread appends; any thread may read bytes it was handed
// (below a size it was told), since those never change.
#include "base/Exception.h"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>

class ReceivedStore {
public:
    // Why the store could not be made or written: the folder and the system's words.
    struct Failure {
        QString folder;
        QString reason;
    };

    // $XDG_CACHE_HOME/wirevane, or ~/.cache/wirevane when that is unset or
    // not an absolute path.
    static QString DefaultFolder();
    // Makes `folder` and its missing parents for the user alone, as the XDG
    // rules ask; folders that exist stay as they are. 0, or the errno.
    static int MakePrivateFolders(const QString &folder);
    // A new, empty store in `folder`, made if missing; null with the failure.
    static std::shared_ptr<ReceivedStore> Open(const QString &folder, Failure *failure);
    ~ReceivedStore();
    ReceivedStore(const ReceivedStore &) = delete;
    ReceivedStore &operator=(const ReceivedStore &) = delete;

    qint64 Size() const { return m_size.load(std::memory_order_acquire); }
    // Keeps all `length` bytes, or none of them and says why.
    bool Append(const char *data, qint64 length, Failure *failure);
    // Bytes [pos, pos + length) of what is stored: 0, or the errno of a read
    // that failed (a disk's I/O error), and then what is in `out` past the
    // bytes read is not the capture's.
    [[nodiscard]] int Read(qint64 pos, qint64 length, char *out) const;
    // For copying straight from the file (copy_file_range); read only.
    int Descriptor() const { return m_fd; }
    QString Folder() const { return m_folder; }

private:
    ReceivedStore(int fd, const QString &folder) : m_fd(fd), m_folder(folder) {}
    int m_fd;
    QString m_folder;
    std::atomic<qint64> m_size{0};
};

// Part of a capture that cannot be read back from its store: an error
// wherever it is met, never bytes taken for the capture's.
class StoreReadError : public Exception {
public:
    StoreReadError(const QString &folder, int code);
    int Code() const { return m_code; }

private:
    int m_code;
};

namespace received_store_seam {
// Lets every store hold at most `bytes` and refuse more as a full disk does
// (tests); a negative value lifts the cap.
void SetCapacity(qint64 bytes);
}
