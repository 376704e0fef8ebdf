#include "settings/Sharedcode.h"

#include "base/Exception.h"
#include "platform/Dialogs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Long enough to outlast another instance's write, short enough that a stuck
// one ends in a message rather than a hung window.
constexpr int kBusyTimeoutMs = 5000;
// The registry refuses longer key names.
constexpr int kMaxKeyNameLength = 255;
// Keys whose parent is 0 hang directly under HKEY_CURRENT_USER.
constexpr int64_t kRootKeyId = 0;

const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID;";

// Names compare as the registry compares them: each character upper-cased on
// its own, so no name ever folds into one of another length.
QByteArray Fold(const QString &name)
{
    QString folded(name);
    for (QChar &c : folded)
        c = c.toUpper();
    return folded.toUtf8();
}

std::string Local(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

[[noreturn]] void FileError(const char *what, const QString &path, int error)
{
    throw Exception(std::string(what) + " \"" + Local(path) + "\": " + std::strerror(error));
}

// Creates the missing folders of `dir` private to the user; folders that
// already exist are left as they are.
void MakeFolders(const QString &dir)
{
    const QString clean = QDir::cleanPath(dir);
    qsizetype from = 1;
    for (;;) {
        const qsizetype slash = clean.indexOf(QLatin1Char('/'), from);
        const QString part = slash < 0 ? clean : clean.left(slash);
        const std::string local = Local(part);
        if (::mkdir(local.c_str(), 0700) == 0) {
            ::chmod(local.c_str(), 0700); // the umask may have taken the owner's bits
        } else if (errno == EEXIST) {
            struct stat st {};
            if (::stat(local.c_str(), &st) != 0)
                FileError("Cannot use the folder", part, errno);
            if (!S_ISDIR(st.st_mode))
                FileError("Cannot use the folder", part, ENOTDIR);
        } else {
            FileError("Cannot create the folder", part, errno);
        }
        if (slash < 0)
            return;
        from = slash + 1;
    }
}

// Creates the store file readable and writable by the user only, before
// SQLite would create it with the umask's mode.
void CreateStoreFile(const QString &path)
{
    MakeFolders(QFileInfo(path).absolutePath());
    const std::string local = Local(path);
    const int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    } else if (errno != EEXIST) {
        FileError("Cannot create the settings store", path, errno);
    }
}

