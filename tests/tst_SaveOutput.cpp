// Where a save's bytes go: a file replaced keeps what it is besides its
// bytes (mode, owner, ACL, extended attributes, every name), a file that
// cannot be replaced is written in place with its old bytes kept until the
// new ones are all written, and the new file is closed and checked before
// it takes the target's name. Real files in a temporary folder; ACLs with
// setfacl, mounts in a mount namespace of the test's own (root only).
#include "main_window/BufferFiles.h"
#include "text/TextFiles.h"
#include "support/Files.h"
#include "support/Mounts.h"
#include "support/SettingsHome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <optional>
#include <semaphore>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const QByteArray kOld("old contents, longer than the new ones");

QByteArray Local(const QString &path)
{
    return QFile::encodeName(path);
}

struct stat StatOf(const QString &path)
{
    struct stat status {};
    ::stat(Local(path).constData(), &status);
    return status;
}

// The value of an extended attribute, or "<none>".
QByteArray Attribute(const QString &path, const char *name)
{
    char value[4096];
    const ssize_t n = ::getxattr(Local(path).constData(), name, value, sizeof value);
    return n < 0 ? QByteArray("<none>") : QByteArray(value, n);
}

// Saves the bytes `hex` stands for to `path` as the window's save does; the
// errno of the failure, or 0.
int Save(const QString &path, const QByteArray &hex, WorkProgress &progress)
{
    SaveTarget target;
    SaveHexAsBytes(target, path, TextRun::Copy(hex.constData(), hex.size()), progress);
    return target.opened ? target.error : -1;
}
int Save(const QString &path, const QByteArray &hex)
{
    WorkProgress progress;
    return Save(path, hex, progress);
}

// The work that the slice hooks below act on.
std::atomic<WorkProgress *> g_work{nullptr};
// Cancels the work once its bytes are all written, before the save ends.
void CancelAfterSlice()
{
    if (WorkProgress *work = g_work.load())
        work->Cancel();
}
// Holds the first slice written from now on, as a slow disk holds its write,
// until released.
std::atomic<bool> g_holdNext{false};
std::binary_semaphore g_held{0}, g_released{0};
void HoldFirstSlice()
{
    if (g_holdNext.exchange(false)) {
        g_held.release();
        g_released.acquire();
    }
}

QStringList Entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A folder that takes no new file, even from root (chattr +i); false where
// the file system has no such flag.
bool SetImmutable(const QString &folder, bool on)
{
    const int fd = ::open(Local(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL,
                       ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0)
        ::close(fd);
    return done;
}

// Writes past `bytes` fail with EFBIG, as a disk that fills up half-way
// fails them; put back when this goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, m_before.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    rlimit m_before{};
    void (*m_signal)(int) = nullptr;
};

