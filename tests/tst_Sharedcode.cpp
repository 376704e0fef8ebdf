// The settings store against its real SQLite file in a temporary folder.
#include "platform/Dialogs.h"
#include "settings/Sharedcode.h"
#include "support/Mounts.h"
#include "support/RecordedBoxes.h"
#include "support/SettingsHome.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

// Registers Variant with the meta-type system, so that data rows can carry it through
// QTest::addColumn<Variant> and QFETCH.
Q_DECLARE_METATYPE(Variant)

char *toString(const Variant &value)
{
    QString text;
    // A value whose ToString throws is still printed, with empty text, so that a failing QCOMPARE
    // of Variants reports its kind instead of ending the run.
    try {
        text = value.ToString();
    } catch (...) {
    }
    // QCOMPARE calls this overload for Variant when it prints a mismatch. QTest::toString returns
    // a heap string that the framework frees.
    return QTest::toString(QStringLiteral("kind %1 \"%2\"").arg(value.Kind()).arg(text));
}

namespace {

// Every box a store call shows starts with its function's prefix. VerifyBox checks that the prefix
// is there and that a message follows it.
const QString kWritePrefix = QStringLiteral("Internal Error in [method WriteToRegistry()] msg: ");
const QString kReadPrefix = QStringLiteral("Internal Error in [ReadFromRegistry()] msg: ");
const QString kKeysPrefix = QStringLiteral("Internal Error in [ReadKeysFromRegistry()] msg: ");

// Direct access to the store file, for what the functions cannot show: the
// stored type and bytes, a default value, the file's integrity.
class RawStore {
public:
    // The flags have no SQLITE_OPEN_CREATE, so the store file must already exist. The tests build
    // a RawStore only after a write has made the store.
    explicit RawStore(const QString &path)
    {
        sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    }
    // Each use is a temporary, so its connection closes before the next call into the program and
    // holds no lock across it.
    ~RawStore() { sqlite3_close(m_db); }

    // A value of a key directly under the root.
    std::optional<std::pair<int, QByteArray>> Value(const QString &topKey, const QString &name)
    {
        sqlite3_stmt *stmt = nullptr;
        // Parent 0 is the root, so only values of a top-level key are found. The value comes back
        // as its stored type number and raw data bytes.
        sqlite3_prepare_v2(m_db,
                           "SELECT v.type, v.data FROM vals v JOIN keys k ON v.key = k.id"
                           " WHERE k.parent = 0 AND k.name = ?1 AND v.name = ?2",
                           -1, &stmt, nullptr);
        const QByteArray key = topKey.toUtf8(), value = name.toUtf8();
        // The text is bound with its explicit byte size, and SQLITE_TRANSIENT makes SQLite keep
        // its own copy of the bytes.
        sqlite3_bind_text(stmt, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, value.constData(), int(value.size()), SQLITE_TRANSIENT);
        std::optional<std::pair<int, QByteArray>> result;
        // Only the first matching row is taken. With no row the optional stays empty, and the
        // caller's QVERIFY(raw) fails.
        if (sqlite3_step(stmt) == SQLITE_ROW)
            result.emplace(sqlite3_column_int(stmt, 0),
                           QByteArray(static_cast<const char *>(sqlite3_column_blob(stmt, 1)),
                                      sqlite3_column_bytes(stmt, 1)));
        // The statement is finalized before the destructor's sqlite3_close, which refuses to close
        // a connection with live statements.
        sqlite3_finalize(stmt);
        return result;
    }

    // Nothing in the program writes a default value; another tool may.
    bool InsertDefaultValue(const QString &topKey, int type, const QByteArray &data)
    {
        sqlite3_stmt *stmt = nullptr;
        // INSERT … SELECT adds a value with an empty name under each root key called topKey. When
        // no key matches, nothing is inserted.
        sqlite3_prepare_v2(m_db,
                           "INSERT INTO vals(key, name, fold, type, data)"
                           " SELECT id, '', '', ?1, ?2 FROM keys WHERE parent = 0 AND name = ?3",
                           -1, &stmt, nullptr);
        const QByteArray key = topKey.toUtf8();
        sqlite3_bind_int(stmt, 1, type);
        sqlite3_bind_blob(stmt, 2, data.constData(), int(data.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, key.constData(), int(key.size()), SQLITE_TRANSIENT);
        // The step must finish and change exactly one row. A missing top key gives SQLITE_DONE
        // with zero changes, so this returns false.
        const bool done = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_changes(m_db) == 1;
        sqlite3_finalize(stmt);
        return done;
    }

    QString IntegrityCheck()
    {
        sqlite3_stmt *stmt = nullptr;
        // The first row of integrity_check reads "ok" for a whole file. When no row comes back,
        // for example when the statement could not be prepared, the result stays an empty string.
        sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr);
        QString result;
        if (sqlite3_step(stmt) == SQLITE_ROW)
            result = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return result;
    }

private:
    sqlite3 *m_db = nullptr;
};

// Builds the 255- and 256-character names that mark the longest key name a write accepts.
QString Repeat(char c, int count)
{
    return QString(count, QLatin1Char(c));
}

// Returns only the permission bits, setuid, setgid and sticky included. A path that cannot be
// stat'ed gives 0, which no expected mode equals.
mode_t ModeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Helper modes: the test program run again as another process of the same user.

// Holds the store's exclusive lock, for `ms` milliseconds or, when negative,
// until standard input closes.
int HoldLock(const char *path, int ms)
{
    // Exit codes 2 and 3 tell a failed open from a lock that was not won. The tests accept only 0.
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return 2;
    // BEGIN EXCLUSIVE takes the lock at once rather than at a first write, so the holder owns it
    // before it says so.
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return 3;
    // "locked" goes out only once the lock is held, and is flushed because stdout to a pipe is
    // block-buffered. The parent's WaitForLine therefore releases it only while the lock is really
    // held.
    std::puts("locked");
    std::fflush(stdout);
    // A non-negative count sleeps that long. A negative one reads standard input until end of
    // file, which the parent causes with closeWriteChannel.
    if (ms >= 0) {
        QThread::msleep(ms);
    } else {
        char buffer[64];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
    }
    // Nothing was changed in the transaction; COMMIT only gives up the lock before the process
    // exits.
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

// Remembers `count` servers named prefix0, prefix1, ...; the exit code counts
// failed writes and boxes.
int WriteKeys(const QString &prefix, int count)
{
    // A failed write that also shows a box counts twice, once in the handler and once below. Any
    // count above zero fails the parent's check.
    int failures = 0;
    // Boxes are printed to stderr instead of shown, and forwarded to the test's own output by
    // StartHelper. IDOK lets the call go on.
    SetMessageBoxHandler([&](QObject *, const QString &text, const QString &, unsigned) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        ++failures;
        return IDOK;
    });
    // Each key is the server list, a backslash and prefixN, holding value "0" set to 0. With
    // prefix "a" and count 150 that gives a0 … a149.
    for (int i = 0; i < count; ++i)
        if (!WriteToRegistry(HKEY_CURRENT_USER, kKeyServerList + QLatin1Char('\\') + prefix + QString::number(i),
                             QStringLiteral("0"), Variant(int32_t(0)), QString()))
            ++failures;
    // Capped so that the count fits an exit status, which holds only 0 to 255.
    return std::min(failures, 100);
}

// Remembers one server, `key`, at the moment of the monotonic clock (in
// microseconds) that arrives on standard input, so that two of these start
// writing together. Prints "aside" when it was this
// one that set a store aside; the exit code has bit 0 for a failed write and
// bit 1 for any other box.
long long MonotonicMicroseconds()
{
    // CLOCK_MONOTONIC is shared by all processes on the machine, so a deadline that the parent
    // computes means the same instant to both helpers.
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds become microseconds. For example, 12 s and 345678000 ns give
    // 12345678.
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

int RaceOnJunk(const QString &key)
{
    // Bit 0 is set by a failed write and bit 1 by any box other than the set-aside one.
    int result = 0;
    SetMessageBoxHandler([&](QObject *, const QString &text, const QString &, unsigned) {
        // The set-aside box is recognised by its text and reported as an "aside" line on stdout,
        // so that the parent can count how many instances set the junk aside.
        if (text.contains(QStringLiteral("is not a database. It was set aside"))) {
            std::puts("aside");
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(text));
            result |= 2;
        }
        return IDOK;
    });
    // "ready" comes after the handler is in place. The parent sends the start time only once both
    // helpers have said it.
    std::puts("ready");
    std::fflush(stdout);
    char line[32];
    // Exit code 4 means standard input closed before a start time came.
    if (!std::fgets(line, sizeof line, stdin))
        return 4;
    const long long at = std::atoll(line);
    // A busy wait instead of a sleep, so that both helpers leave it within microseconds of the
    // deadline and really race.
    while (MonotonicMicroseconds() < at) {
    }
    if (!WriteToRegistry(HKEY_CURRENT_USER, kKeyServerList + QLatin1Char('\\') + key, QStringLiteral("0"),
                         Variant(int32_t(0)), QString()))
        result |= 1;
    // Flushes any "aside" line the handler printed during the write.
    std::fflush(stdout);
    return result;
}

} // namespace

