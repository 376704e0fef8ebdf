#pragma once
// The per-user registry as Wirevane keeps it: one SQLite database holding a
// tree of keys with case-insensitive names, each key with typed values. It
// throws Exception on every failure and shows nothing; words for the operator
// are the registry functions' business.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct sqlite3;

enum HKEY : uint32_t { HKEY_CLASSES_ROOT = 0x80000000u, HKEY_CURRENT_USER = 0x80000001u, HKEY_LOCAL_MACHINE = 0x80000002u };

// Registry value types as stored.
enum : int { REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4 };

// $XDG_CONFIG_HOME/wirevane/registry.sqlite3, ~/.config when unset; read at
// each call so that tests can move it.
QString RegistryStorePath();

// One connection for one call of a registry function, inside one transaction
// that only Commit() keeps: a call that fails half-way leaves the store as it
// was. The file is opened on first need; reading never creates it.
//
// The store and its folder are the user's alone: a looser mode is tightened
// to 0600 and 0700, and another user's file or folder is a failure. A link in
// the store's place is followed.
//
// A file in the store's place that is not a database at all is set aside
// under a name of its own (registry.sqlite3.unreadable-YYYYMMDD-HHMMSS),
// never deleted, and the call goes on with a fresh store; `setAside` hears of
// it once, in 8-bit text naming both files, while no file is open. Instances
// take that step one at a time (registry.sqlite3.lock), so a fresh store that
// another one made is never taken for junk. A database that is not ours, a
// locked store and a failing disk are failures as before.
class RegistryStore {
public:
    using KeyId = int64_t;
    enum class Access { Read, Write };
    using Notice = std::function<void(const std::string &message)>;

    explicit RegistryStore(Access access, Notice setAside = {});
    ~RegistryStore();
    RegistryStore(const RegistryStore &) = delete;
    RegistryStore &operator=(const RegistryStore &) = delete;

    // The key, created with its missing parents when asked to; nothing when it
    // is absent (and not to be created) or cannot be named. Only
    // HKEY_CURRENT_USER has a store. A leading backslash names the same key
    // from the root and one trailing backslash is ignored; any other empty
    // name, or one of more than 255 characters, cannot be named.
    std::optional<KeyId> OpenKey(HKEY root, const QString &key, bool create);

    bool ValueExists(KeyId key, const QString &name);

    // Typed reads, as the registry object makes them: a value of another type
    // or size throws, and so does an absent one, except that an absent string
    // reads as empty.
    int32_t ReadDword(KeyId key, const QString &name);
    QByteArray ReadBinary(KeyId key, const QString &name, qsizetype size);
    QString ReadSz(KeyId key, const QString &name);

    // A value keeps the spelling of its name from its first write.
    void WriteDword(KeyId key, const QString &name, uint32_t value);
    void WriteBinary(KeyId key, const QString &name, const QByteArray &bytes);
    void WriteSz(KeyId key, const QString &name, const QString &text);

    // The direct subkeys in the registry's order: by name, case ignored.
    QStringList SubkeyNames(KeyId key);

    void Commit();

private:
    struct Stored {
        int type;
        QByteArray data;
    };
    std::optional<Stored> Value(KeyId key, const QString &name);
    void WriteValue(KeyId key, const QString &name, int type, const QByteArray &data);

    // False when there is nothing to read yet.
    bool Connect();
    // Moves the file that is not a database out of the way; the message.
    std::string SetAside();
    // Opens m_path, begins the transaction and finds or makes the schema.
    void Open();
    // Rolls back what was not committed and lets go of the file.
    void Close();
    void Exec(const char *sql);

    Access m_access;
    Notice m_setAside;
    bool m_hasSchema = false;
    QString m_path;
    sqlite3 *m_db = nullptr;
};
