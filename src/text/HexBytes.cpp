#include "text/HexBytes.h"

#include "base/Exception.h"
#include "codec/HexText.h"
#include "codec/Rijndael_alg_fst.h"
#include "text/ReceivedStore.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Pieces are cut to this size between looks at the progress.
constexpr qint64 kSlice = qint64(4) << 20;

// Hex digits in, bytes out, in the order they come; a digit pair may be cut
// between two calls. Bytes of received hex taken as they came are handed on
// as pieces of the store, without a copy.
class Decoder {
public:
    explicit Decoder(qint64 most) : m_most(most) {}

    bool Bad() const { return m_bad || m_odd; }

    void Digits(const char *digits, qint64 n)
    {
        if (m_bad || n <= 0)
            return;
        char *out = Room();
        if (m_odd) {
            const char pair[2] = {m_carry, digits[0]};
            if (DecodeHexPairs(pair, 1, out) != 1) {
                m_bad = true;
                return;
            }
            Wrote(1);
            ++out;
            ++digits;
            --n;
            m_odd = false;
        }
        const std::size_t pairs = std::size_t(n / 2);
        if (DecodeHexPairs(digits, pairs, out) != pairs) {
            m_bad = true;
            return;
        }
        Wrote(qint64(pairs));
        if (n & 1) {
            m_carry = digits[n - 1];
            m_odd = true;
        }
    }

    // Characters [from, from + n) of a piece of received hex.
    void Stored(const TextPiece &piece, qint64 from, qint64 n)
    {
        if (m_bad)
            return;
        if (m_odd) {
            char digit;
            piece.Read(from, 1, &digit);
            Digits(&digit, 1);
            ++from;
            --n;
        }
        if ((piece.offset + from) % 2 != 0) {
            // Pairs of the text straddle the stored bytes: decode its digits.
            Read(piece, from, n);
            return;
        }
        const qint64 bytes = n / 2;
        if (bytes > 0)
            m_out.Insert(m_out.Length(), TextRun::OfStored(piece.store, (piece.offset + from) / 2, bytes));
        if (n & 1)
            Read(piece, from + n - 1, 1);
    }

    TextRun Take() { return std::move(m_out); }

private:
    void Read(const TextPiece &piece, qint64 from, qint64 n)
    {
        char digits[4096];
        for (qint64 done = 0; done < n && !m_bad;) {
            const qint64 m = std::min<qint64>(n - done, sizeof digits);
            piece.Read(from + done, m, digits);
            Digits(digits, m);
            done += m;
        }
    }

    char *Room()
    {
        // At most a byte for every two digits of the whole range is ever needed.
        if (!m_block)
            m_block = TextBlock::New(std::max<qint64>(m_most, 1));
        return m_block->Data() + m_block->Used();
    }

    void Wrote(qint64 n)
    {
        if (n <= 0)
            return;
        const qint64 at = m_block->Used();
        m_block->SetUsed(at + n);
        m_out.Insert(m_out.Length(), TextRun::Of(m_block, at, n));
    }

    qint64 m_most;
    std::shared_ptr<TextBlock> m_block;
    TextRun m_out;
    char m_carry = 0;
    bool m_odd = false;
    bool m_bad = false;
};

// Text that is not all hex digits: the codec's parser decides, with its own
// message, on the text as it is handed to the codec (without its spaces,
// where asked, and read up to its first zero byte). Made and parsed a slice
// at a time, with a look at the cancel, as a text of hundreds of megabytes
// would hold the worker for seconds. Cancelled, it returns nothing.
TextRun ByTheCodec(const TextRun &text, qint64 start, qint64 length, bool withoutSpaces, WorkProgress &progress)
{
    progress.Begin(progress.Step(), length);
    QByteArray whole;
    whole.reserve(length);
    bool atZero = false;
    const auto take = [&](const char *data, qint64 n) {
        if (atZero)
            return;
        if (const void *zero = std::memchr(data, 0, size_t(n))) {
            n = static_cast<const char *>(zero) - data;
            atZero = true;
        }
        const char *end = data + n;
        while (data < end) {
            const void *space = withoutSpaces ? std::memchr(data, ' ', size_t(end - data)) : nullptr;
            const char *stop = space ? static_cast<const char *>(space) : end;
            whole.append(data, stop - data);
            data = stop + (space ? 1 : 0);
        }
    };
    for (qint64 done = 0; done < length && !atZero && !progress.Cancelled();) {
        const qint64 m = std::min(length - done, kSlice);
        text.ForEachSpan(start + done, m, take);
        progress.Add(m);
        done += m;
    }
    const std::size_t pairs = std::size_t(whole.size() / 2);
    std::shared_ptr<TextBlock> bytes = TextBlock::New(std::max<qint64>(qint64(pairs), 1));
    std::size_t good = 0;
    while (good < pairs && !progress.Cancelled()) {
        const std::size_t n = std::min<std::size_t>(pairs - good, std::size_t(kSlice));
        const std::size_t decoded = DecodeHexPairs(whole.constData() + 2 * good, n, bytes->Data() + good);
        good += decoded;
        if (decoded < n)
            break;
    }
    if (progress.Cancelled())
        return TextRun();
    if (good < pairs || whole.size() % 2 != 0) {
        // The message holds the whole text.
        std::string message = Hex2BytesErrorHead(whole.constData(), std::size_t(whole.size()), good);
        message.reserve(message.size() + std::size_t(whole.size()) + 1);
        for (qsizetype at = 0; at < whole.size() && !progress.Cancelled(); at += kSlice)
            message.append(whole.constData() + at, std::size_t(std::min<qsizetype>(kSlice, whole.size() - at)));
        if (progress.Cancelled())
            return TextRun();
        message.push_back(']');
        whole = QByteArray();
        throw Exception(std::move(message));
    }
    // All digits up to a zero byte: the codec gives the bytes before it.
    bytes->SetUsed(qint64(pairs));
    return TextRun::Of(std::move(bytes), qint64(pairs));
}

}  // namespace

