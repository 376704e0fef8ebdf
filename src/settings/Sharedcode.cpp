/*
 * Implements the registry functions over RegistryStore, which gives each call its own store and
 * transaction. A call opens the key, converts between a Variant kind and a DWORD, 8-byte binary or
 * string value, and commits on write. Any Exception becomes a "Problem Detected" box whose prefix
 * names the function. Reads and key listings can look under HKEY_CURRENT_USER first and then fall
 * back to the given root. A store set aside as unreadable is reported through the same box and
 * prefix while the call goes on.
 */
#include "settings/Sharedcode.h"

#include "base/Exception.h"
#include "platform/Dialogs.h"

#include <QtEndian>

#include <bit>
#include <optional>

namespace {

// Floats, dates and currency are stored as 8 little-endian bytes.
constexpr qsizetype kBinary8 = 8;

QByteArray Binary8(uint64_t value)
{
    // Eight zero bytes are overwritten in little-endian order, so a value of 1 becomes 01 00 00 00
    // 00 00 00 00.
    QByteArray bytes(kBinary8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

uint64_t ReadBinary8(RegistryStore &registry, RegistryStore::KeyId key, const QString &name)
{
    // ReadBinary throws unless the stored value is binary and exactly kBinary8 bytes long, so
    // constData always points at eight bytes here.
    return qFromLittleEndian<uint64_t>(registry.ReadBinary(key, name, kBinary8).constData());
}

double ReadFloat(RegistryStore &registry, RegistryStore::KeyId key, const QString &name)
{
    // Reinterprets the bits that WriteToRegistry stored with bit_cast, so a double round-trips
    // exactly rather than being converted numerically.
    return std::bit_cast<double>(ReadBinary8(registry, key, name));
}

constexpr char kWritePrefix[] = "Internal Error in [method WriteToRegistry()] msg: ";
constexpr char kReadPrefix[] = "Internal Error in [ReadFromRegistry()] msg: ";
constexpr char kKeysPrefix[] = "Internal Error in [ReadKeysFromRegistry()] msg: ";

// The message is 8-bit text, as every exception message is.
void ShowProblem(const char *prefix, const std::string &message)
{
    // fromLatin1 maps each byte to one character, matching the 8-bit message; the prefix's own
    // trailing space separates it from the message.
    MessageBox(nullptr, QString::fromLatin1(prefix) + QString::fromLatin1(message.data(), qsizetype(message.size())),
               QStringLiteral("Problem Detected"), MB_OK | MB_TASKMODAL);
}

// A store that was no database has been set aside; the call goes on.
RegistryStore::Notice ShowSetAside(const char *prefix)
{
    // Capturing the pointer is enough because every prefix passed in is a namespace-scope constant
    // array that outlives the store.
    return [prefix](const std::string &message) { ShowProblem(prefix, message); };
}

} // namespace

bool WriteToRegistry(HKEY root, const QString &key, const QString &valueName, const Variant &value,
                     const QString &computer)
{
    // An empty key or value name returns false without opening the store or showing a box.
    if (key.isEmpty() || valueName.isEmpty())
        return false;
    // There is no remote registry to connect to: the connection fails.
    if (!computer.isEmpty())
        return false;

    bool result = false;
    try {
        // Write access may create the store; a set-aside notice is shown and the write goes on
        // with a fresh store.
        RegistryStore registry(RegistryStore::Access::Write, ShowSetAside(kWritePrefix));
        const std::optional<RegistryStore::KeyId> id = registry.OpenKey(root, key, true);
        // Leaving here skips Commit, so the store's destructor rolls back any keys created; this
        // is a quiet false with no box.
        if (!id)
            return false;
        switch (value.Kind()) {
        case varSmallint:
        case varInteger:
            // Smallint and Integer are stored as a DWORD through uint32_t; -1 is stored as
            // 0xFFFFFFFF, and because ReadDword returns int32_t it reads back as -1.
            registry.WriteDword(*id, valueName, uint32_t(value.ToInt()));
            result = true;
            break;
        case varSingle:
        case varDouble:
        case varDate:
            // Single is widened to double and Date is stored as its double; bit_cast keeps every
            // bit for ReadFloat.
            registry.WriteBinary(*id, valueName, Binary8(std::bit_cast<uint64_t>(value.ToDouble())));
            result = true;
            break;
        case varCurrency:
            // Casting the int64 currency to uint64 keeps the two's-complement bits; the read casts
            // back to int64_t, so negative amounts survive.
            registry.WriteBinary(*id, valueName, Binary8(uint64_t(value.ToCurrency())));
            result = true;
            break;
        case varOleStr:
        case varByte:
        case varString:
            registry.WriteSz(*id, valueName, value.ToString());
            result = true;
            break;
        case varBoolean:
            // A boolean is stored as DWORD 1 or 0; the read side treats any nonzero DWORD as true.
            registry.WriteDword(*id, valueName, value.ToBool() ? 1 : 0);
            result = true;
            break;
        default:
            break; // the key stays, the value is not written
        }
        // Commit also runs for an unhandled kind, so a key created on the way persists even though
        // the result is false.
        registry.Commit();
    } catch (const Exception &error) {
        // The store was destroyed when the try block ended, so its transaction is already rolled
        // back and no file is open while the box shows.
        ShowProblem(kWritePrefix, error.what());
        result = false;
    }
    return result;
}

Variant ReadFromRegistry(HKEY root, const QString &key, const QString &valueName, int wantedKind,
                         bool currentUserFirst, const QString &computer)
{
    Variant result = Variant::Null();
    if (key.isEmpty())
        return result;
    if (!computer.isEmpty())
        return Variant(int32_t(0));

    try {
        RegistryStore registry(RegistryStore::Access::Read, ShowSetAside(kReadPrefix));
        for (;;) {
            bool found = false;
            // With currentUserFirst, the first pass looks under HKEY_CURRENT_USER; if nothing is
            // found, the flag is cleared and the given root is tried once.
            if (const std::optional<RegistryStore::KeyId> id =
                    registry.OpenKey(currentUserFirst ? HKEY_CURRENT_USER : root, key, false)) {
                // An empty value name counts as found as soon as the key exists, which also ends
                // the loop.
                found = valueName.isEmpty() || registry.ValueExists(*id, valueName);
                if (found) {
                    switch (wantedKind) {
                    case varSmallint:
                    case varInteger:
                        // A value of another type or size throws here; the catch shows it and the
                        // caller gets Null.
                        result = Variant(registry.ReadDword(*id, valueName));
                        break;
                    case varSingle:
                    case varDouble:
                        result = Variant(ReadFloat(registry, *id, valueName));
                        break;
                    case varCurrency:
                        result = Variant::Currency(int64_t(ReadBinary8(registry, *id, valueName)));
                        break;
                    case varDate:
                        result = Variant::Date(ReadFloat(registry, *id, valueName));
                        break;
                    case varOleStr:
                    case varByte:
                        result = Variant(registry.ReadSz(*id, valueName));
                        break;
                    case varBoolean:
                        result = Variant(registry.ReadDword(*id, valueName) != 0);
                        break;
                    case varString:
                        // For varString, an absent or empty string leaves the result Null, whereas
                        // varOleStr and varByte give an empty string.
                        if (QString text = registry.ReadSz(*id, valueName); !text.isEmpty())
                            result = Variant(text);
                        break;
                    default:
                        break;
                    }
                }
            }
            // The loop runs at most two passes: it stops after a hit or after the pass on the
            // given root.
            if (found || !currentUserFirst)
                break;
            currentUserFirst = false;
        }
    } catch (const Exception &error) {
        ShowProblem(kReadPrefix, error.what());
        result = Variant::Null();
    }
    return result;
}

std::unique_ptr<QStringList> ReadKeysFromRegistry(HKEY root, const QString &key, bool currentUserFirst,
                                                  const QString &computer)
{
    // A list is always returned and owned by the caller; it is empty for an empty key, a remote
    // computer, an absent key or a failure.
    auto list = std::make_unique<QStringList>();
    if (key.isEmpty() || !computer.isEmpty())
        return list;

    try {
        RegistryStore registry(RegistryStore::Access::Read, ShowSetAside(kKeysPrefix));
        for (;;) {
            const std::optional<RegistryStore::KeyId> id =
                registry.OpenKey(currentUserFirst ? HKEY_CURRENT_USER : root, key, false);
            // A key that exists but has no subkeys yields an empty list and still stops the
            // search, with no fallback to the root.
            if (id)
                *list = registry.SubkeyNames(*id);
            if (id || !currentUserFirst)
                break;
            currentUserFirst = false;
        }
    } catch (const Exception &error) {
        ShowProblem(kKeysPrefix, error.what());
    }
    return list;
}

void RemoveSpaces(QByteArray &text)
{
    // Only byte 32 is removed; the remaining bytes close up in their original order.
    text.removeIf([](char c) { return c == ' '; });
}
