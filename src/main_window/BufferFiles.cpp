#include "main_window/BufferFiles.h"

#include "platform/SysUtils.h"
#include "text/HexBytes.h"
#include "text/TextFiles.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kChunk = qint64(1) << 20;
// Its hex text, two characters a byte, must still have a length that the
// codec can carry.
constexpr qint64 kMaxLoadSize = (qint64(UINT_MAX) - 1) / 2;
// How often a wait for a FIFO's writer or a device looks at the cancel.
constexpr int kLookMs = 100;
// How often a save tries a FIFO again for a reader, and looks at the cancel.
constexpr int kReaderLookMs = 50;

// A descriptor closed on every way out.
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
};

QString SystemText(int code)
{
    return QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(code)));
}

// Whether `bytes` more fit in what the system has available; else why not.
QString MemoryRefusal(qint64 bytes)
{
    const qint64 available = AvailableMemory();
    if (available < 0 || bytes <= available)
        return QString();
    return QStringLiteral("it needs %1 bytes of memory and only %2 are available.").arg(bytes).arg(available);
}

// Text made as bytes are read: as themselves or as their hex digits, in
// blocks of the engine's memory.
class TextMaker {
public:
    TextMaker(bool asHex, qint64 expected) : m_asHex(asHex), m_expected(expected) {}

    // Room for up to `n` bytes read; then Took(n) with how many came.
    char *Room(qint64 n)
    {
        if (m_asHex) {
            m_chunk.resize(size_t(n));
            return m_chunk.data();
        }
        return Reserve(n);
    }
    void Took(qint64 n)
    {
        if (m_asHex)
            EncodeHex(m_chunk.data(), n, Reserve(2 * n));
        const qint64 made = m_asHex ? 2 * n : n;
        m_block->SetUsed(m_block->Used() + made);
        m_text.Insert(m_text.Length(), TextRun::Of(m_block, m_block->Used() - made, made));
        m_read += n;
    }
    qint64 Read() const { return m_read; }
    TextRun Take() { return std::move(m_text); }

private:
    // Room for n more characters: all of a known size at once, or block by
    // block when the size is not known.
    char *Reserve(qint64 n)
    {
        if (!m_block || m_block->Capacity() - m_block->Used() < n) {
            const qint64 left = m_expected - m_read;
            const qint64 wanted = m_expected >= 0 && left > 0 ? (m_asHex ? 2 * left : left) : TextBlock::kSize;
            m_block = TextBlock::New(std::max(n, wanted));
        }
        return m_block->Data() + m_block->Used();
    }

    bool m_asHex;
    qint64 m_expected;  // -1: not known
    qint64 m_read = 0;
    std::vector<char> m_chunk;
    std::shared_ptr<TextBlock> m_block;
    TextRun m_text;
};

// One read of up to n bytes. A file that can keep a reader waiting (a FIFO,
// a device) is read only once poll says it is ready, with a look at the
// cancel every tenth of a second: -1 with ECANCELED when cancelled.
ssize_t ReadReady(int fd, char *into, qint64 n, bool wait, const WorkProgress &progress)
{
    for (;;) {
        if (wait) {
            pollfd ready{fd, POLLIN, 0};
            // A FIFO whose writer has not come yet reports nothing here.
            const int rc = ::poll(&ready, 1, kLookMs);
            if (progress.Cancelled()) {
                errno = ECANCELED;
                return -1;
            }
            if (rc == 0 || (rc < 0 && errno == EINTR))
                continue;
        }
        const ssize_t part = ::read(fd, into, size_t(n));
        if (part >= 0 || (errno != EINTR && errno != EAGAIN))
            return part;
    }
}

