#pragma once
// Where the script mode's bytes go: a descriptor written in large pieces,
// and the received bytes shaped as standard output shows them.
#include "script/ScriptOptions.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The time prefix of a log or data line: the milliseconds from `start` to
// `at`, three decimals, and a space. Returns its length; out holds 32 bytes.
size_t FormatStamp(char *out, std::chrono::steady_clock::time_point start,
                   std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

// Gathers what is put and writes it when its buffer is full or on Flush,
// so that a flood costs few writes. A write blocks while the reader does not
// read, which holds the sender back. Once *pbGiveUp is set (a stop signal,
// the time-out) it waits only while the reader keeps taking bytes: what
// arrived still reaches a slow reader, and one that has stopped cannot hold
// the end back.
class Sink {
public:
    Sink(int fd, const std::atomic<bool> *pbGiveUp);
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    void SetDescriptor(int fd) { m_fd = fd; }
    int Descriptor() const { return m_fd; }
    // Two sinks that write to one file (`2>&1`): before either takes bytes,
    // what the other holds is written, so the file gets them in the order
    // they were put.
    static void Interleave(Sink &a, Sink &b);
    bool Interleaved() const { return m_pOther != nullptr; }
    bool Put(const char *data, size_t length);
    // Room for up to `length` bytes (at most Capacity()); Commit says how many
    // of them were written.
    char *Space(size_t length);
    void Commit(size_t length) { m_used += length; }
    bool Flush();
    // Moves length bytes out of pipe (a pipe the caller filled) to the
    // descriptor without copying them, after what is held. Where the kernel
    // will not splice to the descriptor, the bytes are read and written, and
    // Splices() says so from then on.
    bool Splice(int pipe, size_t length);
    bool Splices() const { return m_bSplices; }
    bool Pending() const { return m_used > 0; }
    // errno of the write that failed; 0 while none has.
    int Error() const { return m_iError; }
    static constexpr size_t Capacity() { return kCapacity; }

private:
    static constexpr size_t kCapacity = size_t(64) << 10;
    bool WriteOut(const char *data, size_t length);
    // Room to write, or false once `until` has passed without any.
    bool AwaitRoom(std::chrono::steady_clock::time_point until) const;
    void Before();

    int m_fd;
    Sink *m_pOther = nullptr;
    const std::atomic<bool> *m_pbGiveUp;
    std::unique_ptr<char[]> m_buffer;
    size_t m_used = 0;
    int m_iError = 0;
    bool m_bSplices = true;
};

// The received bytes as standard output shows them: the receive pane's
// upper-case hex, one line per burst of arrivals, the bytes unchanged, or
// lines as `hexdump -Cv` prints them. Hex and dump lines may start with the
// time (see FormatStamp).
class ReceivedWriter {
public:
    ReceivedWriter(Sink &sink, OutputFormat format) : m_sink(sink), m_format(format) {}
    void SetTimestamps(const std::chrono::steady_clock::time_point *pStart) { m_pStart = pStart; }
    // `at`: when the bytes arrived, the time a line they start or end carries.
    bool Write(const char *data, size_t length, std::chrono::steady_clock::time_point at);
    // A burst has ended: the hex's line ends here.
    void EndLine();
    // What ends the output: the hex's line break, the dump's last line and
    // its final offset.
    bool Finish();

private:
    void DumpLine(const unsigned char *bytes, size_t count);
    void Stamp();

    Sink &m_sink;
    OutputFormat m_format;
    const std::chrono::steady_clock::time_point *m_pStart = nullptr;
    std::chrono::steady_clock::time_point m_at;
    uint64_t m_total = 0;
    bool m_bLineOpen = false;
    unsigned char m_line[16] = {};
    size_t m_lineUsed = 0;
};

// Watches the received bytes for every expected string, across chunks.
class ExpectWatch {
public:
    explicit ExpectWatch(std::vector<std::string> expects);
    bool Any() const { return !m_expects.empty(); }
    // True once every expected string has come.
    bool Feed(const char *data, size_t length);
    bool AllMet() const;

private:
    struct Expected {
        std::string bytes;
        std::string tail;  // the last bytes, less than one string's length
        bool met = false;
    };
    std::vector<Expected> m_expects;
};
