#pragma once
// The hex codec as the windows call it, on the codec's own tables. Text of
// the panes is encoded and decoded where it lies, piece by piece, into memory
// of the text engine: a selection of hundreds of megabytes needs no more than
// itself and its result, and received hex that is decoded as it came is not
// decoded at all: its bytes are the store's. The codec's exceptions and
// their messages are the codec's own.
//
// The long conversions report to a WorkProgress and stop early once it is
// cancelled; a result made after a cancel is incomplete, to be dropped.
#include "text/MemoBuffer.h"
#include "text/WorkProgress.h"

#include <QByteArray>

#include <memory>

class CodecBuffer {
public:
    // Zero-terminated one byte past Size(), as the codec returns it.
    const char *Data() const { return m_data.get(); }
    qsizetype Size() const { return m_size; }
    // All of it, zero bytes included.
    QByteArray Bytes() const { return QByteArray(m_data.get(), m_size); }
    // Read as a zero-terminated text: up to the first zero byte.
    QByteArray UpToZero() const { return QByteArray(m_data.get()); }

private:
    friend CodecBuffer HexToBytes(const QByteArray &text);
    CodecBuffer(char *data, unsigned int size) : m_data(data), m_size(size) {}

    std::unique_ptr<char[]> m_data;
    qsizetype m_size;
};

// The text exactly as given (spaces are the caller's business); malformed
// text throws the codec's Exception.
CodecBuffer HexToBytes(const QByteArray &text);

// The bytes that hex text of a pane stands for.
class DecodedHex {
public:
    qint64 Size() const { return m_bytes.Length(); }
    // All of them, zero bytes included, as text for a pane.
    const MemoBuffer::Run &All() const { return m_bytes; }
    // Read as a zero-terminated text: up to the first zero byte, found when
    // asked (progress can stop the search; what it then returns is incomplete).
    MemoBuffer::Run UpToZero(WorkProgress &progress = NoProgress()) const;
    // All of them in one piece of memory: in place, or copied once.
    MemoBuffer::HeldBytes Contiguous() const { return m_bytes.Contiguous(0, Size()); }

private:
    friend DecodedHex HexToBytes(const MemoBuffer::Run &text, MemoBuffer::Range range, bool withoutSpaces,
                                 WorkProgress &progress);
    MemoBuffer::Run m_bytes;
};

// Decodes characters [range.start, range.end) of the text; withoutSpaces
// decodes it as RemoveSpaces would leave it. Malformed text throws the
// codec's Exception with the message the codec gives for that text.
// Progress counts characters of the range.
DecodedHex HexToBytes(const MemoBuffer::Run &text, MemoBuffer::Range range, bool withoutSpaces,
                      WorkProgress &progress = NoProgress());
inline DecodedHex HexToBytes(const MemoBuffer &text, MemoBuffer::Range range, bool withoutSpaces)
{
    return HexToBytes(text.Text(), range, withoutSpaces);
}
// Where the run ends when read as a zero-terminated text: at its first zero
// byte, or its length (also once progress is cancelled).
qint64 FirstZero(const MemoBuffer::Run &run, const WorkProgress &progress = NoProgress());
// Two upper-case digits for each byte of the run; progress counts its bytes.
MemoBuffer::Run HexOf(const MemoBuffer::Run &bytes, WorkProgress &progress = NoProgress());
// The same for n bytes to out, which holds 2n characters.
void EncodeHex(const char *data, qint64 n, char *out);