// A file whose size is known (a device's is 0); what it holds beyond that
// size is refused.
QString ReadSized(int fd, qint64 size, bool wait, TextMaker &maker, WorkProgress &progress)
{
    while (maker.Read() < size && !progress.Cancelled()) {
        const qint64 want = std::min(kChunk, size - maker.Read());
        const ssize_t part = ReadReady(fd, maker.Room(want), want, wait, progress);
        if (part < 0 && errno == ECANCELED)
            return QString();
        if (part <= 0)
            return QStringLiteral("only %1 of its %2 bytes could be read%3.")
                .arg(maker.Read())
                .arg(size)
                .arg(part < 0 ? SystemText(errno) : QString());
        maker.Took(part);
        progress.Add(part);
    }
    if (progress.Cancelled())
        return QString();
    // A file that grew, a system file or a device whose size says 0: what
    // was read is not the whole file.
    char beyond;
    const ssize_t more = ReadReady(fd, &beyond, 1, wait, progress);
    if (more > 0)
        return QStringLiteral("it holds more than the %1 bytes of its size.").arg(size);
    if (more < 0 && errno != ECANCELED)
        return QStringLiteral("it could not be read to its end%1.").arg(SystemText(errno));
    return QString();
}

// A FIFO: read as it comes, until its writer is gone.
QString ReadStream(int fd, TextMaker &maker, WorkProgress &progress)
{
    while (!progress.Cancelled()) {
        if (maker.Read() >= kMaxLoadSize)
            return QStringLiteral("it holds more than %1 bytes.").arg(kMaxLoadSize);
        const QString refusal = MemoryRefusal(2 * kChunk);
        if (!refusal.isEmpty())
            return refusal;
        const ssize_t part = ReadReady(fd, maker.Room(kChunk), kChunk, true, progress);
        if (part > 0) {
            maker.Took(part);
            progress.Add(part);
        } else if (part == 0) {
            return QString();
        } else if (errno != ECANCELED) {
            return QStringLiteral("it could not be read to its end%1.").arg(SystemText(errno));
        }
    }
    return QString();
}

// Where a save's bytes go: the path with its symbolic links followed, so
// that the file a link points to is replaced and the link stays. A link to
// a file that does not exist yet names the file to make.
QByteArray FollowLinks(QByteArray path)
{
    // As many as the system follows; a loop then fails to open (ELOOP).
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        const ssize_t n = ::readlink(path.constData(), link, sizeof link);
        if (n <= 0 || n == ssize_t(sizeof link))
            break;
        const qsizetype slash = path.lastIndexOf('/');
        path = link[0] == '/' || slash < 0 ? QByteArray(link, n) : path.left(slash + 1) + QByteArray(link, n);
    }
    return path;
}

