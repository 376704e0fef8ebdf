/*
 * Buffers the script mode's output in Sink objects and shapes the received bytes for them.
 * ReceivedWriter turns each chunk into hex pairs, raw bytes or 16-byte dump lines, and hands them
 * to its Sink through Put or Space/Commit. The Sink gathers bytes in a 64 KiB buffer and writes
 * them through WriteOut, which blocks as usual until the give-up flag is set, and from then on
 * waits at most a second without progress. ExpectWatch scans the same chunks on its own, keeping a
 * tail per string so that a match split across chunks is still found.
 */
#include "script/ScriptOutput.h"

#include "codec/HexText.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <unistd.h>
#include <utility>

size_t FormatStamp(char *out, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point at)
{
    const double ms = std::chrono::duration<double, std::milli>(at - start).count();
    // snprintf's count leaves out the terminating NUL, so 1234.5678 ms gives "1234.568 " and
    // returns 9.
    return size_t(std::snprintf(out, 32, "%.3f ", ms));
}

Sink::Sink(int fd, const std::atomic<bool> *pbGiveUp)
    : m_fd(fd), m_pbGiveUp(pbGiveUp), m_buffer(new char[kCapacity])
{
}

// How long the reader may take nothing, once the run is ending, before the
// rest is given up.
constexpr int kEndingGraceMs = 1000;

bool Sink::WriteOut(const char *data, size_t length)
{
    using Clock = std::chrono::steady_clock;
    const auto grace = std::chrono::milliseconds(kEndingGraceMs);
    // Reset after each write that makes progress: the grace counts from the reader's last take,
    // not from the call.
    auto until = Clock::now() + grace;
    while (length > 0 && m_iError == 0) {
        // Ending: a write waits only for room the reader has made, and takes
        // no more than a pipe is sure to hold then, so that it never blocks.
        const bool bEnding = m_pbGiveUp && m_pbGiveUp->load();
        // No room within the grace: EINTR is recorded, the rest is dropped, and later Puts fail at
        // once on m_iError.
        if (bEnding && !AwaitRoom(until)) {
            m_iError = EINTR;
            break;
        }
        // Once room was reported, a piece of at most PIPE_BUF does not wait for more room.
        const ssize_t n = ::write(m_fd, data, bEnding ? std::min(length, size_t(PIPE_BUF)) : length);
        if (n > 0) {
            data += n;
            length -= size_t(n);
            until = Clock::now() + grace;
        } else if (n < 0 && errno == EINTR) {
            // A signal: the next turn looks at the flag again.
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor handed down by the parent: wait for
            // room, as a blocking write would.
            pollfd room{m_fd, POLLOUT, 0};
            // While ending there is no unbounded poll; the next turn's AwaitRoom bounds the wait.
            if (!bEnding)
                ::poll(&room, 1, -1);
        } else {
            // A write that returns 0 with bytes left is taken as EIO, which ends the loop.
            m_iError = n < 0 ? errno : EIO;
        }
    }
    return m_iError == 0;
}

bool Sink::AwaitRoom(std::chrono::steady_clock::time_point until) const
{
    using Clock = std::chrono::steady_clock;
    for (;;) {
        // The truncating cast turns a sub-millisecond remainder into 0, which counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd room{m_fd, POLLOUT, 0};
        const int ready = ::poll(&room, 1, int(left));
        // A failed descriptor is ready too: its write says why.
        if (ready > 0)
            return true;
        // EINTR loops and recomputes what is left of the wait.
        if (ready < 0 && errno != EINTR)
            return true;
    }
}

void Sink::Interleave(Sink &a, Sink &b)
{
    // Links are mutual, and each Sink holds only one partner.
    a.m_pOther = &b;
    b.m_pOther = &a;
}

void Sink::Before()
{
    // Emptying the partner first puts its older bytes into the shared file ahead of this sink's.
    if (m_pOther && m_pOther->Pending())
        m_pOther->Flush();
}

bool Sink::Flush()
{
    // m_used is zeroed before the write, so bytes of a failed write are not retried.
    const size_t used = std::exchange(m_used, 0);
    return WriteOut(m_buffer.get(), used);
}

char *Sink::Space(size_t length)
{
    Before();
    // After the flush the buffer is empty, so any length up to kCapacity has room.
    if (m_used + length > kCapacity)
        Flush();
    return m_buffer.get() + m_used;
}

bool Sink::Put(const char *data, size_t length)
{
    if (m_iError)
        return false;
    Before();
    // A large piece (a read of a flood) goes out from where it is.
    if (m_used == 0 && length >= kCapacity / 2)
        return WriteOut(data, length);
    if (m_used + length <= kCapacity) {
        std::memcpy(m_buffer.get() + m_used, data, length);
        m_used += length;
        return true;
    }
    // Held bytes go first, then the piece itself, which keeps the order.
    return Flush() && WriteOut(data, length);
}

bool Sink::Splice(int pipe, size_t length)
{
    Before();
    if (!Flush())
        return false;
    while (length > 0 && m_bSplices) {
        const ssize_t n = ::splice(pipe, nullptr, m_fd, nullptr, length, SPLICE_F_MOVE);
        if (n > 0)
            length -= size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EAGAIN))
            m_bSplices = false;
        else {
            m_iError = n < 0 ? errno : EIO;
            return false;
        }
    }
    // The rest by reads of the pipe, through the buffer, as any other bytes.
    while (length > 0) {
        // The buffer was emptied by the Flush above, so it can serve as scratch for each read.
        const ssize_t n = ::read(pipe, m_buffer.get(), std::min(length, kCapacity));
        if (n < 0 && errno == EINTR)
            continue;
        // End of the pipe before length bytes have come counts as EIO.
        if (n <= 0) {
            m_iError = n < 0 ? errno : EIO;
            return false;
        }
        length -= size_t(n);
        if (!WriteOut(m_buffer.get(), size_t(n)))
            return false;
    }
    return true;
}