class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            Fail();
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &Bind(int index, int64_t value)
    {
        Check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement &BindText(int index, const QByteArray &utf8)
    {
        Check(sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &BindBlob(int index, const QByteArray &bytes)
    {
        // A zero-length blob must still be a blob, not NULL.
        Check(sqlite3_bind_blob(stmt_, index, bytes.constData() ? bytes.constData() : "", int(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }

    // True while there is a row.
    bool Step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        Fail();
    }

    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    QByteArray Bytes(int column) const
    {
        const void *data = sqlite3_column_blob(stmt_, column);
        return QByteArray(static_cast<const char *>(data), sqlite3_column_bytes(stmt_, column));
    }
    QString Text(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
        return QString::fromUtf8(data, sqlite3_column_bytes(stmt_, column));
    }

private:
    void Check(int rc)
    {
        if (rc != SQLITE_OK)
            Fail();
    }
    [[noreturn]] void Fail() const;

    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

[[noreturn]] void StoreError(sqlite3 *db, const QString &path)
{
    throw Exception("Cannot use the settings store \"" + Local(path) + "\": " +
                    (db ? sqlite3_errmsg(db) : "out of memory"));
}

void Statement::Fail() const
{
    StoreError(db_, QString::fromUtf8(sqlite3_db_filename(db_, "main")));
}

struct StoredValue {
    int type;
    QByteArray data;
};

// The registry object of one call: one connection to the store, opened on
// first need, inside one transaction that commits only when asked to, so a
// call that fails half-way leaves the store as it was.
class RegistryObject {
public:
    explicit RegistryObject(bool forWriting) : forWriting_(forWriting) {}
    ~RegistryObject()
    {
        if (db_) {
            if (!sqlite3_get_autocommit(db_))
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(db_);
        }
    }
    RegistryObject(const RegistryObject &) = delete;
    RegistryObject &operator=(const RegistryObject &) = delete;

    // The id of the key, or nothing when it is absent (and not to be
    // created) or cannot be named. Only HKEY_CURRENT_USER has a store.
    std::optional<int64_t> OpenKey(HKEY root, const QString &key, bool create)
    {
        if (root != HKEY_CURRENT_USER)
            return std::nullopt;
        QStringView path(key);
        // A leading backslash names the same key from the root; one trailing
        // backslash is ignored. Any other empty name is refused.
        if (path.startsWith(QLatin1Char('\\')))
            path = path.mid(1);
        if (path.size() > 1 && path.endsWith(QLatin1Char('\\')))
            path.chop(1);
        const auto names = path.split(QLatin1Char('\\'));
        if (!path.isEmpty()) {
            for (QStringView name : names)
                if (name.isEmpty() || name.size() > kMaxKeyNameLength)
                    return std::nullopt;
        }
        if (!Connect())
            return std::nullopt;

        int64_t id = kRootKeyId;
        if (path.isEmpty())
            return id;
        for (QStringView view : names) {
            const QString name = view.toString();
            Statement find(db_, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
            find.Bind(1, id).BindText(2, Fold(name));
            if (find.Step()) {
                id = find.Int(0);
                continue;
            }
            if (!create)
                return std::nullopt;
            Statement insert(db_, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
            insert.Bind(1, id).BindText(2, name.toUtf8()).BindText(3, Fold(name));
            insert.Step();
            id = sqlite3_last_insert_rowid(db_);
        }
        return id;
    }

    std::optional<StoredValue> Value(int64_t key, const QString &name)
    {
        Statement find(db_, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
        find.Bind(1, key).BindText(2, Fold(name));
        if (!find.Step())
            return std::nullopt;
        return StoredValue{int(find.Int(0)), find.Bytes(1)};
    }

    // A value keeps the spelling of its name from its first write.
    void WriteValue(int64_t key, const QString &name, int type, const QByteArray &data)
    {
        Statement upsert(db_,
                         "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                         " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
        upsert.Bind(1, key).BindText(2, name.toUtf8()).BindText(3, Fold(name)).Bind(4, type).BindBlob(5, data);
        upsert.Step();
    }

    // In the registry's order: by name, case ignored.
    QStringList SubkeyNames(int64_t key)
    {
        QStringList names;
        Statement list(db_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
        list.Bind(1, key);
        while (list.Step())
            names.append(list.Text(0));
        return names;
    }

    void Commit()
    {
        if (db_ && !sqlite3_get_autocommit(db_))
            Exec("COMMIT");
    }

private:
    // False when there is nothing to read yet: reads never create the store.
    bool Connect()
    {
        if (db_)
            return hasSchema_;
        path_ = RegistryStorePath();
        if (forWriting_)
            CreateStoreFile(path_);
        else if (!QFileInfo::exists(path_))
            return false;

        const QByteArray local = QFile::encodeName(path_);
        const int rc = sqlite3_open_v2(local.constData(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        if (rc != SQLITE_OK)
            StoreError(db_, path_);
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);

        if (forWriting_) {
            // Taking the write lock at once keeps two writers from both
            // creating the same key; the other one waits.
            Exec("BEGIN IMMEDIATE");
            Exec(kSchema);
            hasSchema_ = true;
        } else {
            Exec("BEGIN");
            Statement tables(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')");
            tables.Step();
            hasSchema_ = tables.Int(0) == 2;
        }
        return hasSchema_;
    }

    void Exec(const char *sql)
    {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            StoreError(db_, path_);
    }

    bool forWriting_;
    bool hasSchema_ = false;
    QString path_;
    sqlite3 *db_ = nullptr;
};

QByteArray Dword(uint32_t value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray Binary8(uint64_t value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray Binary8(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return Binary8(bits);
}

// The text and its terminating zero.
QByteArray Sz(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\0');
    return bytes;
}

[[noreturn]] void InvalidType(const QString &name)
{
    throw Exception("Invalid data type for '" + name.toStdString() + "'");
}

const StoredValue &Present(const std::optional<StoredValue> &value, const QString &name)
{
    if (!value)
        throw Exception("Failed to get data for '" + name.toStdString() + "'");
    return *value;
}

int32_t ReadInteger(const std::optional<StoredValue> &stored, const QString &name)
{
    const StoredValue &value = Present(stored, name);
    if (value.type != REG_DWORD || value.data.size() != 4)
        InvalidType(name);
    return qFromLittleEndian<int32_t>(value.data.constData());
}

uint64_t ReadBinary8(const std::optional<StoredValue> &stored, const QString &name)
{
    const StoredValue &value = Present(stored, name);
    if (value.type != REG_BINARY || value.data.size() != 8)
        InvalidType(name);
    return qFromLittleEndian<uint64_t>(value.data.constData());
}

double ReadFloat(const std::optional<StoredValue> &stored, const QString &name)
{
    const uint64_t bits = ReadBinary8(stored, name);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// An absent value reads as the empty string, as the registry object does.
QString ReadString(const std::optional<StoredValue> &stored, const QString &name)
{
    if (!stored)
        return QString();
    if (stored->type != REG_SZ)
        InvalidType(name);
    const QByteArray &data = stored->data;
    const qsizetype end = data.indexOf('\0');
    return QString::fromUtf8(end < 0 ? data : data.left(end));
}

void ShowProblem(const char *prefix, const Exception &error)
{
    MessageBox(nullptr, QString::fromLatin1(prefix) + QString::fromUtf8(error.what()),
               QStringLiteral("Problem Detected"), MB_OK | MB_TASKMODAL);
}

} // namespace

QString RegistryStorePath()
{
    // Only an absolute XDG_CONFIG_HOME counts, as the XDG rules say.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/wirevane/registry.sqlite3");
}

bool WriteToRegistry(HKEY root, const QString &key, const QString &valueName, const Variant &value,
                     const QString &computer)
{
    if (key.isEmpty() || valueName.isEmpty())
        return false;
    // There is no remote registry to connect to: the connection fails.
    if (!computer.isEmpty())
        return false;

    bool result = false;
    try {
        RegistryObject registry(true);
        const std::optional<int64_t> id = registry.OpenKey(root, key, true);
        if (!id)
            return false;
        switch (value.Kind()) {
        case varSmallint:
        case varInteger:
            registry.WriteValue(*id, valueName, REG_DWORD, Dword(uint32_t(value.ToInt())));
            result = true;
            break;
        case varSingle:
        case varDouble:
        case varDate:
            registry.WriteValue(*id, valueName, REG_BINARY, Binary8(value.ToDouble()));
            result = true;
            break;
        case varCurrency:
            registry.WriteValue(*id, valueName, REG_BINARY, Binary8(uint64_t(value.ToCurrency())));
            result = true;
            break;
        case varOleStr:
        case varByte:
        case varString:
            registry.WriteValue(*id, valueName, REG_SZ, Sz(value.ToString()));
            result = true;
            break;
        case varBoolean:
            registry.WriteValue(*id, valueName, REG_DWORD, Dword(value.ToBool() ? 1 : 0));
            result = true;
            break;
        default:
            break; // the key stays, the value is not written
        }
        registry.Commit();
    } catch (const Exception &error) {
        ShowProblem("Internal Error in [method WriteToRegistry()] msg: ", error);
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
        RegistryObject registry(false);
        for (;;) {
            bool found = false;
            if (const std::optional<int64_t> id =
                    registry.OpenKey(currentUserFirst ? HKEY_CURRENT_USER : root, key, false)) {
                const std::optional<StoredValue> stored = registry.Value(*id, valueName);
                found = stored.has_value() || valueName.isEmpty();
                if (found) {
                    switch (wantedKind) {
                    case varSmallint:
                    case varInteger:
                        result = Variant(ReadInteger(stored, valueName));
                        break;
                    case varSingle:
                    case varDouble:
                        result = Variant(ReadFloat(stored, valueName));
                        break;
                    case varCurrency:
                        result = Variant::Currency(int64_t(ReadBinary8(stored, valueName)));
                        break;
                    case varDate:
                        result = Variant::Date(ReadFloat(stored, valueName));
                        break;
                    case varOleStr:
                    case varByte:
                        result = Variant(ReadString(stored, valueName));
                        break;
                    case varBoolean:
                        result = Variant(ReadInteger(stored, valueName) != 0);
                        break;
                    case varString:
                        if (QString text = ReadString(stored, valueName); !text.isEmpty())
                            result = Variant(text);
                        break;
                    default:
                        break;
                    }
                }
            }
            if (found || !currentUserFirst)
                break;
            currentUserFirst = false;
        }
    } catch (const Exception &error) {
        ShowProblem("Internal Error in [ReadFromRegistry()] msg: ", error);
        result = Variant::Null();
    }
    return result;
}

std::unique_ptr<QStringList> ReadKeysFromRegistry(HKEY root, const QString &key, bool currentUserFirst,
                                                  const QString &computer)
{
    auto list = std::make_unique<QStringList>();
    if (key.isEmpty() || !computer.isEmpty())
        return list;

    try {
        RegistryObject registry(false);
        for (;;) {
            const std::optional<int64_t> id =
                registry.OpenKey(currentUserFirst ? HKEY_CURRENT_USER : root, key, false);
            if (id)
                *list = registry.SubkeyNames(*id);
            if (id || !currentUserFirst)
                break;
            currentUserFirst = false;
        }
    } catch (const Exception &error) {
        ShowProblem("Internal Error in [ReadKeysFromRegistry()] msg: ", error);
    }
    return list;
}

void RemoveSpaces(QByteArray &text)
{
    text.removeIf([](char c) { return c == ' '; });
}
