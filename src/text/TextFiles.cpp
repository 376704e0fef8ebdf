#include "text/TextFiles.h"

#include "text/ReceivedStore.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

// Between looks at the progress.
constexpr qint64 kWriteSlice = qint64(64) << 20;
// How often a write that waits for room (a pipe nobody reads) looks at the cancel.
constexpr int kLookMs = 100;

std::atomic<qint64> g_slice{kWriteSlice};
std::atomic<void (*)()> g_afterSlice{nullptr};

// A descriptor that does not block (a pipe's) is written once poll finds
// room, with a look at the cancel every tenth of a second.
int WriteAll(int fd, const char *data, qint64 n, const WorkProgress &progress)
{
    while (n > 0) {
        const ssize_t written = ::write(fd, data, size_t(n));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, kLookMs) < 0 && errno != EINTR)
                return errno;
            if (progress.Cancelled())
                return ECANCELED;
            continue;
        }
        if (written <= 0)
            return written < 0 ? errno : EIO;
        data += written;
        n -= written;
    }
    return 0;
}

// Bytes [at, at + n) of the store to fd; false when the kernel cannot copy
// between these two files, so that the caller copies them itself.
bool CopyStored(const ReceivedStore &store, qint64 at, qint64 n, int fd, int *error)
{
    loff_t from = at;
    while (n > 0) {
        const ssize_t copied = ::copy_file_range(store.Descriptor(), &from, fd, nullptr, size_t(n), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
            from == at)
            return false;
        if (copied <= 0) {
            *error = copied < 0 ? errno : EIO;
            return true;
        }
        n -= copied;
    }
    *error = 0;
    return true;
}

}  // namespace

void text_files_seam::SetSliceSize(qint64 bytes)
{
    g_slice.store(bytes > 0 ? bytes : kWriteSlice);
}

void text_files_seam::AfterEachSlice(void (*hook)())
{
    g_afterSlice.store(hook);
}

int WriteRun(int fd, const TextRun &run, WorkProgress &progress)
{
    int error = 0;
    qint64 at = 0;
    try {
        run.ForEachPiece(0, run.Length(), [&](const TextPiece &piece, qint64 offset, qint64 n) {
            for (qint64 done = 0; done < n && error == 0;) {
                if (progress.Cancelled()) {
                    error = ECANCELED;
                    return;
                }
                const qint64 m = std::min(n - done, g_slice.load(std::memory_order_relaxed));
                const bool copied =
                    piece.store && !piece.hex && CopyStored(*piece.store, piece.offset + offset + done, m, fd, &error);
                if (!copied)
                    run.ForEachSpan(at + done, m, [&](const char *data, qint64 k) {
                        if (error == 0)
                            error = WriteAll(fd, data, k, progress);
                    });
                if (void (*hook)() = g_afterSlice.load())
                    hook();
                progress.Add(m);
                done += m;
            }
            at += n;
        });
    } catch (const StoreReadError &failure) {
        // Never zeros in place of what cannot be read.
        return failure.Code();
    }
    return error;
}