bool ReceivedWriter::Write(const char *data, size_t length, std::chrono::steady_clock::time_point at)
{
    // Kept for Stamp: a line this call opens or completes carries this arrival time.
    m_at = at;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    switch (m_format) {
    case OutputFormat::Raw:
        m_total += length;
        return m_sink.Put(data, length);
    case OutputFormat::Hex:
        if (!m_bLineOpen && length > 0) {
            Stamp();
            m_bLineOpen = true;
        }
        // The codec's own digits, in pieces that fit the sink.
        while (length > 0) {
            // Each byte becomes two digits, so a piece is at most 32768 bytes. 100000 bytes go out
            // as pieces of 32768, 32768, 32768 and 1696.
            const size_t n = std::min(length, Sink::Capacity() / 2);
            EncodeHexPairs(bytes, n, m_sink.Space(2 * n));
            m_sink.Commit(2 * n);
            m_total += n;
            bytes += n;
            length -= n;
        }
        return m_sink.Error() == 0;
    case OutputFormat::Dump:
        while (length > 0) {
            // A partial line waits in m_line for the next Write or for Finish. m_total counts only
            // lines already dumped, so it is the offset of the line being built: after 20 bytes it
            // is 16, with 4 bytes held.
            const size_t n = std::min(length, sizeof m_line - m_lineUsed);
            std::memcpy(m_line + m_lineUsed, bytes, n);
            m_lineUsed += n;
            bytes += n;
            length -= n;
            if (m_lineUsed == sizeof m_line) {
                DumpLine(m_line, m_lineUsed);
                m_total += m_lineUsed;
                m_lineUsed = 0;
            }
        }
        return m_sink.Error() == 0;
    }
    return false;
}

void ReceivedWriter::Stamp()
{
    if (m_pStart) {
        char stamp[32];
        m_sink.Put(stamp, FormatStamp(stamp, *m_pStart, m_at));
    }
}

void ReceivedWriter::EndLine()
{
    if (m_format == OutputFormat::Hex && m_bLineOpen)
        m_sink.Put("\n", 1);
    m_bLineOpen = false;
}

void ReceivedWriter::DumpLine(const unsigned char *bytes, size_t count)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    Stamp();
    // The longest line is 18 offset characters, 49 for the hex column, " |", 16 characters and
    // "|\n", which makes 87 and fits in 96.
    char *out = m_sink.Space(96);
    char *p = out + std::snprintf(out, 24, "%08llx  ", static_cast<unsigned long long>(m_total));
    for (size_t i = 0; i < 16; ++i) {
        if (i < count) {
            *p++ = kDigits[bytes[i] >> 4];
            *p++ = kDigits[bytes[i] & 15];
        } else {
            *p++ = ' ';
            *p++ = ' ';
        }
        *p++ = ' ';
        // An extra space after the eighth byte splits the hex column into two groups of eight.
        if (i == 7)
            *p++ = ' ';
    }
    *p++ = ' ';
    *p++ = '|';
    for (size_t i = 0; i < count; ++i)
        *p++ = bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.';
    *p++ = '|';
    *p++ = '\n';
    m_sink.Commit(size_t(p - out));
}

bool ReceivedWriter::Finish()
{
    EndLine();
    // With 20 bytes received, the lines start at 00000000 and 00000010, and a last line holds
    // 00000014. Nothing is printed when no bytes came.
    if (m_format == OutputFormat::Dump) {
        if (m_lineUsed > 0) {
            DumpLine(m_line, m_lineUsed);
            m_total += m_lineUsed;
            m_lineUsed = 0;
        }
        if (m_total > 0) {
            Stamp();
            char last[24];
            m_sink.Put(last, size_t(std::snprintf(last, sizeof last, "%08llx\n", static_cast<unsigned long long>(m_total))));
        }
    }
    return m_sink.Flush();
}

ExpectWatch::ExpectWatch(std::vector<std::string> expects)
{
    for (std::string &bytes : expects)
        m_expects.push_back({std::move(bytes), {}, false});
}

bool ExpectWatch::Feed(const char *data, size_t length)
{
    const std::string_view chunk(data, length);
    for (Expected &expected : m_expects) {
        if (expected.met)
            continue;
        // keep is one less than the string's length: a match that straddles chunks has at least
        // one byte in the new chunk.
        const size_t keep = expected.bytes.size() - 1;
        // The bytes may straddle chunks: the end of the last ones is kept.
        std::string edge = expected.tail;
        // The tail plus the chunk's first keep bytes covers the straddling matches, and chunk.find
        // covers the rest. With "OK\n", a tail of "O" and a chunk of "K\nmore", the edge is
        // "OK\n".
        edge.append(chunk.substr(0, std::min(length, keep)));
        if (edge.find(expected.bytes) != std::string::npos || chunk.find(expected.bytes) != std::string_view::npos) {
            expected.met = true;
            continue;
        }
        edge = expected.tail;
        // A chunk shorter than keep keeps older bytes: with keep 2, a tail of "ab" and a chunk of
        // "c", the new tail is "bc".
        edge.append(chunk.substr(length - std::min(length, keep)));
        expected.tail = edge.substr(edge.size() - std::min(edge.size(), keep));
    }
    // With no expected strings this is true, so callers check Any() first.
    return AllMet();
}

bool ExpectWatch::AllMet() const
{
    for (const Expected &expected : m_expects)
        if (!expected.met)
            return false;
    return true;
}
