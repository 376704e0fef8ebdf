#include "controls/HexBytes.h"

#include "codec/Rijndael_alg_fst.h"

CodecBuffer BytesToHex(const char *data, qsizetype size)
{
    unsigned int length = static_cast<unsigned int>(size);
    char *hex = EncryptedBufferToHexText(data, length);
    return CodecBuffer(hex, length);
}

CodecBuffer HexToBytes(const QByteArray &text)
{
    unsigned int length = static_cast<unsigned int>(text.size());
    char *bytes = HexTextToEncryptedBuffer(text.constData(), length);
    return CodecBuffer(bytes, length);
}
