#include "RegistryStore.h"

#include "base/Exception.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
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

// Exception messages are 8-bit text: a character outside ISO-8859-1 is "?".
std::string Latin1(const QString &text)
{
    return text.toLatin1().toStdString();
}

[[noreturn]] void FileError(const char *what, const QString &path, int error)
{
    throw Exception(std::string(what) + " \"" + Latin1(path) + "\": " +
                    Latin1(QString::fromLocal8Bit(std::strerror(error))));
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
// A link to a file not made yet is made where it points, as a save makes it.
void CreateStoreFile(const QString &path)
{
    QString made = path;
    struct stat st {};
    // As many links as the system follows; a loop then fails where it is used.
    for (int hops = 0; hops < 40 && ::lstat(Local(made).c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops)
        made = QFileInfo(made).symLinkTarget();
    const std::string local = Local(made);
    const int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    } else if (errno != EEXIST) {
        FileError("Cannot create the settings store", made, errno);
    }
}

// What the user keeps here is theirs alone. A looser mode (a restored backup,
// a copied home) is tightened; a file or folder of another user's is refused,
// since whoever owns it can read what is written and change it back. A link
// is followed, as dotfile managers link config files. Tightening is for the
// user's good, not a condition of reading: a store on a read-only file
// system (or one the system will not let us change) is read as it is.
void MakePrivate(const QString &path, mode_t mode, const char *what, bool reading)
{
    const std::string local = Local(path);
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0)
        FileError("Cannot use", path, errno);
    if (st.st_uid != ::geteuid())
        throw Exception(std::string("Cannot use ") + what + " \"" + Latin1(path) + "\": it belongs to another user");
    if ((st.st_mode & 07777) != mode && ::chmod(local.c_str(), mode) != 0 &&
        !(reading && (errno == EROFS || errno == EPERM)))
        FileError("Cannot make private", path, errno);
}

// The step from a file that is not a database to a fresh store is one
// instance's at a time, exclusive: another that found the same junk waits
// here and then finds the fresh store. Opening the store takes the lock
// shared until its first transaction has begun: a connection opened on the
// junk that is then replaced would take the fresh store's journal, found by
// name, for a crashed one of its own and roll it back into the junk. An
// flock on a file of its own, since SQLite's locks are on the file being
// replaced.
class AsideLock {
public:
    enum Kind { Shared = LOCK_SH, Exclusive = LOCK_EX };
    AsideLock(const QString &storePath, Kind kind)
    {
        const QString path = storePath + QStringLiteral(".lock");
        const std::string local = Local(path);
        m_fd = ::open(local.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Through a link, the lock would be taken elsewhere than every other
        // instance's, which could then replace the store under this one.
        if (m_fd < 0 && errno == ELOOP)
            throw Exception("Cannot use the lock file \"" + Latin1(path) + "\": it is a symbolic link");
        if (m_fd < 0) {
            // A folder that takes no new file holds a store that is only read.
            if (kind == Shared)
                return;
            FileError("Cannot lock the settings store", path, errno);
        }
        // The umask may have taken the owner's bits; nothing is kept in it.
        ::fchmod(m_fd, 0600);
        // Bounded as SQLite's own wait is: a stuck instance ends in a message.
        for (int waited = 0; ::flock(m_fd, kind | LOCK_NB) != 0; waited += kLockPollMs) {
            const int error = errno;
            if ((error != EWOULDBLOCK && error != EINTR) || waited >= kBusyTimeoutMs) {
                ::close(m_fd);
                FileError("Cannot lock the settings store", path, error);
            }
            ::usleep(kLockPollMs * 1000);
        }
    }
    ~AsideLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // lets go of the lock
    }
    AsideLock(const AsideLock &) = delete;
    AsideLock &operator=(const AsideLock &) = delete;

private:
    static constexpr int kLockPollMs = 10;
    int m_fd = -1;
};