CodecBuffer HexToBytes(const QByteArray &text)
{
    unsigned int length = static_cast<unsigned int>(text.size());
    char *bytes = HexTextToEncryptedBuffer(text.constData(), length);
    return CodecBuffer(bytes, length);
}

DecodedHex HexToBytes(const MemoBuffer::Run &text, MemoBuffer::Range range, bool withoutSpaces, WorkProgress &progress)
{
    const qint64 length = std::max<qint64>(range.end - range.start, 0);
    Decoder decoder(length / 2);
    auto digits = [&](const char *data, qint64 n) {
        if (!withoutSpaces) {
            decoder.Digits(data, n);
            return;
        }
        const char *end = data + n;
        while (data < end && !decoder.Bad()) {
            const char *space = static_cast<const char *>(std::memchr(data, ' ', size_t(end - data)));
            const char *stop = space ? space : end;
            decoder.Digits(data, stop - data);
            data = stop + (space ? 1 : 0);
        }
    };
    qint64 at = range.start;
    text.ForEachPiece(range.start, length, [&](const TextPiece &piece, qint64 offset, qint64 n) {
        for (qint64 done = 0; done < n && !decoder.Bad() && !progress.Cancelled();) {
            const qint64 m = std::min(n - done, kSlice);
            if (piece.store && piece.hex)
                decoder.Stored(piece, offset + done, m);
            else
                text.ForEachSpan(at + done, m, digits);
            progress.Add(m);
            done += m;
        }
        at += n;
    });
    DecodedHex decoded;
    if (progress.Cancelled())
        return decoded;
    if (decoder.Bad())
        decoded.m_bytes = ByTheCodec(text, range.start, length, withoutSpaces, progress);
    else
        decoded.m_bytes = decoder.Take();
    return decoded;
}

qint64 FirstZero(const MemoBuffer::Run &run, const WorkProgress &progress)
{
    // A slice at a time, so that the search ends where the zero is.
    for (qint64 at = 0; at < run.Length() && !progress.Cancelled();) {
        const qint64 n = std::min(run.Length() - at, kSlice);
        qint64 zero = -1;
        qint64 offset = at;
        run.ForEachSpan(at, n, [&](const char *data, qint64 m) {
            if (zero < 0)
                if (const void *found = std::memchr(data, 0, size_t(m)))
                    zero = offset + (static_cast<const char *>(found) - data);
            offset += m;
        });
        if (zero >= 0)
            return zero;
        at += n;
    }
    return run.Length();
}

MemoBuffer::Run DecodedHex::UpToZero(WorkProgress &progress) const
{
    return m_bytes.Part(0, FirstZero(m_bytes, progress));
}

void EncodeHex(const char *data, qint64 n, char *out)
{
    EncodeHexPairs(reinterpret_cast<const unsigned char *>(data), std::size_t(n), out);
}

MemoBuffer::Run HexOf(const MemoBuffer::Run &bytes, WorkProgress &progress)
{
    const qint64 length = bytes.Length();
    std::shared_ptr<TextBlock> block = TextBlock::New(2 * length);
    char *out = block->Data();
    for (qint64 done = 0; done < length && !progress.Cancelled();) {
        const qint64 m = std::min(length - done, kSlice);
        bytes.ForEachSpan(done, m, [&out](const char *data, qint64 n) {
            EncodeHex(data, n, out);
            out += 2 * n;
        });
        progress.Add(m);
        done += m;
    }
    block->SetUsed(2 * length);
    return MemoBuffer::Run::Of(std::move(block), 2 * length);
}