// `save` as the user nobody, in a child process: its result, or -2.
int AsNobody(int (*save)(const QString &), const QString &path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(255);
        ::_exit(save(path));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace

class tst_SaveOutput : public QObject {
    Q_OBJECT

private:
    std::optional<SettingsHome> home;
    std::unique_ptr<QTemporaryDir> dir;
    QStringList mounted;
    QString Path(const QString &name) const { return dir->filePath(name); }
    // `file` made a mount of its own (a bind mount of a file beside it, as
    // containers mount single files); false with the reason skipped.
    bool BindMountOver(const QString &file)
    {
        if (!MountsRefused().isEmpty())
            return false;
        WriteFile(Path("source.bin"), kOld);
        if (!BindMount(Path("source.bin"), file, false).isEmpty())
            return false;
        mounted.append(file);
        return true;
    }

private slots:
    void init()
    {
        home.emplace();
        dir = std::make_unique<QTemporaryDir>();
    }
    void cleanup()
    {
        for (const QString &path : std::as_const(mounted))
            Unmount(path);
        mounted.clear();
        SetImmutable(dir->path(), false);
        text_files_seam::AfterEachSlice(nullptr);
        text_files_seam::SetSliceSize(0);
        g_work = nullptr;
        dir.reset();
        home.reset();
    }

    // What a file is besides its bytes is kept: each row sets one thing on
    // the old file and checks it on the saved one.
    void keepsWhatTheFileIs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("an ACL that shares it with one user") << "acl";
        // A new file would get the folder's default ACL, and with it a
        // user the old file was never shared with.
        QTest::newRow("no ACL, in a folder with a default ACL") << "default acl";
        QTest::newRow("extended attributes") << "xattr";
        QTest::newRow("a second name (hard link)") << "hard link";
        QTest::newRow("a bind mount") << "bind mount";
        QTest::newRow("another user's file") << "other owner";
    }
    void keepsWhatTheFileIs()
    {
        QFETCH(QString, kind);
        const QString file = Path("out.bin");
        WriteFile(file, kOld);
        QVERIFY(::chmod(Local(file).constData(), 0640) == 0);
        QStringList expected{"out.bin"};
        if (kind == "acl") {
            QProcess setfacl;
            setfacl.start("setfacl", {"-m", "u:nobody:r", file});
            if (!setfacl.waitForFinished() || setfacl.exitCode() != 0)
                QSKIP(qPrintable("the file system takes no ACL here: " + setfacl.readAllStandardError()));
        } else if (kind == "default acl") {
            QProcess setfacl;
            setfacl.start("setfacl", {"-d", "-m", "u:nobody:rw", dir->path()});
            if (!setfacl.waitForFinished() || setfacl.exitCode() != 0)
                QSKIP(qPrintable("the file system takes no ACL here: " + setfacl.readAllStandardError()));
        } else if (kind == "xattr") {
            if (::setxattr(Local(file).constData(), "user.origin", "capture", 7, 0) != 0)
                QSKIP("the file system takes no user attribute here");
        } else if (kind == "hard link") {
            QVERIFY(::link(Local(file).constData(), Local(Path("second.bin")).constData()) == 0);
            expected.append("second.bin");
        } else if (kind == "bind mount") {
            if (!BindMountOver(file))
                QSKIP(qPrintable("no bind mount here: " + MountsRefused()));
            expected.append("source.bin");
        } else if (kind == "other owner") {
            if (::chown(Local(file).constData(), 65534, 65534) != 0)
                QSKIP("this user cannot give a file to another user");
        }
        const struct stat before = StatOf(file);
        const QByteArray acl = Attribute(file, "system.posix_acl_access");

        QCOMPARE(Save(file, "41424344"), 0);
        QCOMPARE(FileBytes(file), QByteArray("ABCD"));
        const struct stat after = StatOf(file);
        QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QCOMPARE(Attribute(file, "system.posix_acl_access"), acl);
        if (kind == "xattr")
            QCOMPARE(Attribute(file, "user.origin"), QByteArray("capture"));
        else if (kind == "hard link")
            QCOMPARE(FileBytes(Path("second.bin")), QByteArray("ABCD"));
        else if (kind == "bind mount")
            QCOMPARE(FileBytes(Path("source.bin")), QByteArray("ABCD"));
        // No copy of the old bytes, no new file left beside it.
        QCOMPARE(Entries(dir->path()), expected);
        QCOMPARE(Entries(home->cacheFolder()), QStringList());
    }

    // A file written in place gets its old bytes back when the write fails
    // half-way, and the copy of them goes.
    void inPlaceFailureKeepsTheOldBytes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("old");
        QTest::newRow("a second name (hard link)") << "hard link" << kOld;
        QTest::newRow("a bind mount") << "bind mount" << kOld;
        QTest::newRow("a folder that takes no new file: the copy in the cache") << "immutable folder" << kOld;
        QTest::newRow("another user's file that we may write") << "other owner" << kOld;
        // No old bytes to keep aside, and still none to be left in it.
        QTest::newRow("an empty file with a second name") << "hard link" << QByteArray();
    }
    void inPlaceFailureKeepsTheOldBytes()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, old);
        const QString file = Path("out.bin");
        WriteFile(file, old);
        QStringList expected{"out.bin"};
        if (kind == "hard link") {
            QVERIFY(::link(Local(file).constData(), Local(Path("second.bin")).constData()) == 0);
            expected.append("second.bin");
        } else if (kind == "bind mount") {
            if (!BindMountOver(file))
                QSKIP(qPrintable("no bind mount here: " + MountsRefused()));
            expected.append("source.bin");
        } else if (kind == "immutable folder" && !SetImmutable(dir->path(), true)) {
            QSKIP("the file system has no immutable folders here");
        }
        const QByteArray hex = QByteArray(2 * 8192, '4');
        int error = 0;
        if (kind == "other owner") {
            // Ours, and open to the user nobody, who cannot give a file to us.
            if (::geteuid() != 0)
                QSKIP("needs root, to be another user");
            QVERIFY(::chmod(Local(dir->path()).constData(), 0777) == 0);
            QVERIFY(::chmod(Local(file).constData(), 0666) == 0);
            error = AsNobody(
                [](const QString &path) {
                    const FileSizeLimit limit(4096);
                    return Save(path, QByteArray(2 * 8192, '4'));
                },
                file);
            QCOMPARE(StatOf(file).st_uid, uid_t(0));
        } else {
            const FileSizeLimit limit(4096);
            error = Save(file, hex);
        }
        QCOMPARE(error, EFBIG);
        QCOMPARE(FileBytes(file), old);
        if (kind == "hard link")
            QCOMPARE(FileBytes(Path("second.bin")), old);
        QCOMPARE(Entries(dir->path()), expected);
        QCOMPARE(Entries(home->cacheFolder()), QStringList());
        // Where nothing fails, the new bytes are there.
        QCOMPARE(Save(file, hex), 0);
        QCOMPARE(FileBytes(file), QByteArray::fromHex(hex));
    }

    // A cancel that comes once the bytes are all written, before the save
    // has ended, is taken as any other: the file keeps its old bytes.
    void cancelAfterTheLastByteKeepsTheOldBytes_data()
    {
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("a file replaced") << false;
        QTest::newRow("a second name (hard link): written in place") << true;
    }
    void cancelAfterTheLastByteKeepsTheOldBytes()
    {
        QFETCH(bool, inPlace);
        const QString file = Path("out.bin");
        WriteFile(file, kOld);
        QStringList expected{"out.bin"};
        if (inPlace) {
            QVERIFY(::link(Local(file).constData(), Local(Path("second.bin")).constData()) == 0);
            expected.append("second.bin");
        }
        WorkProgress progress;
        g_work = &progress;
        text_files_seam::AfterEachSlice(CancelAfterSlice);
        QCOMPARE(Save(file, "41424344", progress), ECANCELED);
        QVERIFY(progress.Cancelled());
        QCOMPARE(FileBytes(file), kOld);
        QCOMPARE(Entries(dir->path()), expected);
        QCOMPARE(Entries(home->cacheFolder()), QStringList());
    }

    // A save written in place that Cancel let go of while a slow disk held
    // its write puts its old bytes back only before a later save writes the
    // file, never over what that save wrote.
    void letGoSaveLeavesALaterSaveAlone()
    {
        const QString file = Path("out.bin");
        WriteFile(file, kOld);
        QVERIFY(::link(Local(file).constData(), Local(Path("second.bin")).constData()) == 0);
        WorkProgress letGo;
        SaveTarget letGoTarget;
        g_holdNext = true;
        text_files_seam::AfterEachSlice(HoldFirstSlice);
        // Held after its first slice, it sees the cancel before the next.
        text_files_seam::SetSliceSize(2);
        std::thread first([&] { SaveHexAsBytes(letGoTarget, file, TextRun::Copy("41424344", 8), letGo); });
        g_held.acquire();
        letGo.Cancel();
        int laterError = -1;
        std::thread later([&] { laterError = Save(file, "58595a"); });
        // Time for the later save to be done, or to wait for the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_released.release();
        first.join();
        later.join();
        QCOMPARE(laterError, 0);
        QCOMPARE(FileBytes(file), QByteArray("XYZ"));
        QCOMPARE(FileBytes(Path("second.bin")), QByteArray("XYZ"));
        QCOMPARE(Entries(dir->path()), QStringList({"out.bin", "second.bin"}));
        QCOMPARE(Entries(home->cacheFolder()), QStringList());
    }

    // The new file is named for the target, cut where a character starts,
    // and is closed (its close checked) before it takes the target's name.
    void newFileClosedBeforeItTakesTheName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("replaces");
        QTest::newRow("a new file") << QStringLiteral("out.bin") << false;
        QTest::newRow("an old file replaced") << QStringLiteral("out.bin") << true;
        // 'a' then two-byte characters: byte 200 is the second of one.
        QTest::newRow("a long name of two-byte characters") << QStringLiteral("a") + QString(120, QChar(0xE9)) << true;
    }
    void newFileClosedBeforeItTakesTheName()
    {
        QFETCH(QString, name);
        QFETCH(bool, replaces);
        const QString file = Path(name);
        if (replaces)
            WriteFile(file, kOld);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(::inotify_add_watch(watch, Local(dir->path()).constData(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM) >=
                0);
        QCOMPARE(Save(file, "41424344"), 0);
        QCOMPARE(FileBytes(file), QByteArray("ABCD"));

        QList<QPair<quint32, QByteArray>> events;
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                events.append({event->mask, QByteArray(event->name)});
                at += sizeof(inotify_event) + event->len;
            }
        ::close(watch);
        QVERIFY(!events.isEmpty());
        QCOMPARE(events.first().first, quint32(IN_CREATE));
        const QByteArray beside = events.first().second;
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString decoded = utf8(beside);
        QVERIFY2(!utf8.hasError(), beside.constData());
        QVERIFY2(decoded.startsWith('.' + name.left(50)) && decoded.contains(".wirevane-"), beside.constData());
        qsizetype closed = -1, renamed = -1;
        for (qsizetype i = 0; i < events.size(); ++i) {
            if (events[i].second != beside)
                continue;
            if (events[i].first == IN_CLOSE_WRITE && closed < 0)
                closed = i;
            if (events[i].first == IN_MOVED_FROM)
                renamed = i;
        }
        QVERIFY(renamed >= 0);
        QVERIFY2(closed >= 0 && closed < renamed, "the new file took the name while still open");
    }
};

int main(int argc, char *argv[])
{
    // Before any thread starts: a mount namespace is this process's alone then.
    OwnMounts();
    QCoreApplication app(argc, argv);
    tst_SaveOutput test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_SaveOutput.moc"