class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            Fail();
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &Bind(int index, int64_t value)
    {
        Check(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    Statement &BindText(int index, const QByteArray &utf8)
    {
        Check(sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &BindBlob(int index, const QByteArray &bytes)
    {
        // A zero-length blob must still be a blob, not NULL.
        Check(sqlite3_bind_blob(m_stmt, index, bytes.constData() ? bytes.constData() : "", int(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }

    // True while there is a row.
    bool Step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        Fail();
    }

    int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    QByteArray Bytes(int column) const
    {
        const void *data = sqlite3_column_blob(m_stmt, column);
        return QByteArray(static_cast<const char *>(data), sqlite3_column_bytes(m_stmt, column));
    }
    QString Text(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
        return QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column));
    }

private:
    void Check(int rc)
    {
        if (rc != SQLITE_OK)
            Fail();
    }
    [[noreturn]] void Fail() const;

    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

// SQLite's answer for a file that is no database at all; told apart from
// every other failure of the store, and only where the store is opened.
class NotADatabase : public Exception {
public:
    using Exception::Exception;
};

[[noreturn]] void StoreError(sqlite3 *db, const QString &path)
{
    const std::string message = "Cannot use the settings store \"" + Latin1(path) + "\": " +
                                (db ? Latin1(QString::fromUtf8(sqlite3_errmsg(db))) : std::string("out of memory"));
    if (db && sqlite3_errcode(db) == SQLITE_NOTADB)
        throw NotADatabase(message);
    throw Exception(message);
}

// Empty (a fresh store) or with SQLite's header: not to be set aside, even
// if it came there after this connection found junk (another instance's).
bool MayBeDatabase(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return true;
    static const QByteArray kHeader("SQLite format 3", 16);
    const QByteArray start = file.read(kHeader.size());
    return start.isEmpty() || start == kHeader;
}

// `from` renamed to `to`, which must not exist: nothing is ever replaced.
// 0, or the errno of the failure.
int RenameToNewName(const QString &from, const QString &to)
{
    const std::string source = Local(from), target = Local(to);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system that cannot refuse to replace.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

void Statement::Fail() const
{
    StoreError(m_db, QFile::decodeName(sqlite3_db_filename(m_db, "main")));
}

[[noreturn]] void InvalidType(const QString &name)
{
    throw Exception("Invalid data type for '" + Latin1(name) + "'");
}

[[noreturn]] void Absent(const QString &name)
{
    throw Exception("Failed to get data for '" + Latin1(name) + "'");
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

RegistryStore::RegistryStore(Access access, Notice setAside) : m_access(access), m_setAside(std::move(setAside)) {}

RegistryStore::~RegistryStore() { Close(); }

std::optional<RegistryStore::KeyId> RegistryStore::OpenKey(HKEY root, const QString &key, bool create)
{
    if (root != HKEY_CURRENT_USER)
        return std::nullopt;
    QStringView path(key);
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

    KeyId id = kRootKeyId;
    if (path.isEmpty())
        return id;
    for (QStringView view : names) {
        const QString name = view.toString();
        Statement find(m_db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
        find.Bind(1, id).BindText(2, Fold(name));
        if (find.Step()) {
            id = find.Int(0);
            continue;
        }
        if (!create)
            return std::nullopt;
        Statement insert(m_db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
        insert.Bind(1, id).BindText(2, name.toUtf8()).BindText(3, Fold(name));
        insert.Step();
        id = sqlite3_last_insert_rowid(m_db);
    }
    return id;
}

bool RegistryStore::ValueExists(KeyId key, const QString &name)
{
    return Value(key, name).has_value();
}

int32_t RegistryStore::ReadDword(KeyId key, const QString &name)
{
    const std::optional<Stored> value = Value(key, name);
    if (!value)
        Absent(name);
    if (value->type != REG_DWORD || value->data.size() != 4)
        InvalidType(name);
    return qFromLittleEndian<int32_t>(value->data.constData());
}

QByteArray RegistryStore::ReadBinary(KeyId key, const QString &name, qsizetype size)
{
    const std::optional<Stored> value = Value(key, name);
    if (!value)
        Absent(name);
    if (value->type != REG_BINARY || value->data.size() != size)
        InvalidType(name);
    return value->data;
}

QString RegistryStore::ReadSz(KeyId key, const QString &name)
{
    const std::optional<Stored> value = Value(key, name);
    if (!value)
        return QString();
    if (value->type != REG_SZ)
        InvalidType(name);
    const QByteArray &data = value->data;
    const qsizetype end = data.indexOf('\0');
    return QString::fromUtf8(end < 0 ? data : data.left(end));
}

void RegistryStore::WriteDword(KeyId key, const QString &name, uint32_t value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    WriteValue(key, name, REG_DWORD, bytes);
}

void RegistryStore::WriteBinary(KeyId key, const QString &name, const QByteArray &bytes)
{
    WriteValue(key, name, REG_BINARY, bytes);
}

void RegistryStore::WriteSz(KeyId key, const QString &name, const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\0');
    WriteValue(key, name, REG_SZ, bytes);
}

QStringList RegistryStore::SubkeyNames(KeyId key)
{
    QStringList names;
    Statement list(m_db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
    list.Bind(1, key);
    while (list.Step())
        names.append(list.Text(0));
    return names;
}

void RegistryStore::Commit()
{
    if (m_db && !sqlite3_get_autocommit(m_db))
        Exec("COMMIT");
}

std::optional<RegistryStore::Stored> RegistryStore::Value(KeyId key, const QString &name)
{
    Statement find(m_db, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    find.Bind(1, key).BindText(2, Fold(name));
    if (!find.Step())
        return std::nullopt;
    return Stored{int(find.Int(0)), find.Bytes(1)};
}

void RegistryStore::WriteValue(KeyId key, const QString &name, int type, const QByteArray &data)
{
    Statement upsert(m_db,
                     "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                     " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    upsert.Bind(1, key).BindText(2, name.toUtf8()).BindText(3, Fold(name)).Bind(4, type).BindBlob(5, data);
    upsert.Step();
}

bool RegistryStore::Connect()
{
    if (m_db)
        return m_hasSchema;
    m_path = RegistryStorePath();
    const QString folder = QFileInfo(m_path).absolutePath();
    if (m_access == Access::Write) {
        MakeFolders(folder);
        MakePrivate(folder, 0700, "the folder", false);
        CreateStoreFile(m_path);
    } else if (!QFileInfo::exists(m_path)) {
        return false;
    } else {
        MakePrivate(folder, 0700, "the folder", true);
    }
    MakePrivate(m_path, 0600, "the settings store", m_access == Access::Read);
    try {
        Open();
    } catch (const NotADatabase &) {
        Close();
        std::string message;
        {
            const AsideLock lock(m_path, AsideLock::Exclusive);
            // Another instance that found the same junk may have put a fresh
            // store here while this one waited.
            if (!MayBeDatabase(m_path))
                message = SetAside();
        }
        if (!message.empty() && m_setAside)
            m_setAside(message);
        // A second time, not a database is a failure like any other.
        Open();
    }
    return m_hasSchema;
}

std::string RegistryStore::SetAside()
{
    // Through a link, the file it names is replaced and the link stays.
    const QFileInfo info(m_path);
    const QString junk = info.isSymLink() && !info.canonicalFilePath().isEmpty() ? info.canonicalFilePath() : m_path;
    const QString folder = QFileInfo(junk).absolutePath();
    QByteArray fresh = QFile::encodeName(junk + QStringLiteral(".fresh-XXXXXX"));
    const int fd = ::mkostemp(fresh.data(), O_CLOEXEC);
    if (fd < 0)
        FileError("Cannot create the settings store", folder, errno);
    ::fchmod(fd, 0600); // the umask may have taken the owner's bits
    ::close(fd);
    const std::string junkLocal = Local(junk);

    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base = junk + QStringLiteral(".unreadable-") + stamp;
    QString aside = base;
    for (int n = 2;; ++n) {
        // The junk gets its second name first and the fresh store takes the
        // first at once, so that no instance ever finds no store there.
        // Without hard links, it is moved and then replaced.
        const std::string asideLocal = Local(aside);
        int error = ::link(junkLocal.c_str(), asideLocal.c_str()) == 0 ? 0 : errno;
        if (error == 0) {
            if (::rename(fresh.constData(), junkLocal.c_str()) == 0)
                break;
            error = errno;
            ::unlink(asideLocal.c_str());
        } else if (error != EEXIST) {
            error = RenameToNewName(junk, aside);
            if (error == 0) {
                // Someone else's fresh store, made meanwhile without the lock, is kept.
                if (RenameToNewName(QFile::decodeName(fresh), junk) != 0)
                    ::unlink(fresh.constData());
                break;
            }
        }
        if (error != EEXIST || n > 100) {
            ::unlink(fresh.constData());
            FileError("Cannot set aside the settings store that is not a database", m_path, error);
        }
        aside = base + QLatin1Char('-') + QString::number(n);
    }
    return "The settings store \"" + Latin1(m_path) + "\" is not a database. It was set aside as \"" +
           Latin1(aside) + "\", and a fresh store was started.";
}

void RegistryStore::Open()
{
    const AsideLock lock(m_path, AsideLock::Shared);
    const QByteArray local = QFile::encodeName(m_path);
    const int rc = sqlite3_open_v2(local.constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK)
        StoreError(m_db, m_path);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);

    if (m_access == Access::Write) {
        // Taking the write lock at once keeps two writers from both creating
        // the same key; the other one waits.
        Exec("BEGIN IMMEDIATE");
        Exec(kSchema);
        m_hasSchema = true;
    } else {
        Exec("BEGIN");
        Statement tables(m_db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')");
        tables.Step();
        m_hasSchema = tables.Int(0) == 2;
    }
}

void RegistryStore::Close()
{
    if (!m_db)
        return;
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_hasSchema = false;
}

void RegistryStore::Exec(const char *sql)
{
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        StoreError(m_db, m_path);
}
