#include "text/ReceivedStore.h"

#include "files/PrivateFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<qint64> g_capacity{-1};

QString SystemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// A file that no directory names: O_TMPFILE, or one unlinked at once where
// the file system lacks it.
int OpenNameless(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    QByteArray path = folder + "/capture-XXXXXX";
    const int made = ::mkostemp(path.data(), O_CLOEXEC);
    if (made >= 0)
        ::unlink(path.constData());
    return made;
}

}  // namespace

void received_store_seam::SetCapacity(qint64 bytes)
{
    g_capacity.store(bytes);
}

int ReceivedStore::MakePrivateFolders(const QString &folder)
{
    return ::MakePrivateFolders(QFile::encodeName(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())).toStdString());
}

QString ReceivedStore::DefaultFolder()
{
    return QFile::decodeName(CacheFolder().c_str());
}

std::shared_ptr<ReceivedStore> ReceivedStore::Open(const QString &folder, Failure *failure)
{
    const QByteArray path = QFile::encodeName(folder);
    // Only the user reads what a server sent.
    if (const int error = MakePrivateFolders(folder)) {
        *failure = {folder, SystemText(error)};
        return nullptr;
    }
    const int fd = OpenNameless(path);
    if (fd < 0) {
        *failure = {folder, SystemText(errno)};
        return nullptr;
    }
    return std::shared_ptr<ReceivedStore>(new ReceivedStore(fd, folder));
}

ReceivedStore::~ReceivedStore()
{
    ::close(m_fd);
}

bool ReceivedStore::Append(const char *data, qint64 length, Failure *failure)
{
    const qint64 at = Size();
    const qint64 capacity = g_capacity.load();
    if (capacity >= 0 && at + length > capacity) {
        *failure = {m_folder, SystemText(ENOSPC)};
        return false;
    }
    // Bytes written past the size by a write that failed half-way are not
    // part of the store; the next write goes over them.
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(m_fd, data + done, size_t(length - done), off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *failure = {m_folder, SystemText(n < 0 ? errno : ENOSPC)};
            return false;
        }
        done += n;
    }
    m_size.store(at + length, std::memory_order_release);
    return true;
}

int ReceivedStore::Read(qint64 pos, qint64 length, char *out) const
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(m_fd, out + done, size_t(length - done), off_t(pos + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Short of what was stored: the file lost bytes it had.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += n;
    }
    return 0;
}

StoreReadError::StoreReadError(const QString &folder, int code)
    : Exception((QStringLiteral("Part of the received data cannot be read back from \"%1\": %2")
                     .arg(folder, SystemText(code)))
                    .toLatin1()
                    .toStdString()),
      m_code(code)
{
}