// Each test runs against a fresh settings home and an empty box recorder. Boxes are recorded
// instead of shown, and helper runs of this same binary act as other instances.
class tst_Sharedcode : public QObject {
    Q_OBJECT

    RecordedBoxes m_boxes;
    // Emplaced anew by init and reset by cleanup, so that nothing of one test's home is seen by
    // the next.
    std::optional<SettingsHome> m_dir;
    // The umask that was in force before init set 022; cleanup puts it back.
    mode_t m_umask = 0;

    // Asked again on each call, because some tests change XDG_CONFIG_HOME and with it the path.
    QString StorePath() const { return RegistryStorePath(); }

    // Writes for the current user and passes an empty computer name. computerNameFailsConnection
    // shows what a non-empty one does.
    bool Write(const QString &key, const QString &name, const Variant &value)
    {
        return WriteToRegistry(HKEY_CURRENT_USER, key, name, value, QString());
    }
    // Reads for the current user with the boolean false. currentUserFirstFallsBackToRoot shows
    // that flag set to true.
    Variant Read(const QString &key, const QString &name, int kind)
    {
        return ReadFromRegistry(HKEY_CURRENT_USER, key, name, kind, false, QString());
    }
    QStringList Keys(const QString &key)
    {
        const std::unique_ptr<QStringList> list = ReadKeysFromRegistry(HKEY_CURRENT_USER, key, false, QString());
        // A null list shows up as "<null list>" in a comparison, rather than being dereferenced.
        return list ? *list : QStringList{QStringLiteral("<null list>")};
    }
    // A store that cannot be used: a write, a read and a listing each end in
    // their own box and a silent result.
    void VerifyEachCallFailsWithItsBox()
    {
        // A failed read returns Null, and a failed listing returns an empty list rather than null.
        QVERIFY(!Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant::Null());
        QCOMPARE(Keys(kKeyServerList), QStringList());
        // Exactly three boxes, in call order: the write's, the read's, then the listing's.
        QCOMPARE(m_boxes.size(), 3);
        VerifyBox(0, kWritePrefix);
        VerifyBox(1, kReadPrefix);
        VerifyBox(2, kKeysPrefix);
    }
    void VerifyBox(int index, const QString &prefix)
    {
        // A failed check here returns only from VerifyBox. Callers that go on to index m_boxes
        // therefore test currentTestFailed first.
        QVERIFY(index < m_boxes.size());
        const RecordedBox &box = m_boxes[index];
        QVERIFY2(box.text.startsWith(prefix), qPrintable(box.text));
        QVERIFY(box.text.size() > prefix.size());
        QCOMPARE(box.caption, QStringLiteral("Problem Detected"));
        // Every box is task-modal with only an OK button, has no owner object, and has the same
        // caption.
        QCOMPARE(box.flags, unsigned(MB_OK | MB_TASKMODAL));
        QCOMPARE(box.owner, nullptr);
    }
    // Runs this same executable with helper arguments, which main handles before any test starts.
    // stderr is forwarded; stdout stays readable for the helper's status lines.
    QProcess *StartHelper(QProcess &process, const QStringList &arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), arguments);
        return &process;
    }
    bool WaitForLine(QProcess &process, const QByteArray &line)
    {
        // Waits up to ten seconds for each chunk until a whole line is in. It returns false on
        // timeout, so a helper that hangs fails the test instead of blocking it.
        while (!process.canReadLine())
            if (!process.waitForReadyRead(10000))
                return false;
        // Only the next line is compared, trimmed of its newline; later lines stay unread.
        return process.readLine().trimmed() == line;
    }

