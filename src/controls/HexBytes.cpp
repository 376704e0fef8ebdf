/*
 * Converts hex text to bytes and bytes to hex text on the codec's pair tables. The MemoBuffer
 * overload of HexToBytes walks the text span by span, passing runs of digits through
 * DecodeHexPairs into one block sized for half the text. A lone digit at the end of a span is
 * carried over to the next span. On any failure it decodes the whole text again through the
 * QByteArray overload, so the codec's own Exception and message come out. HexOf encodes a run into
 * a new block twice its length, one span at a time.
 */
#include "controls/HexBytes.h"

#include "codec/HexText.h"
#include "codec/Rijndael_alg_fst.h"

#include <algorithm>
#include <cstring>

CodecBuffer HexToBytes(const QByteArray &text)
{
    // Goes in as the text's size and comes back as the number of decoded bytes; CodecBuffer takes
    // the array-new buffer into a unique_ptr<char[]>.
    unsigned int length = static_cast<unsigned int>(text.size());
    char *bytes = HexTextToEncryptedBuffer(text.constData(), length);
    return CodecBuffer(bytes, length);
}

MemoBuffer::Run DecodedHex::UpToZero() const
{
    // The search stops at m_size: for the bytes 41 00 42 the length is 1, and with no zero byte it
    // is m_size.
    const void *zero = std::memchr(m_block->Data(), 0, size_t(m_size));
    const qint64 length = zero ? static_cast<const char *>(zero) - m_block->Data() : m_size;
    return MemoBuffer::Run::Of(m_block, length);
}

DecodedHex HexToBytes(const MemoBuffer &text, MemoBuffer::Range range, bool withoutSpaces)
{
    const qint64 length = std::max<qint64>(range.end - range.start, 0);
    DecodedHex decoded;
    // Half the text is the most the pairs can fill; spaces only lower the count, so "41 42", 5
    // bytes long, gets a block of 2.
    decoded.m_block = MemoBuffer::Block::New(length / 2);
    char *out = decoded.m_block->Data();
    qint64 made = 0;
    char carry = 0;
    bool odd = false;
    bool bad = false;
    // Digits in order, spaces already left out; a pair may straddle two calls.
    auto feed = [&](const char *digits, qint64 n) {
        if (bad || n <= 0)
            return;
        // The previous span ended on a single digit; it pairs with this span's first digit, so the
        // spans "4" and "142" give "41" and then "42".
        if (odd) {
            const char pair[2] = {carry, digits[0]};
            if (DecodeHexPairs(pair, 1, out + made) != 1) {
                bad = true;
                return;
            }
            ++made;
            ++digits;
            --n;
            odd = false;
        }
        const std::size_t pairs = std::size_t(n / 2);
        if (DecodeHexPairs(digits, pairs, out + made) != pairs) {
            bad = true;
            return;
        }
        made += qint64(pairs);
        // The trailing digit waits in carry for the next span, or leaves odd set if no span
        // follows.
        if (n & 1) {
            carry = digits[n - 1];
            odd = true;
        }
    };
    text.Text().ForEachSpan(range.start, length, [&](const char *data, qint64 n) {
        if (!withoutSpaces) {
            feed(data, n);
            return;
        }
        const char *end = data + n;
        // Each space ends a run of digits, and the carry joins digits across it, so "4 1" decodes
        // as "41", as it would once the spaces are removed.
        while (data < end && !bad) {
            const char *space = static_cast<const char *>(std::memchr(data, ' ', size_t(end - data)));
            const char *stop = space ? space : end;
            feed(data, stop - data);
            data = stop + (space ? 1 : 0);
        }
    });
    // If the codec throws, its Exception leaves here; if not, its result replaces the partly
    // filled block.
    if (bad || odd) {
        // The codec itself, on the whole text, says what is wrong with it.
        QByteArray whole = text.Bytes(range.start, length);
        if (withoutSpaces)
            whole.removeIf([](char c) { return c == ' '; });
        const CodecBuffer bytes = HexToBytes(whole);
        decoded.m_block = MemoBuffer::Block::New(bytes.Size());
        std::memcpy(decoded.m_block->Data(), bytes.Data(), size_t(bytes.Size()));
        made = bytes.Size();
    }
    // Records how many bytes of the block hold data, which can be fewer than its length / 2
    // capacity.
    decoded.m_block->SetUsed(made);
    decoded.m_size = made;
    return decoded;
}

void EncodeHex(const char *data, qint64 n, char *out)
{
    EncodeHexPairs(reinterpret_cast<const unsigned char *>(data), std::size_t(n), out);
}

MemoBuffer::Run HexOf(const MemoBuffer::Run &bytes)
{
    const qint64 length = bytes.Length();
    std::shared_ptr<MemoBuffer::Block> block = MemoBuffer::Block::New(2 * length);
    char *out = block->Data();
    // Each span writes 2n characters and moves out past them, so the spans' hex follows in order.
    bytes.ForEachSpan(0, length, [&out](const char *data, qint64 n) {
        EncodeHex(data, n, out);
        out += 2 * n;
    });
    block->SetUsed(2 * length);
    return MemoBuffer::Run::Of(std::move(block), 2 * length);
}