// A write to a pipe whose reader has gone fails with EPIPE rather than
// ending the program.
class NoPipeSignal {
public:
    NoPipeSignal()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    ~NoPipeSignal()
    {
        // Such a write raised the signal on this thread: taken here, never delivered.
        if (!sigismember(&m_before, SIGPIPE)) {
            const timespec now{0, 0};
            while (::sigtimedwait(&m_pipe, nullptr, &now) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    NoPipeSignal(const NoPipeSignal &) = delete;
    NoPipeSignal &operator=(const NoPipeSignal &) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_before;
};

// The new files of saves under way. A save that Cancel let go of may still
// be inside a slow write when the program ends; its file is removed then,
// so that it is not left beside the user's file. Never destroyed: such a
// worker can still reach it while the program ends.
struct BesideFiles {
    std::mutex mutex;
    std::vector<QByteArray> names;
};
void RemoveBesideFiles();
BesideFiles &Beside()
{
    static BesideFiles *const files = [] {
        std::atexit(RemoveBesideFiles);
        return new BesideFiles;
    }();
    return *files;
}
void RemoveBesideFiles()
{
    BesideFiles &files = Beside();
    const std::lock_guard lock(files.mutex);
    for (const QByteArray &name : files.names)
        ::unlink(name.constData());
    files.names.clear();
}
void KeepBeside(const QByteArray &name)
{
    BesideFiles &files = Beside();
    const std::lock_guard lock(files.mutex);
    files.names.push_back(name);
}
// The name is the target's now, or gone.
void ForgetBeside(const QByteArray &name)
{
    BesideFiles &files = Beside();
    const std::lock_guard lock(files.mutex);
    files.names.erase(std::remove(files.names.begin(), files.names.end(), name), files.names.end());
}
void RemoveBeside(const QByteArray &name)
{
    ::unlink(name.constData());
    ForgetBeside(name);
}

// The file a save writes: its own descriptor, and the new file beside the
// target that takes the target's name once all is written (empty: the
// target itself, written in place). What has not taken the name goes.
struct Output {
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output()
    {
        if (fd >= 0)
            ::close(fd);
        if (!beside.isEmpty())
            RemoveBeside(beside);
    }
    int fd = -1;
    QByteArray beside;
    // A regular file written in place is emptied only when its bytes are
    // ready, so that malformed text or a cancel before then leaves it whole.
    bool emptyFirst = false;
    bool replacesOld = false;
};

// Opens the existing file for writing without changing it. A FIFO with no
// reader yet refuses (ENXIO): it is tried again until a reader comes, with a
// look at the cancel each time (-1 with ECANCELED once cancelled).
int OpenExisting(const QByteArray &file, const WorkProgress &progress)
{
    for (;;) {
        const int fd = ::open(file.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO)
            return fd;
        struct stat status {};
        if (::stat(file.constData(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
            errno = ENXIO;
            return -1;
        }
        ::poll(nullptr, 0, kReaderLookMs);
        if (progress.Cancelled()) {
            errno = ECANCELED;
            return -1;
        }
    }
}

// A new file in the target's folder, for `file`; with the mode and owner of
// `old` when it replaces one (else as the umask makes a new file). 0, or the
// errno of the failure; -1 when the old file's owner cannot be kept.
int MakeBeside(const QByteArray &file, const struct stat *old, Output &out)
{
    const qsizetype slash = file.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : file.left(std::max<qsizetype>(slash, 1));
    // Hidden, and short enough for any name the target has.
    const QByteArray stem = folder + (folder.endsWith('/') ? "." : "/.") + file.mid(slash + 1).left(200) + ".wirevane-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const quint64 tag = QRandomGenerator::global()->generate64() & 0xFFFFFFFFFFFull;
        const QByteArray name = stem + QByteArray::number(tag, 36);
        out.fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
        if (out.fd < 0 && errno == EEXIST)
            continue;
        if (out.fd < 0)
            return errno;
        out.beside = name;
        KeepBeside(name);
        out.replacesOld = old != nullptr;
        if (!old)
            return 0;
        struct stat made {};
        if (::fstat(out.fd, &made) != 0)
            return errno;
        // A write in place would not keep the set-user and set-group bits either.
        const mode_t mode = old->st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
        if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
            ::fchown(out.fd, made.st_uid == old->st_uid ? uid_t(-1) : old->st_uid,
                     made.st_gid == old->st_gid ? gid_t(-1) : old->st_gid) != 0)
            return -1;
        return ::fchmod(out.fd, mode) == 0 ? 0 : errno;
    }
    return EEXIST;
}

// Opens where a save writes, into `out`: 0, also when the file did not open
// (out.fd is then -1), or the errno of a failure to report.
int OpenOutput(Output &out, const QByteArray &file, const WorkProgress &progress)
{
    struct stat old {};
    const int existing = OpenExisting(file, progress);
    if (existing < 0 && errno != ENOENT)
        return 0;
    if (existing >= 0) {
        if (::fstat(existing, &old) != 0 || !S_ISREG(old.st_mode)) {
            // A device or a pipe, written in place; it stays as it is until then.
            out.fd = existing;
            return 0;
        }
        ::close(existing);
    }
    const int made = MakeBeside(file, existing >= 0 ? &old : nullptr, out);
    if (made == 0)
        return 0;
    if (out.fd >= 0)
        ::close(std::exchange(out.fd, -1));
    if (!out.beside.isEmpty())
        RemoveBeside(std::exchange(out.beside, QByteArray()));
    // A full disk: the old file stays, and the operator is told.
    if (made == ENOSPC || made == EDQUOT || made == EIO || made == EMFILE || made == ENFILE || made == ENOMEM)
        return made;
    // The folder allows no new file, or the owner cannot be kept: in place,
    // as far as the file itself allows.
    out.fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    out.emptyFirst = true;
    return 0;
}

// The new file takes the target's name. One that replaces an old file is on
// the disk first, so that a crash leaves the old file or the new one, never
// an empty one; a file that is new is not waited for, as cp does not. Past
// the cancel's last chance, nothing stops the rename.
int Replace(Output &out, const QByteArray &file, WorkProgress &progress)
{
    if (out.replacesOld && ::fdatasync(out.fd) != 0)
        return errno;
    if (!progress.Commit())
        return ECANCELED;
    if (::rename(out.beside.constData(), file.constData()) != 0)
        return errno;
    ForgetBeside(std::exchange(out.beside, QByteArray()));
    return 0;
}

}  // namespace

LoadedText ReadTextFile(const QString &path, bool asHex, WorkProgress &progress)
{
    LoadedText loaded;
    progress.Begin(kLoadReading, -1);
    // Not waiting for a FIFO's writer here: ReadStream waits where Cancel reaches.
    const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || S_ISDIR(status.st_mode))
        return loaded;
    loaded.opened = true;
    try {
        if (!S_ISFIFO(status.st_mode)) {
            // A regular file is read as files are; a device only when ready.
            const bool wait = !S_ISREG(status.st_mode);
            if (!wait)
                ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
            const qint64 size = status.st_size;
            if (size > kMaxLoadSize) {
                loaded.refusal = QStringLiteral("it is too large to hold in memory (%1 bytes; at most %2).")
                                     .arg(size)
                                     .arg(kMaxLoadSize);
                return loaded;
            }
            loaded.refusal = MemoryRefusal(asHex ? 2 * size : size);
            if (!loaded.refusal.isEmpty())
                return loaded;
            progress.Begin(kLoadReading, size);
            TextMaker maker(asHex, size);
            loaded.refusal = ReadSized(file.fd, size, wait, maker, progress);
            loaded.text = maker.Take();
        } else {
            TextMaker maker(asHex, -1);
            loaded.refusal = ReadStream(file.fd, maker, progress);
            loaded.text = maker.Take();
        }
    } catch (const std::bad_alloc &) {
        loaded.refusal = QStringLiteral("there is not enough memory to hold its %1 bytes.").arg(status.st_size);
    }
    if (!loaded.refusal.isEmpty() || progress.Cancelled() || asHex) {
        if (!loaded.refusal.isEmpty())
            loaded.text = TextRun();
        return loaded;
    }
    // Read as a zero-terminated text: the file up to its first zero byte.
    const qint64 length = FirstZero(loaded.text, progress);
    progress.Begin(kLoadLines, length);
    // A short text before a zero byte does not keep the whole file's memory.
    const TextRun text = loaded.text.Part(0, length);
    loaded.text = length < loaded.text.Length() / 2 ? TextRun::Copy(text.ToByteArray().constData(), length) : text;
    loaded.breaks = FindLineBreaks(loaded.text, 0, length, &progress);
    // The lines of a raw file are indexed too, eight bytes each.
    loaded.refusal = MemoryRefusal(qint64(loaded.breaks.size()) * qint64(sizeof(qint64)));
    if (!loaded.refusal.isEmpty())
        loaded.text = TextRun();
    return loaded;
}

void SaveHexAsBytes(SaveTarget &target, const QString &path, const MemoBuffer::Run &hex, WorkProgress &progress)
{
    const NoPipeSignal quiet;
    progress.Begin(kSaveOpening, -1);
    if (progress.Cancelled())
        return;
    const QByteArray file = FollowLinks(QFile::encodeName(path));
    Output out;
    target.error = OpenOutput(out, file, progress);
    target.opened = out.fd >= 0 || target.error != 0;
    if (out.fd < 0 || progress.Cancelled())
        return;
    progress.Begin(kSaveDecoding, hex.Length());
    // Received hex taken as it came is not decoded: its bytes are the store's.
    const DecodedHex bytes = HexToBytes(hex, {0, hex.Length()}, true, progress);
    if (progress.Cancelled())
        return;
    progress.Begin(kSaveWriting, bytes.Size());
    if (out.emptyFirst && ::ftruncate(out.fd, 0) != 0) {
        target.error = errno;
        return;
    }
    target.error = WriteRun(out.fd, bytes.All(), progress);
    if (target.error == 0 && !out.beside.isEmpty())
        target.error = Replace(out, file, progress);
}