private slots:
    // The recorder is installed once for the whole run and removed in cleanupTestCase. init clears
    // what it holds before each test.
    void initTestCase()
    {
        m_boxes.Install();
    }
    void cleanupTestCase() { m_boxes.Remove(); }
    void init()
    {
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
        m_boxes.clear();
        // umask 022 gives every test the same starting file modes. The old umask is kept for
        // cleanup.
        m_umask = ::umask(022);
    }
    void cleanup()
    {
        ::umask(m_umask);
        m_dir.reset();
    }

    // Columns: the value written, the kind asked for on reading, the Variant expected back, and
    // the registry type and raw bytes found in the store.
    void kindsRoundTrip_data()
    {
        QTest::addColumn<Variant>("value");
        QTest::addColumn<int>("wantedKind");
        QTest::addColumn<Variant>("expected");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("stored");

        // A 16-bit value is stored as a four-byte REG_DWORD and read back as a 32-bit Variant.
        QTest::newRow("smallint") << Variant(int16_t(-7)) << 2 << Variant(int32_t(-7)) << int(REG_DWORD)
                                  << QByteArray::fromHex("f9ffffff");
        QTest::newRow("integer") << Variant(int32_t(INT32_MIN)) << 3 << Variant(int32_t(INT32_MIN)) << int(REG_DWORD)
                                 << QByteArray::fromHex("00000080");
        // A single is stored in the eight-byte REG_BINARY form that doubles use, and comes back as
        // the double 1.5.
        QTest::newRow("single") << Variant(1.5f) << 4 << Variant(1.5) << int(REG_BINARY)
                                << QByteArray::fromHex("000000000000f83f");
        QTest::newRow("double") << Variant(-2.25) << 5 << Variant(-2.25) << int(REG_BINARY)
                                << QByteArray::fromHex("00000000000002c0");
        QTest::newRow("currency") << Variant::Currency(-123456789) << 6 << Variant::Currency(-123456789)
                                  << int(REG_BINARY) << QByteArray::fromHex("eb32a4f8ffffffff");
        QTest::newRow("date") << Variant::Date(45000.25) << 7 << Variant::Date(45000.25) << int(REG_BINARY)
                              << QByteArray::fromHex("0000000008f9e540");
        // Strings are stored as REG_SZ with their terminating zero, so "wide" takes 5 bytes. The
        // wide kind comes back as a plain string Variant.
        QTest::newRow("wide string") << Variant::OleStr(QStringLiteral("wide")) << 8 << Variant("wide") << int(REG_SZ)
                                     << QByteArray("wide", 5);
        QTest::newRow("true") << Variant(true) << 11 << Variant(true) << int(REG_DWORD)
                              << QByteArray::fromHex("01000000");
        QTest::newRow("false") << Variant(false) << 11 << Variant(false) << int(REG_DWORD)
                               << QByteArray::fromHex("00000000");
        // Kind 17 is stored as text: the byte 5 becomes "5" plus a zero, 2 bytes.
        QTest::newRow("byte as digits") << Variant(uint8_t(5)) << 17 << Variant("5") << int(REG_SZ)
                                        << QByteArray("5", 2);
        QTest::newRow("server text") << Variant("host.example") << 256 << Variant("host.example") << int(REG_SZ)
                                     << QByteArray("host.example", 13);
        // Text is stored as UTF-8. The 7 characters become 10 bytes: 'é' and 'ÿ' take two bytes
        // each, giving 9, and the terminating zero makes 10.
        QTest::newRow("latin-1 text") << Variant(QString::fromLatin1("caf\xe9 \xff\t")) << 256
                                      << Variant(QString::fromLatin1("caf\xe9 \xff\t")) << int(REG_SZ)
                                      << QByteArray("caf\xc3\xa9 \xc3\xbf\t", 10);
        QTest::newRow("other text") << Variant(QString::fromUtf8("\xcf\x83\xe2\x82\xac")) << 256
                                    << Variant(QString::fromUtf8("\xcf\x83\xe2\x82\xac")) << int(REG_SZ)
                                    << QByteArray("\xcf\x83\xe2\x82\xac", 6);
        // An empty string is a single zero byte and reads back as "" with kind 8. With kind 256,
        // emptyStringReadsAsNull reads it as Null.
        QTest::newRow("empty string as wide") << Variant("") << 8 << Variant("") << int(REG_SZ) << QByteArray("", 1);
    }
    void kindsRoundTrip()
    {
        QFETCH(Variant, value);
        QFETCH(int, wantedKind);
        QFETCH(Variant, expected);
        QFETCH(int, type);
        QFETCH(QByteArray, stored);

        QVERIFY(Write(QStringLiteral("Kinds"), QStringLiteral("V"), value));
        const Variant read = Read(QStringLiteral("Kinds"), QStringLiteral("V"), wantedKind);
        QCOMPARE(read.Kind(), expected.Kind());
        QCOMPARE(read, expected);

        // The temporary closes its connection before the next checks run.
        const auto raw = RawStore(StorePath()).Value(QStringLiteral("Kinds"), QStringLiteral("V"));
        QVERIFY(raw);
        QCOMPARE(raw->first, type);
        QCOMPARE(raw->second, stored);
        QVERIFY(m_boxes.isEmpty());
    }

    void readOfWrongTypeShowsBox_data()
    {
        QTest::addColumn<Variant>("stored");
        QTest::addColumn<int>("wantedKind");
        QTest::addColumn<QString>("name");
        const QString last = QStringLiteral("LastServer");
        // In each row the stored type does not match the kind asked for. The read must give Null
        // and one box that names the value.
        QTest::newRow("dword as string") << Variant(int32_t(3)) << 256 << last;
        QTest::newRow("string as integer") << Variant("12") << 3 << last;
        QTest::newRow("string as boolean") << Variant("1") << 11 << last;
        QTest::newRow("dword as double") << Variant(int32_t(7)) << 5 << last;
        QTest::newRow("double as integer") << Variant(2.5) << 3 << last;
        QTest::newRow("boolean as date") << Variant(true) << 7 << last;
        QTest::newRow("currency as wide string") << Variant::Currency(1) << 8 << last;
        // The box shows the name's 8-bit characters as they were typed.
        QTest::newRow("8-bit name") << Variant(int32_t(3)) << 256 << QString::fromLatin1("Gr\xf6\xdf" "e \xe9\xff");
    }
    void readOfWrongTypeShowsBox()
    {
        QFETCH(Variant, stored);
        QFETCH(int, wantedKind);
        QFETCH(QString, name);
        QVERIFY(Write(kKeyWirevane, name, stored));

        QCOMPARE(Read(kKeyWirevane, name, wantedKind), Variant::Null());
        QCOMPARE(m_boxes.size(), 1);
        VerifyBox(0, kReadPrefix);
        // The whole text is pinned, so the value name must appear quoted exactly as it was
        // written.
        QCOMPARE(m_boxes[0].text, kReadPrefix + QStringLiteral("Invalid data type for '") + name + QLatin1Char('\''));
    }

    void namesIgnoreCase_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("ascii") << "MyHost" << "MYHOST";
        // 'Ä' against 'ä' shows that names fold case beyond ASCII.
        QTest::newRow("latin-1") << QString::fromLatin1("\xc4rger.example") << QString::fromLatin1("\xe4RGER.EXAMPLE");
    }
    void namesIgnoreCase()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QVERIFY(Write(kKeyServerList + QLatin1Char('\\') + first, QStringLiteral("0"), Variant(int32_t(0))));
        // The second write spells the parent path in lower case and the leaf in another case. It
        // must reach the same key and replace 0 with 1.
        QVERIFY(Write(kKeyServerList.toLower() + QLatin1Char('\\') + second, QStringLiteral("0"), Variant(int32_t(1))));

        // One key, listed with the spelling it was first written with.
        QCOMPARE(Keys(kKeyServerList), QStringList{first});
        QCOMPARE(Read(kKeyServerList + QLatin1Char('\\') + first, QStringLiteral("0"), 3), Variant(int32_t(1)));

        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant(first)));
        // Value names fold case too: this write replaces the "LastServer" value, and an
        // all-lower-case read finds the new text.
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LASTSERVER"), Variant(second)));
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("lastserver"), 256), Variant(second));
        QVERIFY(m_boxes.isEmpty());
    }

    void keyLayoutIsOneTree()
    {
        const QString tool = kKeyWindows + QStringLiteral("TfrmHexConversionTool");
        QVERIFY(Write(tool, QStringLiteral("Left"), Variant(int32_t(-20))));
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServerPort"), Variant("8080")));
        QVERIFY(Write(kKeyServerPorts + QStringLiteral("\\8080"), QStringLiteral("0"), Variant(int32_t(0))));

        // All three writes share one tree. The parent of the app key lists a single child, and the
        // app key lists its two subkeys but not its value LastServerPort.
        QCOMPARE(Keys(QStringLiteral("Software\\Brindo")), QStringList{QStringLiteral("WIREVANE")});
        QCOMPARE(Keys(kKeyWirevane), (QStringList{QStringLiteral("SERVERPORTS"), QStringLiteral("Windows")}));
        // A key path in upper case with a lower-case value name still finds the value.
        QCOMPARE(Read(tool.toUpper(), QStringLiteral("left"), 3), Variant(int32_t(-20)));
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServerPort"), 256), Variant("8080"));
    }

    void backslashInServerTextNestsKeys()
    {
        // A backslash in a server name splits it into two nested keys, "host" and "8080". The
        // value lives in the inner one, so "host" itself has none.
        QVERIFY(Write(kKeyServerList + QStringLiteral("\\host\\8080"), QStringLiteral("0"), Variant(int32_t(0))));
        QCOMPARE(Keys(kKeyServerList), QStringList{QStringLiteral("host")});
        QCOMPARE(Keys(kKeyServerList + QStringLiteral("\\host")), QStringList{QStringLiteral("8080")});
        QCOMPARE(Read(kKeyServerList + QStringLiteral("\\host"), QStringLiteral("0"), 3), Variant::Null());
    }

    // One leading or trailing backslash is dropped. An empty segment anywhere else, or a name over
    // 255 characters, makes the write fail without a box.
    void keyPaths_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("canonical");

        QTest::newRow("plain") << "Top\\Sub" << true << "Top\\Sub";
        QTest::newRow("leading backslash") << "\\Top\\Sub" << true << "Top\\Sub";
        QTest::newRow("trailing backslash") << "Top\\Sub\\" << true << "Top\\Sub";
        QTest::newRow("empty inner name") << "Top\\\\Sub" << false << "";
        QTest::newRow("two trailing backslashes") << "Top\\Sub\\\\" << false << "";
        QTest::newRow("two leading backslashes") << "\\\\Top" << false << "";
        QTest::newRow("backslashes only") << "\\\\" << false << "";
        QTest::newRow("name of 255") << "Top\\" + Repeat('n', 255) << true << "Top\\" + Repeat('n', 255);
        QTest::newRow("name of 256") << "Top\\" + Repeat('n', 256) << false << "";
    }
    void keyPaths()
    {
        QFETCH(QString, key);
        QFETCH(bool, written);
        QFETCH(QString, canonical);

        QCOMPARE(Write(key, QStringLiteral("v"), Variant(int32_t(1))), written);
        QVERIFY(m_boxes.isEmpty());
        if (written) {
            QCOMPARE(Read(canonical, QStringLiteral("v"), 3), Variant(int32_t(1)));
            QCOMPARE(Read(key, QStringLiteral("v"), 3), Variant(int32_t(1)));
            // "\\" lists the root, which must hold only "Top".
            QCOMPARE(Keys(QStringLiteral("\\")), QStringList{QStringLiteral("Top")});
        } else {
            QCOMPARE(Read(key, QStringLiteral("v"), 3), Variant::Null());
            // A refused write must create no key at any level.
            QCOMPARE(Keys(QStringLiteral("\\")), QStringList());
            QCOMPARE(Keys(QStringLiteral("Top")), QStringList());
        }
    }

    // Besides the listed order, the nested key under beta and the value on the list key itself
    // must add no entries.
    void subkeysListInNameOrder()
    {
        const QStringList written{QStringLiteral("beta"),   QStringLiteral("Alpha"), QStringLiteral("_under"),
                                  QStringLiteral("alpha2"), QStringLiteral("Zed"),   QStringLiteral("10"),
                                  QStringLiteral("9"),      QString::fromLatin1("\xe9" "clair")};
        for (const QString &name : written)
            QVERIFY(Write(kKeyServerList + QLatin1Char('\\') + name, QStringLiteral("0"), Variant(int32_t(0))));
        QVERIFY(Write(kKeyServerList + QStringLiteral("\\beta\\deeper"), QStringLiteral("0"), Variant(int32_t(0))));
        QVERIFY(Write(kKeyServerList, QStringLiteral("a value"), Variant(int32_t(0))));

        // Upper-cased: "_" comes after "Z", "É" after both.
        const QStringList expected{QStringLiteral("10"),    QStringLiteral("9"),   QStringLiteral("Alpha"),
                                   QStringLiteral("alpha2"), QStringLiteral("beta"), QStringLiteral("Zed"),
                                   QStringLiteral("_under"), QString::fromLatin1("\xe9" "clair")};
        // Compared character by character in upper case, "10" comes before "9" and "ALPHA" before
        // "ALPHA2". '_' (0x5F) sorts after 'Z' (0x5A), and 'É' (0xC9) after both.
        QCOMPARE(Keys(kKeyServerList), expected);
    }

    void absentKeysAndValuesAreSilent()
    {
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant::Null());
        QCOMPARE(Keys(kKeyServerList), QStringList());
        // Reads and listings of a store that does not exist return nothing silently and must not
        // create the file.
        QVERIFY2(!QFile::exists(StorePath()), "a read created the store");

        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServerPort"), Variant("23")));
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant::Null());
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 3), Variant::Null());
        QCOMPARE(Read(kKeyServerList, QStringLiteral("0"), 3), Variant::Null());
        QCOMPARE(Keys(kKeyServerList), QStringList());
        // Once the store exists, an absent value still reads as Null for either kind, and an
        // absent key lists as empty.
        QCOMPARE(Keys(kKeyWirevane), QStringList()); // values are not subkeys
        QVERIFY(m_boxes.isEmpty());
    }

    void emptyNamesAreRefused()
    {
        // An empty value name and an empty key path are both refused before the store is touched:
        // no file and no box.
        QVERIFY(!Write(kKeyWirevane, QString(), Variant("x")));
        QVERIFY(!Write(QString(), QStringLiteral("LastServer"), Variant("x")));
        QVERIFY2(!QFile::exists(StorePath()), "a refused write touched the store");
        QCOMPARE(Read(QString(), QStringLiteral("LastServer"), 256), Variant::Null());
        QCOMPARE(Keys(QString()), QStringList());
        QVERIFY(m_boxes.isEmpty());
    }

    void emptyValueNameReadsDefaultValue()
    {
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("named")));
        // The empty name reads the default value, which only RawStore can insert because writes
        // refuse an empty name.
        QCOMPARE(Read(kKeyWirevane, QString(), 256), Variant::Null()); // no default value yet

        // The check holds only if exactly one root key matched "SOFTWARE". The read below reaches
        // that key through the spelling "Software".
        QVERIFY(RawStore(StorePath()).InsertDefaultValue(QStringLiteral("SOFTWARE"), REG_SZ, QByteArray("dflt", 5)));
        QCOMPARE(Read(QStringLiteral("Software"), QString(), 256), Variant("dflt"));
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant("named"));
        QVERIFY(m_boxes.isEmpty());
    }

    void unwritableKindLeavesKey_data()
    {
        QTest::addColumn<Variant>("value");
        QTest::newRow("null") << Variant::Null();
        QTest::newRow("empty") << Variant();
    }
    void unwritableKindLeavesKey()
    {
        QFETCH(Variant, value);
        // Null and empty Variants cannot be written, so the write fails silently. The key "kept"
        // is still made and listed, with no value in it.
        QVERIFY(!Write(kKeyServerList + QStringLiteral("\\kept"), QStringLiteral("0"), value));
        QCOMPARE(Keys(kKeyServerList), QStringList{QStringLiteral("kept")});
        QCOMPARE(Read(kKeyServerList + QStringLiteral("\\kept"), QStringLiteral("0"), 8), Variant::Null());
        QVERIFY(m_boxes.isEmpty());
    }

    void emptyStringReadsAsNull()
    {
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("")));
        // A stored empty string reads as Null with kind 256, unlike the same bytes read with kind
        // 8 in kindsRoundTrip.
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant::Null());
        QVERIFY(m_boxes.isEmpty());
    }

    void otherKindsReadNothing()
    {
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("host")));
        // Kinds 0 and 9 read Null without the type-mismatch box that readOfWrongTypeShowsBox
        // expects.
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 0), Variant::Null());
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 9), Variant::Null());
        QVERIFY(m_boxes.isEmpty());
    }

    void computerNameFailsConnection()
    {
        const QString remote = QStringLiteral("OTHERPC");
        // A non-empty computer name fails the write without creating the store or showing a box.
        QVERIFY(!WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, QStringLiteral("LastServer"), Variant("h"), remote));
        QVERIFY(!QFile::exists(StorePath()));
        const Variant read = ReadFromRegistry(HKEY_CURRENT_USER, kKeyWirevane, QStringLiteral("LastServer"), 256,
                                              false, remote);
        // A read with a computer name gives an integer 0 rather than Null, and the listing is a
        // non-null empty list.
        QCOMPARE(read.Kind(), int(varInteger));
        QCOMPARE(read.ToInt(), 0);
        QCOMPARE(ReadKeysFromRegistry(HKEY_CURRENT_USER, kKeyServerList, false, remote)->size(), 0);
        QVERIFY(m_boxes.isEmpty());
    }

    void currentUserFirstFallsBackToRoot()
    {
        QVERIFY(Write(kKeyServerList + QStringLiteral("\\h"), QStringLiteral("0"), Variant(int32_t(42))));
        const QString key = kKeyServerList + QStringLiteral("\\h");
        // For HKEY_LOCAL_MACHINE, true reads the current user's store and finds 42. False gives
        // Null.
        QCOMPARE(ReadFromRegistry(HKEY_LOCAL_MACHINE, key, QStringLiteral("0"), 3, true, QString()),
                 Variant(int32_t(42)));
        QCOMPARE(ReadFromRegistry(HKEY_LOCAL_MACHINE, key, QStringLiteral("0"), 3, false, QString()), Variant::Null());
        QCOMPARE(*ReadKeysFromRegistry(HKEY_LOCAL_MACHINE, kKeyServerList, true, QString()),
                 QStringList{QStringLiteral("h")});
        QCOMPARE(*ReadKeysFromRegistry(HKEY_LOCAL_MACHINE, kKeyServerList, false, QString()), QStringList());
        // There is no machine-wide store to write to.
        QVERIFY(!WriteToRegistry(HKEY_LOCAL_MACHINE, key, QStringLiteral("0"), Variant(int32_t(1)), QString()));
        QVERIFY(m_boxes.isEmpty());
    }

    void sqlTextIsJustAName()
    {
        // Names full of SQL and format text must be stored and read back as plain text.
        const QStringList names{QStringLiteral("x'); DROP TABLE keys; --"),
                                QStringLiteral("\"; DELETE FROM vals; --"), QStringLiteral("%s%n%x")};
        QVERIFY(Write(kKeyServerList + QStringLiteral("\\before"), QStringLiteral("0"), Variant(int32_t(0))));
        for (const QString &name : names) {
            QVERIFY(Write(kKeyServerList + QLatin1Char('\\') + name, QStringLiteral("0"), Variant(int32_t(0))));
            QVERIFY(Write(kKeyWirevane, name, Variant(name)));
        }
        // Sorted by upper-cased name: '"' (0x22) before '%' (0x25) before 'B' before 'X', hence
        // names[1], names[2], "before", names[0].
        QCOMPARE(Keys(kKeyServerList), (QStringList{names[1], names[2], QStringLiteral("before"), names[0]}));
        for (const QString &name : names)
            QCOMPARE(Read(kKeyWirevane, name, 256), Variant(name));
        QVERIFY(m_boxes.isEmpty());
    }

    void storeFilePermissions_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("existingFolder");
        QTest::addColumn<int>("existingFile");

        // Columns: the umask in force during the write, then the modes of a folder and of a store
        // already there. -1 means none.
        QTest::newRow("umask 022") << 022 << -1 << -1;
        QTest::newRow("umask 000") << 000 << -1 << -1;
        QTest::newRow("umask 277") << 0277 << -1 << -1;
        // A restored backup or a copied home: made private before anything is written.
        QTest::newRow("existing folder 0755") << 022 << 0755 << -1;
        QTest::newRow("existing store 0666") << 022 << 0700 << 0666;
        QTest::newRow("existing both loose") << 022 << 0777 << 0644;
        QTest::newRow("existing store 0400") << 022 << 0700 << 0400;
    }
    void storeFilePermissions()
    {
        QFETCH(int, mask);
        QFETCH(int, existingFolder);
        QFETCH(int, existingFile);

        // A config home that does not exist yet is made private too.
        const QString base = m_dir->filePath(QStringLiteral("config"));
        // The config home lies inside the test's own folder, so "config" does not exist until the
        // program or the test makes it.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(base));
        const QString folder = base + QStringLiteral("/wirevane");
        if (existingFolder >= 0) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(existingFolder)) == 0);
        }
        if (existingFile >= 0) {
            // The store is made by a write and then loosened. The folder is loosened again because
            // that write had already made it private.
            QVERIFY(Write(kKeyWirevane, QStringLiteral("Kept"), Variant("k")));
            QVERIFY(::chmod(QFile::encodeName(StorePath()).constData(), mode_t(existingFile)) == 0);
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(existingFolder)) == 0);
        }
        ::umask(mode_t(mask));
        // A umask of 0277 leaves at most the owner's read bit of any creation mode, so 0600 after
        // this write needs the program to set the mode itself.
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        ::umask(022);

        // The store lives at config home, app folder, registry.sqlite3.
        QCOMPARE(StorePath(), folder + QStringLiteral("/registry.sqlite3"));
        QCOMPARE(int(ModeOf(StorePath())), 0600);
        QCOMPARE(int(ModeOf(folder)), 0700);
        // A config home the program made must be 0700. One the test made with mkpath under umask
        // 022 is 0755 and stays so.
        if (existingFolder < 0)
            QCOMPARE(int(ModeOf(base)), 0700);
        else
            QCOMPARE(int(ModeOf(base)), 0755); // made by the test: not the program's to change
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant("h"));
        if (existingFile >= 0)
            QCOMPARE(Read(kKeyWirevane, QStringLiteral("Kept"), 256), Variant("k"));
        QVERIFY(m_boxes.isEmpty());
    }

    // A store read before any write is made private as well.
    void looseStoreTightenedByRead()
    {
        // After a write has made the store, both it and its folder are loosened; a read alone must
        // tighten them again.
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        const QString folder = QFileInfo(StorePath()).absolutePath();
        QVERIFY(::chmod(QFile::encodeName(StorePath()).constData(), 0644) == 0);
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant("h"));
        QCOMPARE(int(ModeOf(StorePath())), 0600);
        QCOMPARE(int(ModeOf(folder)), 0700);
        QVERIFY(m_boxes.isEmpty());
    }

    // A linked store, as dotfile managers keep it: the file it names is used
    // and made private, and the link stays a link.
    void linkedStoreIsFollowed()
    {
        const QString target = m_dir->filePath(QStringLiteral("dotfiles/registry.sqlite3"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("config"))));
        QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
        QVERIFY(QDir().mkpath(QFileInfo(StorePath()).absolutePath()));
        // An empty file at the link's target, with group write. SQLite takes an empty file as an
        // empty database, so the write fills it in place.
        QVERIFY(PutFile(target, QByteArray()));
        QVERIFY(::chmod(QFile::encodeName(target).constData(), 0664) == 0);
        QVERIFY(QFile::link(target, StorePath()));

        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        // The link must stay a link. The mode, the SQLite header and the data all belong to the
        // file it names.
        QVERIFY(QFileInfo(StorePath()).isSymLink());
        QCOMPARE(int(ModeOf(target)), 0600);
        QVERIFY(FileBytes(target).startsWith("SQLite format 3"));
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant("h"));

        // Junk behind the link: the file it names is set aside and replaced.
        QVERIFY(QFile::remove(target));
        // The target now holds junk. The file set aside and the fresh store are both made next to
        // the target, in the dotfiles folder, and the link still names the same path.
        QVERIFY(PutFile(target, Junk()));
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("again")));
        QVERIFY(QFileInfo(StorePath()).isSymLink());
        QCOMPARE(QFileInfo(StorePath()).symLinkTarget(), target);
        QCOMPARE(QDir(QFileInfo(target).absolutePath())
                     .entryList({QStringLiteral("registry.sqlite3.unreadable-*")}, QDir::Files)
                     .size(),
                 1);
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant("again"));
        // One box, the set-aside notice.
        QCOMPARE(m_boxes.size(), 1);
    }

    // A link to a store not made yet: the store is made where it points.
    void linkToAStoreNotMadeYet()
    {
        const QString target = m_dir->filePath(QStringLiteral("dotfiles/registry.sqlite3"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("config"))));
        QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
        QVERIFY(QDir().mkpath(QFileInfo(StorePath()).absolutePath()));
        // The link names a file that does not exist yet. The write must create it there, private,
        // and keep the link.
        QVERIFY(QFile::link(target, StorePath()));

        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        QVERIFY(QFileInfo(StorePath()).isSymLink());
        QCOMPARE(int(ModeOf(target)), 0600);
        QVERIFY(FileBytes(target).startsWith("SQLite format 3"));
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant("h"));
        QVERIFY(m_boxes.isEmpty());
    }

    // A store on a read-only file system is read as it is, its loose modes
    // and all: tightening them is for the user's good, not a condition.
    void readOnlyStoreReadAsItIs()
    {
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        QVERIFY(Write(kKeyServerList + QStringLiteral("\\host"), QStringLiteral("0"), Variant(int32_t(0))));
        const QString folder = QFileInfo(StorePath()).absolutePath();
        QVERIFY(::chmod(QFile::encodeName(StorePath()).constData(), 0644) == 0);
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        if (!MountsRefused().isEmpty())
            QSKIP(qPrintable(MountsRefused()));
        // The folder is mounted over itself; the skip text names this a read-only mount. Writes
        // and mode changes in it then fail.
        const QString refused = BindMount(folder, folder, true);
        if (!refused.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no read-only mount here: ") + refused));
        // The mount is removed when this scope ends, even when a QCOMPARE returns early.
        const struct Mounted {
            QString path;
            ~Mounted() { Unmount(path); }
        } mounted{folder};

        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant("h"));
        QCOMPARE(Keys(kKeyServerList), QStringList{QStringLiteral("host")});
        QVERIFY2(m_boxes.isEmpty(), qPrintable(m_boxes.isEmpty() ? QString() : m_boxes[0].text));
        // The loose modes remain, because no mode can be changed on that mount, and the read still
        // succeeded without a box.
        QCOMPARE(int(ModeOf(StorePath())), 0644);
        QCOMPARE(int(ModeOf(folder)), 0755);
    }

    // A lock file that is a link would be another lock than every other
    // instance's: refused with the usual box, naming it.
    void lockFileThatIsALinkRefused()
    {
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        // The lock file lives beside the store, named after it with ".lock". It is replaced by a
        // link to a file that does not exist.
        const QString lock = StorePath() + QStringLiteral(".lock");
        QFile::remove(lock);
        QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("elsewhere.lock")), lock));

        VerifyEachCallFailsWithItsBox();
        // Stops before m_boxes[0] is read when fewer than three boxes came.
        if (QTest::currentTestFailed())
            return;
        // The write's box names the lock file in double quotes and says why.
        QVERIFY2(m_boxes[0].text.contains(QLatin1Char('"') + lock + QStringLiteral("\": it is a symbolic link")),
                 qPrintable(m_boxes[0].text));
    }

    // Whoever owns the store or its folder can read what is written and
    // change it back: another user's is refused with the usual box, and left
    // as it was. Needs a user that may give a file away.
    void otherUsersStoreRefused_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("store") << false;
        QTest::newRow("folder") << true;
    }
    void otherUsersStoreRefused()
    {
        QFETCH(bool, folder);
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        const QString path = folder ? QFileInfo(StorePath()).absolutePath() : StorePath();
        const QByteArray local = QFile::encodeName(path);
        // An arbitrary uid other than ours. chown to it works only for a user who may give files
        // away, and the test skips otherwise.
        constexpr uid_t kOther = 4321;
        if (::geteuid() == kOther || ::chown(local.constData(), kOther, gid_t(-1)) != 0)
            QSKIP("this user cannot give a file to another user");
        // With these modes the path stays readable, so the refusal can rest only on its owner.
        QVERIFY(::chmod(local.constData(), folder ? 0755 : 0644) == 0);

        VerifyEachCallFailsWithItsBox();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(m_boxes[0].text.contains(QStringLiteral("belongs to another user")), qPrintable(m_boxes[0].text));
        QVERIFY2(m_boxes[0].text.contains(path), qPrintable(m_boxes[0].text));
        // A refused store or folder keeps its mode; nothing was tightened.
        QCOMPARE(int(ModeOf(path)), folder ? 0755 : 0644);

        // Given back to us, the store works again with its old value.
        QVERIFY(::chown(local.constData(), ::geteuid(), gid_t(-1)) == 0);
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant("h"));
    }

    void storePath_data()
    {
        QTest::addColumn<QByteArray>("xdg");
        QTest::addColumn<QString>("expected");
        // An absolute XDG_CONFIG_HOME is used as it is. Unset, empty or relative values all fall
        // back to $HOME/.config, as the XDG base-directory rules require.
        QTest::newRow("set") << QByteArray("/srv/cfg") << "/srv/cfg/wirevane/registry.sqlite3";
        QTest::newRow("unset") << QByteArray() << "/home/tester/.config/wirevane/registry.sqlite3";
        QTest::newRow("empty") << QByteArray("") << "/home/tester/.config/wirevane/registry.sqlite3";
        QTest::newRow("relative") << QByteArray("cfg") << "/home/tester/.config/wirevane/registry.sqlite3";
    }
    void storePath()
    {
        QFETCH(QByteArray, xdg);
        QFETCH(QString, expected);
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", "/home/tester");
        if (xdg.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", xdg);
        const QString path = RegistryStorePath();
        // HOME is restored before the comparison, which returns early when it fails.
        qputenv("HOME", home);
        QCOMPARE(path, expected);
    }

    // Files set aside beside the store, by name.
    QStringList SetAsideFiles() const
    {
        // Hidden files are included in the search, so the match depends only on the name pattern.
        return QDir(QFileInfo(StorePath()).absolutePath())
            .entryList({QStringLiteral("registry.sqlite3.unreadable-*")}, QDir::Files | QDir::Hidden);
    }
    // 4096 bytes built by the same formula on every call, so a set-aside copy can be compared byte
    // for byte. repeated(2) gives a second, longer junk.
    static QByteArray Junk()
    {
        QByteArray junk;
        for (int i = 0; i < 4096; ++i)
            junk.append(char(i * 37 + 11));
        return junk;
    }
    // Creates the parent folders. It returns true only when the file opened and every byte was
    // written.
    static bool PutFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    // A file that cannot be opened reads as "<unreadable>", which matches none of the bytes the
    // tests expect.
    static QByteArray FileBytes(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    void junkStoreSetAsideOnce_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("folder");
        QTest::newRow("write") << "write" << "";
        QTest::newRow("read") << "read" << "";
        QTest::newRow("listing") << "listing" << "";
        QTest::newRow("8-bit folder name") << "write" << QString::fromLatin1("Caf\xe9 \xff");
    }
    void junkStoreSetAsideOnce()
    {
        QFETCH(QString, call);
        QFETCH(QString, folder);
        // The folder name is passed through encodeName, so the box must spell the 8-bit path
        // exactly as it appears on disk.
        if (!folder.isEmpty())
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(folder)));
        const QByteArray junk = Junk();
        QVERIFY(PutFile(StorePath(), junk));
        // Set one second early because the stamp drops fractions. At 12:00:00.700 the stamp reads
        // 12:00:00, which is still after 11:59:59.700.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);

        // The call that finds it goes on with a fresh store.
        QString prefix;
        if (call == "write") {
            prefix = kWritePrefix;
            QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("kept")));
        } else if (call == "read") {
            prefix = kReadPrefix;
            // The read and listing rows also start a fresh store, but it is empty, so they find
            // nothing.
            QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant::Null());
        } else {
            prefix = kKeysPrefix;
            QCOMPARE(Keys(kKeyWirevane), QStringList());
        }

        // Kept, whole, under a name that says when.
        const QStringList aside = SetAsideFiles();
        QCOMPARE(aside.size(), 1);
        // Everything after the prefix, parsed as local yyyyMMdd-HHmmss. It must fall between
        // before and now.
        const QString stamp = aside[0].mid(QStringLiteral("registry.sqlite3.unreadable-").size());
        const QDateTime when = QDateTime::fromString(stamp, QStringLiteral("yyyyMMdd-HHmmss"));
        QVERIFY2(when.isValid() && when >= before && when <= QDateTime::currentDateTime(), qPrintable(stamp));
        const QString asidePath = QFileInfo(StorePath()).absolutePath() + QLatin1Char('/') + aside[0];
        QCOMPARE(FileBytes(asidePath), junk);

        // One box, naming both files as they are spelled.
        QCOMPARE(m_boxes.size(), 1);
        VerifyBox(0, prefix);
        // The whole message is pinned, including both paths in double quotes.
        QCOMPARE(m_boxes[0].text, prefix + QStringLiteral("The settings store \"%1\" is not a database. It was set aside "
                                                          "as \"%2\", and a fresh store was started.")
                                               .arg(StorePath(), asidePath));

        QCOMPARE(ModeOf(StorePath()), mode_t(0600));
        // Only the write row's value survives into the fresh store.
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256),
                 call == "write" ? Variant("kept") : Variant::Null());
        QVERIFY(Write(kKeyServerList + QStringLiteral("\\next"), QStringLiteral("0"), Variant(int32_t(0))));
        QCOMPARE(Keys(kKeyServerList), QStringList{QStringLiteral("next")});
        // Later calls on the fresh store add no box and set nothing else aside.
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(SetAsideFiles(), aside);
        QCOMPARE(FileBytes(asidePath), junk);
    }

    void setAsideNeverReplaces()
    {
        // Two junk stores found within one second: the second name differs.
        const QByteArray first = Junk(), second = Junk().repeated(2);
        QVERIFY(PutFile(StorePath(), first));
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        const QString firstAside = SetAsideFiles().value(0);
        QVERIFY(!firstAside.isEmpty());
        QVERIFY(QFile::remove(StorePath()));
        QVERIFY(PutFile(StorePath(), second));
        // The same second again, whatever the clock says now.
        const QString dir = QFileInfo(StorePath()).absolutePath() + QLatin1Char('/');
        // A name for the current second. If it differs from the first file's name, a file is made
        // under it, so in either case the name that the second set-aside would pick is taken.
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        const QString taken = QStringLiteral("registry.sqlite3.unreadable-") + stamp;
        if (taken != firstAside)
            QVERIFY(PutFile(dir + taken, "taken"));
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        const QStringList aside = SetAsideFiles();
        // The first copy, the occupied name if one was made, and the new copy. Neither of the
        // first two may have been overwritten.
        QCOMPARE(aside.size(), taken != firstAside ? 3 : 2);
        QCOMPARE(FileBytes(dir + firstAside), first);
        if (taken != firstAside)
            QCOMPARE(FileBytes(dir + taken), QByteArray("taken"));
        // Exactly one file holds the second junk, under a name of its own.
        QVERIFY(std::count_if(aside.begin(), aside.end(),
                              [&](const QString &name) { return FileBytes(dir + name) == second; }) == 1);
        QCOMPARE(m_boxes.size(), 2);
    }

    void otherDatabasesAreNotSetAside_data()
    {
        QTest::addColumn<QByteArray>("schema");
        QTest::addColumn<int>("boxes");
        // A database of someone else's: nothing of ours to read, and ours is added beside it.
        QTest::newRow("other tables") << QByteArray("CREATE TABLE notes(x TEXT);") << 0;
        // Tables of another program: reads find nothing and the write adds our tables with no box.
        // Our table names with other columns: the read and the write each fail with a box.
        QTest::newRow("ours with other columns")
            << QByteArray("CREATE TABLE keys(a INTEGER); CREATE TABLE vals(b INTEGER);") << 2;
    }
    void otherDatabasesAreNotSetAside()
    {
        QFETCH(QByteArray, schema);
        QFETCH(int, boxes);
        QVERIFY(QDir().mkpath(QFileInfo(StorePath()).absolutePath()));
        {
            sqlite3 *db = nullptr;
            // sqlite3_open creates the file here, with just the row's schema in it.
            QCOMPARE(sqlite3_open(QFile::encodeName(StorePath()).constData(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, schema.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant::Null());
        // The write succeeds only in the row that expects no boxes.
        QCOMPARE(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")), boxes == 0);
        QCOMPARE(m_boxes.size(), boxes);
        QCOMPARE(SetAsideFiles(), QStringList());
        QCOMPARE(RawStore(StorePath()).IntegrityCheck(), QStringLiteral("ok"));
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(StorePath()).constData(), &db), SQLITE_OK);
        // Their table must still be readable: the store was neither replaced nor set aside.
        const int theirs = sqlite3_exec(db, schema.startsWith("CREATE TABLE notes") ? "SELECT x FROM notes" : "SELECT a FROM keys",
                                        nullptr, nullptr, nullptr);
        sqlite3_close(db);
        QCOMPARE(theirs, SQLITE_OK);
    }

    void unusableFolder()
    {
        // Root may write anywhere, so make the folder impossible: its parent is a file.
        const QString plain = m_dir->filePath(QStringLiteral("plain"));
        {
            QFile file(plain);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The config home is a regular file, so no folder can be made under it, not even by root.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(plain));

        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant::Null());
        QCOMPARE(Keys(kKeyServerList), QStringList());
        QVERIFY(m_boxes.isEmpty()); // nothing stored yet is nothing to complain about

        // Only a write needs the folder, so only the write fails with a box.
        QVERIFY(!Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
        QCOMPARE(m_boxes.size(), 1);
        VerifyBox(0, kWritePrefix);
    }

    void lockedStoreIsWaitedFor()
    {
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("first")));
        QProcess holder;
        // The helper holds the lock for 700 ms. The write below must wait that long rather than
        // fail.
        StartHelper(holder, {QStringLiteral("--hold-lock"), StorePath(), QStringLiteral("700")});
        QVERIFY(WaitForLine(holder, "locked"));

        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServerPort"), Variant("25")));
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServer"), 256), Variant("first"));
        // The helper must end cleanly, and the write made during the lock must then be readable.
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(holder.exitCode(), 0);
        QCOMPARE(Read(kKeyWirevane, QStringLiteral("LastServerPort"), 256), Variant("25"));
        QVERIFY(m_boxes.isEmpty());
    }

    void lockHeldTooLongShowsBoxes()
    {
        QVERIFY(Write(kKeyServerList + QStringLiteral("\\kept"), QStringLiteral("0"), Variant(int32_t(0))));
        QProcess holder;
        // -1 holds the lock until the helper's standard input closes, longer than any call waits.
        StartHelper(holder, {QStringLiteral("--hold-lock"), StorePath(), QStringLiteral("-1")});
        QVERIFY(WaitForLine(holder, "locked"));

        VerifyEachCallFailsWithItsBox();
        if (QTest::currentTestFailed())
            return;
        // The write's box says the store was locked. A locked store is never set aside.
        QVERIFY2(m_boxes[0].text.contains(QStringLiteral("locked")), qPrintable(m_boxes[0].text));
        QCOMPARE(SetAsideFiles(), QStringList());

        // Closing the pipe gives the helper end of file, so it commits and exits.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(holder.exitCode(), 0);
        QCOMPARE(RawStore(StorePath()).IntegrityCheck(), QStringLiteral("ok"));
        QCOMPARE(Keys(kKeyServerList), QStringList{QStringLiteral("kept")});
        // After the release, the old data is intact and writes work again.
        QVERIFY(Write(kKeyWirevane, QStringLiteral("LastServer"), Variant("h")));
    }

    void concurrentWritersLoseNothing()
    {
        constexpr int kEach = 150;
        QProcess a, b;
        StartHelper(a, {QStringLiteral("--write-keys"), QStringLiteral("a"), QString::number(kEach)});
        StartHelper(b, {QStringLiteral("--write-keys"), QStringLiteral("b"), QString::number(kEach)});
        // Generous timeouts, since the two writers may wait on each other's locks many times.
        QVERIFY(a.waitForFinished(120000));
        QVERIFY(b.waitForFinished(120000));
        // Exit code 0 means neither helper saw a failed write or any box.
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);

        const QStringList keys = Keys(kKeyServerList);
        // All 300 keys are present: no write from one process replaced the other's.
        QCOMPARE(keys.size(), 2 * kEach);
        for (int i = 0; i < kEach; ++i) {
            QVERIFY(keys.contains(QStringLiteral("a%1").arg(i)));
            QVERIFY(keys.contains(QStringLiteral("b%1").arg(i)));
        }
        QCOMPARE(RawStore(StorePath()).IntegrityCheck(), QStringLiteral("ok"));
    }

    // Two instances start on the same junk: only the junk is ever set aside,
    // once, and both servers are in the store that is left.
    void twoInstancesOnJunkLoseNothing()
    {
        constexpr int kRounds = 100;
        const QString folder = QFileInfo(StorePath()).absolutePath();
        const QByteArray junk = Junk();
        for (int round = 0; round < kRounds; ++round) {
            // Each round starts from nothing but the junk store.
            QDir(folder).removeRecursively();
            QVERIFY(PutFile(StorePath(), junk));
            QProcess a, b;
            StartHelper(a, {QStringLiteral("--race-on-junk"), QStringLiteral("a")});
            StartHelper(b, {QStringLiteral("--race-on-junk"), QStringLiteral("b")});
            QVERIFY(WaitForLine(a, "ready"));
            QVERIFY(WaitForLine(b, "ready"));
            // A start time 5000 µs ahead, when both helpers are already waiting.
            const QByteArray go = QByteArray::number(MonotonicMicroseconds() + 5000) + '\n';
            a.write(go);
            b.write(go);
            QVERIFY(a.waitForBytesWritten(10000));
            QVERIFY(b.waitForBytesWritten(10000));
            QVERIFY(a.waitForFinished(20000));
            QVERIFY(b.waitForFinished(20000));
            QVERIFY2(a.exitCode() == 0 && b.exitCode() == 0,
                     qPrintable(QStringLiteral("round %1: exit codes %2 and %3")
                                    .arg(round).arg(a.exitCode()).arg(b.exitCode())));
            // Counts the "aside" lines of both helpers; exactly one of them must have set the junk
            // aside.
            const int told = int(a.readAll().count("aside") + b.readAll().count("aside"));

            const QStringList aside = SetAsideFiles();
            // A file set aside must never be a valid store, which would mean one instance set
            // aside the fresh store the other had just made.
            for (const QString &name : aside)
                QVERIFY2(!FileBytes(folder + QLatin1Char('/') + name).startsWith("SQLite format 3"),
                         qPrintable(QStringLiteral("round %1 set aside a valid store").arg(round)));
            QCOMPARE(aside.size(), 1);
            QCOMPARE(told, 1);
            QCOMPARE(FileBytes(folder + QLatin1Char('/') + aside[0]), junk);
            // Both helpers' servers end up in the one store that remains.
            QCOMPARE(Keys(kKeyServerList), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
            QVERIFY(m_boxes.isEmpty());
        }
    }

    void removeSpaces_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        // Only the space byte is removed. A null array comes back as empty.
        QTest::newRow("empty") << QByteArray() << QByteArray("");
        QTest::newRow("spaces only") << QByteArray("   ") << QByteArray("");
        QTest::newRow("between hex pairs") << QByteArray(" 0A 1b  FF ") << QByteArray("0A1bFF");
        QTest::newRow("other white space stays") << QByteArray("\t a\r\n b\v\f") << QByteArray("\ta\r\nb\v\f");
        // NUL, 0xA0 and 0xFF are kept. The 7 input bytes lose their three spaces and leave 4.
        QTest::newRow("zero and high bytes") << QByteArray("a \0 \xa0 \xff", 7) << QByteArray("a\0\xa0\xff", 4);
    }
    void removeSpaces()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        RemoveSpaces(text);
        QCOMPARE(text, expected);
    }
};

int main(int argc, char **argv)
{
    // The helper modes need exact argument counts. They run before QCoreApplication and the test
    // object exist, and their return value is the process's exit code.
    if (argc == 4 && std::strcmp(argv[1], "--hold-lock") == 0)
        return HoldLock(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "--write-keys") == 0)
        return WriteKeys(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "--race-on-junk") == 0)
        return RaceOnJunk(QString::fromLocal8Bit(argv[2]));

    // Before any thread starts: a mount namespace is this process's alone then.
    OwnMounts();
    // The application object is made only after OwnMounts, as the comment above asks.
    QCoreApplication app(argc, argv);
    tst_Sharedcode test;
    // Records this source's folder for QTest's lookup of test data files.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_Sharedcode.moc"
