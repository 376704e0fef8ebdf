#include "main_window/BufferFiles.h"

#include "files/SaveOutput.h"
#include "platform/SysUtils.h"
#include "text/HexBytes.h"
#include "text/TextFiles.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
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
    const std::string file = FollowLinks(QFile::encodeName(path).toStdString());
    SaveOutput out;
    target.error = out.Open(file, progress);
    target.opened = out.Fd() >= 0 || target.error != 0;
    if (out.Fd() < 0 || progress.Cancelled())
        return;
    progress.Begin(kSaveDecoding, hex.Length());
    try {
        // Received hex taken as it came is not decoded: its bytes are the store's.
        const DecodedHex bytes = HexToBytes(hex, {0, hex.Length()}, true, progress);
        if (progress.Cancelled())
            return;
        progress.Begin(kSaveWriting, bytes.Size());
        target.error = out.Begin(progress);
        if (target.error == 0)
            target.error = out.End(WriteRun(out.Fd(), bytes.All(), progress), progress);
    } catch (const StoreReadError &failure) {
        target.error = failure.Code();
    }
}
