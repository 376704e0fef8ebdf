#pragma once
// The hex codec as the windows call it, on the codec's own tables. Text of
// the panes is encoded and decoded where it lies, piece by piece, into memory
// of the text engine: a selection of hundreds of megabytes needs no more than
// itself and its result, and a received chunk is encoded straight into the
// receive pane. The codec's exceptions and their messages are the codec's own.
#include "controls/MemoBuffer.h"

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
    const char *Data() const { return m_block->Data(); }
    qint64 Size() const { return m_size; }
    // All of them, zero bytes included, as text for a pane.
    MemoBuffer::Run All() const { return MemoBuffer::Run::Of(m_block, m_size); }
    // Read as a zero-terminated text: up to the first zero byte.
    MemoBuffer::Run UpToZero() const;

private:
    friend DecodedHex HexToBytes(const MemoBuffer &text, MemoBuffer::Range range, bool withoutSpaces);
    std::shared_ptr<MemoBuffer::Block> m_block;
    qint64 m_size = 0;
};

// Decodes bytes [range.start, range.end) of the text; withoutSpaces decodes
// it as RemoveSpaces would leave it. Malformed text throws the codec's
// Exception with the message the codec gives for that text.
DecodedHex HexToBytes(const MemoBuffer &text, MemoBuffer::Range range, bool withoutSpaces);
// Two upper-case digits for each byte of the run.
MemoBuffer::Run HexOf(const MemoBuffer::Run &bytes);
// The same for n bytes to out, which holds 2n characters.
void EncodeHex(const char *data, qint64 n, char *out);
