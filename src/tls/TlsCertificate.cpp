/*
 * Turns a peer certificate into printable facts, and reads the two forms a user types for this
 * folder: SHA-256 fingerprints and ALPN lists. CertificateFacts fills each field through small
 * helpers that print OpenSSL names and times into a memory BIO and copy the result out. It formats
 * the certificate's digest with FormatSha256Fingerprint, whose upper-case, colon-joined form
 * ParseSha256Fingerprint accepts, so a printed fingerprint can be pinned as it stands. Subject
 * alternative names are kept only for DNS, email, URI and IP entries.
 */
#include "tls/TlsCertificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <memory>
#include <sys/socket.h>

namespace {
// Gives -1 for any character that is not a hex digit, which ParseSha256Fingerprint takes as a
// refusal.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Deleter for the memory BIOs below, so each one is freed on every return path, early ones
// included.
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied out before the
// caller's BIO is freed; an empty or failed BIO gives an empty string.
std::string BioText(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, std::size_t(length)) : std::string();
}

std::string NameText(const X509_NAME *name)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // A null name, or a BIO that could not be made, gives an empty string rather than a failure.
    if (!bio || !name)
        return {};
    // Bytes outside ASCII stay escaped (\XX): the name is outside input.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
    return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME *time)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || !time)
        return {};
    // ISO 8601 form is asked for instead of OpenSSL's default form with month names.
    ASN1_TIME_print_ex(bio.get(), time, ASN1_DTFLGS_ISO8601);
    return BioText(bio.get());
}

std::string AltNameText(const GENERAL_NAME *name)
{
    int type = 0;
    const ASN1_STRING *value = static_cast<const ASN1_STRING *>(GENERAL_NAME_get0_value(name, &type));
    if (!value)
        return {};
    const auto *data = ASN1_STRING_get0_data(value);
    const int length = ASN1_STRING_length(value);
    const auto text = [&](const char *prefix) {
        std::string result(prefix);
        for (int i = 0; i < length; ++i)
            result += data[i] >= 0x20 && data[i] < 0x7f ? char(data[i]) : '?';
        return result;
    };
    switch (type) {
    case GEN_DNS:
        return text("DNS:");
    case GEN_EMAIL:
        return text("email:");
    case GEN_URI:
        return text("URI:");
    case GEN_IPADD: {
        char address[INET6_ADDRSTRLEN] = {};
        const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
        if (family && inet_ntop(family, data, address, sizeof address))
            return std::string("IP Address:") + address;
        return "IP Address:<invalid>";
    }
    // Other kinds of name give an empty string, which CertificateFacts leaves out.
    default:
        return {};
    }
}
}

bool ParseSha256Fingerprint(std::string_view text, TlsSha256 &out)
{
    std::size_t digits = 0;
    int high = -1;
    for (const char c : text) {
        // Colons are skipped wherever they stand, so "AB:CD" and "ABCD" read alike.
        if (c == ':')
            continue;
        const int digit = HexDigit(c);
        // The 65th digit is refused before anything is written, so out is never written past its
        // 32 bytes.
        if (digit < 0 || digits == 64)
            return false;
        // Digits pair into bytes: the first of a pair waits in high, and the second completes
        // out[digits / 2]. For example, "AB" writes 0xAB to out[0] once digits reaches 1.
        if (high < 0) {
            high = digit;
        } else {
            out[digits / 2] = static_cast<unsigned char>(high << 4 | digit);
            high = -1;
        }
        ++digits;
    }
    // An odd count or fewer than 64 digits is refused; after a refusal out may already hold the
    // bytes of the pairs read so far.
    return digits == 64;
}

std::string FormatSha256Fingerprint(const TlsSha256 &digest)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    // 32 bytes need 95 characters (two digits each and 31 colons), so three per byte is enough.
    text.reserve(digest.size() * 3);
    for (const unsigned char byte : digest) {
        if (!text.empty())
            text += ':';
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

bool AlpnWireForm(std::string_view list, std::string &wire)
{
    wire.clear();
    if (list.empty())
        return true;
    // For example, "h2,http/1.1" gives the byte 2, "h2", the byte 8, then "http/1.1".
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        // An empty name at either end or between two commas (",h2" or "h2,,x") is refused, and so
        // is a name whose length would not fit its single length byte.
        if (name.empty() || name.size() > 255)
            return false;
        wire += char(name.size());
        wire += name;
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}

TlsSha256 CertificateSha256(X509 *certificate)
{
    TlsSha256 digest{};
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest.data(), &length);
    return digest;
}

std::string CertificateDate(X509 *certificate, bool bNotAfter)
{
    return TimeText(bNotAfter ? X509_get0_notAfter(certificate) : X509_get0_notBefore(certificate));
}

std::string CertificateSubject(X509 *certificate)
{
    return NameText(X509_get_subject_name(certificate));
}

TlsCertificateFacts CertificateFacts(X509 *certificate)
{
    TlsCertificateFacts facts;
    // A null certificate gives empty facts, whose Present() is false because sSha256 stays empty.
    if (!certificate)
        return facts;
    facts.sSubject = CertificateSubject(certificate);
    facts.sIssuer = NameText(X509_get_issuer_name(certificate));
    facts.sNotBefore = CertificateDate(certificate, false);
    facts.sNotAfter = CertificateDate(certificate, true);
    // X509_get_ext_d2i returns a decoded copy of the subjectAltName extension, or null when there
    // is none; the copy belongs to this function, and GENERAL_NAMES_free below releases it.
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        std::string text = AltNameText(sk_GENERAL_NAME_value(names, i));
        if (!text.empty())
            facts.altNames.push_back(std::move(text));
    }
    GENERAL_NAMES_free(names);
    facts.sSha256 = FormatSha256Fingerprint(CertificateSha256(certificate));
    return facts;
}
