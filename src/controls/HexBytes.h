#pragma once
// The hex codec as the windows call it: its result stays in the buffer the
// codec allocated, owned here with its length, so that a caller sends, writes
// or appends it without a further copy. The codec's exceptions pass through
// unchanged.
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
    friend CodecBuffer BytesToHex(const char *data, qsizetype size);
    friend CodecBuffer HexToBytes(const QByteArray &text);
    CodecBuffer(char *data, unsigned int size) : m_data(data), m_size(size) {}

    std::unique_ptr<char[]> m_data;
    qsizetype m_size;
};

// Two upper-case hex digits per byte.
CodecBuffer BytesToHex(const char *data, qsizetype size);
// The text exactly as given (spaces are the caller's business); malformed
// text throws the codec's Exception.
CodecBuffer HexToBytes(const QByteArray &text);
