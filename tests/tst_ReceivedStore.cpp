// Received bytes kept once, in the store, and shown as their hex text: every
// operation on such a text must give what the same text of plain characters
// gives. Each row builds both texts from the same steps, received chunks and
// typed characters mixed, and compares them under one operation; then the
// store itself: a cap that stands for a full disk, and its space given back.
#include "support/OpenFiles.h"
#include "support/SettingsHome.h"
#include "text/HexBytes.h"
#include "text/MemoBuffer.h"
#include "text/ReceivedStore.h"

#include <QDir>
#include <QtTest>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

// Steps: "r:<hex>" receives the bytes that hex stands for, "t:<text>"
// appends characters.
using Steps = QByteArrayList;

// The pane as it is kept and the same text of plain characters.
struct Pair {
    // Receives each "r:" chunk through `AppendReceived`, so its hex text is read back from the
    // store.
    MemoBuffer received;
    // Gets the same hex as typed characters, upper-case, so each comparison expects the store to
    // show upper-case digits.
    MemoBuffer plain;

    // Each step's first two characters pick its kind, and the rest is its data. Any step not
    // starting with "r:" is typed into both texts. For "r:0a" the received text stores one byte
    // 0x0A and the plain text gets "0A". A failed append records a test failure with the store's
    // reason and ends construction early. Both texts share one column count, so their rows wrap
    // alike.
    explicit Pair(const Steps &steps, qint64 columns = 7)
    {
        received.SetColumns(columns);
        plain.SetColumns(columns);
        for (const QByteArray &step : steps) {
            const QByteArray data = step.mid(2);
            if (step.startsWith("r:")) {
                const QByteArray bytes = QByteArray::fromHex(data);
                ReceivedStore::Failure failure;
                QVERIFY2(received.AppendReceived(bytes.constData(), bytes.size(), &failure),
                         qPrintable(failure.reason));
                const QByteArray hex = bytes.toHex().toUpper();
                plain.Append(hex.constData(), hex.size());
            } else {
                received.Append(data.constData(), data.size());
                plain.Append(data.constData(), data.size());
            }
        }
    }
};

QList<qint64> LineStarts(const MemoBuffer &text)
{
    QList<qint64> starts;
    for (qint64 line = 0; line < text.Lines(); ++line)
        starts.append(text.LineStart(line));
    return starts;
}

// Text, lines and rows, and every position read one by one.
void CompareTexts(const MemoBuffer &received, const MemoBuffer &plain)
{
    // Length is compared first, so the byte and position checks below cover the same range in both
    // texts.
    QCOMPARE(received.Length(), plain.Length());
    QCOMPARE(received.Bytes(0, received.Length()), plain.Bytes(0, plain.Length()));
    for (qint64 pos = 0; pos < plain.Length(); ++pos)
        QCOMPARE(received.At(pos), plain.At(pos));
    QCOMPARE(LineStarts(received), LineStarts(plain));
    // Rows depend on the column count set in `Pair`, so wrapping is compared as well as content.
    QCOMPARE(received.Rows(), plain.Rows());
    for (qint64 row = 0; row < plain.Rows(); ++row) {
        QCOMPARE(received.RowAt(row).start, plain.RowAt(row).start);
        QCOMPARE(received.RowAt(row).length, plain.RowAt(row).length);
    }
    QCOMPARE(received.LongestLine(), plain.LongestLine());
}

// The store's descriptor taken over by one opened write-only: every read of
// it fails, as a disk's I/O error fails it.
void MakeUnreadable(const ReceivedStore &store)
{
    // `dup3` puts a write-only descriptor on the store's own descriptor number. The store keeps
    // that number, but every read through it now fails with `EBADF`. The temporary descriptor is
    // closed because `dup3` made a copy.
    const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    QVERIFY(writeOnly >= 0 && ::dup3(writeOnly, store.Descriptor(), O_CLOEXEC) >= 0);
    ::close(writeOnly);
}

}  // namespace

class TestReceivedStore : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void readsAsPlainText_data();
    void readsAsPlainText();
    void hexToBinary_data();
    void hexToBinary();
    void clearAndReceiveAgain();
    void fullStoreTakesNothing();
    void unwritableFolder();
    void folderPrivateUnderAnyUmask_data();
    void folderPrivateUnderAnyUmask();
    void defaultFolder_data();
    void defaultFolder();
    void spaceGoesBackWithTheText();
    void unreadableStoreIsAnError_data();
    void unreadableStoreIsAnError();

private:
    // Made fresh in `init` and destroyed in `cleanup`, so each test gets its own `cacheFolder()`,
    // where the store is expected to live.
    std::optional<SettingsHome> m_home;
};

// Capacity -1 lifts the cap; `fullStoreTakesNothing` relies on this to make room again.
void TestReceivedStore::init()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    received_store_seam::SetCapacity(-1);
}

void TestReceivedStore::cleanup()
{
    // Resets the cap before the home goes away, so a cap set by one test never reaches the next.
    received_store_seam::SetCapacity(-1);
    m_home.reset();
}

void TestReceivedStore::readsAsPlainText_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");

    // `from` and `to` are offsets into the hex text. In "0011AABBCCDD", 3..8 starts on the second
    // digit of "11" and ends inside "CC".
    QTest::newRow("one chunk, a byte's digits apart") << Steps{"r:0011AABBCCDD"} << qint64(3) << qint64(8);
    QTest::newRow("chunks joined in one run") << Steps{"r:0102", "r:0304", "r:FF"} << qint64(1) << qint64(9);
    QTest::newRow("characters between received runs")
        << Steps{"r:41", "t:xy\r\nz", "r:4243"} << qint64(1) << qint64(9);
    // The CR and the LF are split by received hex "0A0D", so they never form one CRLF break.
    QTest::newRow("a line break before received hex") << Steps{"t:ab\r", "r:0A0D", "t:\n"} << qint64(0) << qint64(8);
    // The 70000 'A' digits decode to 35000 bytes and show as 70000 hex characters at offsets
    // 1..70000. The range 65530..70001 ends just before ">".
    QTest::newRow("a chunk larger than a read of the store")
        << Steps{"t:<", QByteArray("r:") + QByteArray(70000, 'A'), "t:>"} << qint64(65530) << qint64(70001);
}

void TestReceivedStore::readsAsPlainText()
{
    QFETCH(Steps, steps);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    Pair pair(steps);
    CompareTexts(pair.received, pair.plain);
    // A selection across where the runs meet reads and moves as the plain one.
    QCOMPARE(pair.received.Bytes(from, to - from), pair.plain.Bytes(from, to - from));
    QCOMPARE(pair.received.Part(from, to - from).ToByteArray(), pair.plain.Part(from, to - from).ToByteArray());
    QCOMPARE(QByteArray(pair.received.Contiguous(from, to - from).Data(), to - from),
             pair.plain.Bytes(from, to - from));
    QCOMPARE(pair.received.WordAt(from).start, pair.plain.WordAt(from).start);
    QCOMPARE(pair.received.WordAt(from).end, pair.plain.WordAt(from).end);
    // Edits around it keep the two alike.
    pair.received.Replace(from, to - from, "\r\n", 2);
    pair.plain.Replace(from, to - from, "\r\n", 2);
    CompareTexts(pair.received, pair.plain);
}

void TestReceivedStore::hexToBinary_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");

    // The bytes 41 42 0D 0A 43 show as 10 hex characters; converting all of them gives "AB", CRLF,
    // "C".
    QTest::newRow("whole text of one chunk") << Steps{"r:41420D0A43"} << qint64(0) << qint64(10);
    QTest::newRow("selection inside one run") << Steps{"r:4142434445"} << qint64(2) << qint64(6);
    QTest::newRow("across received runs and characters")
        << Steps{"r:41", "t:42", "r:0D", "t:0A", "r:4344"} << qint64(0) << qint64(12);
    // The typed "4", the stored "1424" and the typed "3" read as "414243". Every pair crosses a
    // boundary between typed and received text.
    QTest::newRow("a digit pair split between kinds") << Steps{"t:4", "r:1424", "t:3"} << qint64(0) << qint64(6);
    QTest::newRow("pairs straddling the stored bytes") << Steps{"t:X4", "r:1424", "t:3"} << qint64(1) << qint64(7);
    // "410042" holds a zero byte: `UpToZero` ends before it, while `All` keeps it.
    QTest::newRow("stops at a zero byte") << Steps{"r:410042"} << qint64(0) << qint64(6);
    QTest::newRow("line breaks among stored bytes")
        << Steps{"r:0D0A410D", "r:0A0A0D0D0A"} << qint64(0) << qint64(18);
}

void TestReceivedStore::hexToBinary()
{
    QFETCH(Steps, steps);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    Pair pair(steps);
    const DecodedHex fromStore = HexToBytes(pair.received, {from, to}, true);
    const DecodedHex fromPlain = HexToBytes(pair.plain, {from, to}, true);
    QCOMPARE(fromStore.All().ToByteArray(), fromPlain.All().ToByteArray());
    QCOMPARE(fromStore.UpToZero().ToByteArray(), fromPlain.UpToZero().ToByteArray());
    // The store's contiguous copy must match the plain text's full decoding.
    QCOMPARE(fromStore.Contiguous().ToByteArray(), fromPlain.All().ToByteArray());
    // In place, characters then stand where the hex was, and hex that
    // arrives later follows them.
    const qint64 length = to - from;
    const MemoBuffer::Run text = fromStore.UpToZero();
    // The received text's `Replace` takes the run with its line breaks already found. The plain
    // text's overload gets only the run.
    const LineBreaks breaks = FindLineBreaks(text, 0, text.Length());
    pair.received.Replace(from, length, text, &breaks);
    pair.plain.Replace(from, length, fromPlain.UpToZero());
    CompareTexts(pair.received, pair.plain);
    ReceivedStore::Failure failure;
    // Bytes received after the conversion show as hex after the converted characters, so the plain
    // text appends "0D0A7F".
    QVERIFY(pair.received.AppendReceived("\x0d\x0a\x7f", 3, &failure));
    pair.plain.Append("0D0A7F", 6);
    CompareTexts(pair.received, pair.plain);
}

void TestReceivedStore::clearAndReceiveAgain()
{
    Pair pair({"r:0102", "t:ab"});
    pair.received.Clear();
    pair.plain.Clear();
    CompareTexts(pair.received, pair.plain);
    // After `Clear`, no store is held until bytes are received again.
    QVERIFY(!pair.received.Store());
    ReceivedStore::Failure failure;
    QVERIFY(pair.received.AppendReceived("\x01\xfe", 2, &failure));
    pair.plain.Append("01FE", 4);
    CompareTexts(pair.received, pair.plain);
    // `Size` counts stored bytes, not hex characters: two bytes received give 2 and show as
    // "01FE".
    QCOMPARE(pair.received.Store()->Size(), 2);
}

void TestReceivedStore::fullStoreTakesNothing()
{
    // With a cap of 6 bytes, "abcd" takes 4. "efg" would bring the total to 7, so it is refused
    // with `ENOSPC`.
    received_store_seam::SetCapacity(6);
    MemoBuffer text;
    ReceivedStore::Failure failure;
    QVERIFY(text.AppendReceived("abcd", 4, &failure));
    QVERIFY(!text.AppendReceived("efg", 3, &failure));
    QCOMPARE(failure.folder, m_home->cacheFolder());
    QCOMPARE(failure.reason, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    // Nothing of the refused chunk shows, and once there is room it goes in whole.
    QCOMPARE(text.Bytes(0, text.Length()), QByteArray("61626364"));
    received_store_seam::SetCapacity(-1);
    QVERIFY(text.AppendReceived("efg", 3, &failure));
    QCOMPARE(text.Bytes(0, text.Length()), QByteArray("61626364656667"));
}

void TestReceivedStore::unwritableFolder()
{
    // A file where the folder should be: the store cannot be made there.
    QDir().mkpath(QFileInfo(m_home->cacheFolder()).absolutePath());
    QFile blocker(m_home->cacheFolder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    MemoBuffer text;
    ReceivedStore::Failure failure;
    QVERIFY(!text.AppendReceived("ab", 2, &failure));
    QCOMPARE(failure.folder, m_home->cacheFolder());
    QVERIFY(!failure.reason.isEmpty());
    // A failed first append leaves the text empty.
    QCOMPARE(text.Length(), 0);
}

void TestReceivedStore::folderPrivateUnderAnyUmask_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 000") << 000;
    // Takes the owner's bits: a folder made with that mode could not be written.
    QTest::newRow("umask 277") << 0277;
}

void TestReceivedStore::folderPrivateUnderAnyUmask()
{
    QFETCH(int, mask);
    const QString folder = m_home->cacheFolder();
    MemoBuffer text;
    ReceivedStore::Failure failure;
    // The umask is changed only around the append that creates the folders, and restored before
    // any check can return early.
    const mode_t before = ::umask(mode_t(mask));
    const bool stored = text.AppendReceived("ab", 2, &failure);
    ::umask(before);
    QVERIFY2(stored, qPrintable(failure.reason));
    // Both the cache folder and its parent are expected to be created with mode 0700, whatever the
    // umask.
    for (const QString &made : {folder, QFileInfo(folder).absolutePath()}) {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(made).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0700);
    }
    QCOMPARE(text.Bytes(0, text.Length()), QByteArray("6162"));
}

void TestReceivedStore::defaultFolder_data()
{
    QTest::addColumn<QByteArray>("xdg");
    QTest::addColumn<QString>("expected");
    // An absolute `XDG_CACHE_HOME` is used as given. Unset, empty or relative values fall back to
    // `$HOME/.cache`.
    QTest::newRow("set") << QByteArray("/srv/cache") << "/srv/cache/wirevane";
    QTest::newRow("unset") << QByteArray() << "/home/tester/.cache/wirevane";
    QTest::newRow("empty") << QByteArray("") << "/home/tester/.cache/wirevane";
    QTest::newRow("relative") << QByteArray("cache") << "/home/tester/.cache/wirevane";
}

void TestReceivedStore::defaultFolder()
{
    QFETCH(QByteArray, xdg);
    QFETCH(QString, expected);
    // `HOME` is saved and restored before the comparison, so a failed compare leaves it as it was.
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", "/home/tester");
    if (xdg.isNull())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", xdg);
    const QString folder = ReceivedStore::DefaultFolder();
    qputenv("HOME", home);
    QCOMPARE(folder, expected);
}

void TestReceivedStore::spaceGoesBackWithTheText()
{
    const QString folder = m_home->cacheFolder();
    {
        MemoBuffer text;
        ReceivedStore::Failure failure;
        QVERIFY(text.AppendReceived("ab", 2, &failure));
        // One received chunk gives one open file in the folder.
        QCOMPARE(FilesOpenIn(folder), 1);
        // A file with no name: the folder lists nothing.
        QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
        // Bytes handed out keep the store for as long as they are held.
        const MemoBuffer::Run kept = text.Part(0, 4);
        // `Clear` drops the text's hold on the store, but `kept` still holds it, so the file stays
        // open and its bytes stay readable. Leaving the scope releases the last holder, and the
        // count drops to 0.
        text.Clear();
        QCOMPARE(FilesOpenIn(folder), 1);
        QCOMPARE(kept.ToByteArray(), QByteArray("6162"));
    }
    QCOMPARE(FilesOpenIn(folder), 0);
}


void TestReceivedStore::unreadableStoreIsAnError_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("the store read") << "store";
    QTest::newRow("its hex read") << "hex";
    QTest::newRow("Hex To Binary, up to the first zero") << "convert";
    QTest::newRow("bytes converted before") << "converted";
}

// Never zeros, nor any other byte, in place of what cannot be read.
void TestReceivedStore::unreadableStoreIsAnError()
{
    QFETCH(QString, operation);
    MemoBuffer text;
    ReceivedStore::Failure failure;
    // The four bytes include a zero. `converted` is made while the store can still be read, and
    // the "converted" row expects reading it afterwards to throw too.
    QVERIFY(text.AppendReceived("ab\0d", 4, &failure));
    const DecodedHex converted = HexToBytes(text, {0, text.Length()}, true);
    MakeUnreadable(*text.Store());
    if (operation == "store") {
        char bytes[4];
        // A direct store `Read` reports the error as a returned code instead of throwing.
        QCOMPARE(text.Store()->Read(0, 4, bytes), EBADF);
        return;
    }
    // Reads through the text or the decoding must throw `StoreReadError`. Any bytes returned fail
    // the test and show as their hex.
    try {
        QByteArray read;
        if (operation == "hex")
            read = text.Bytes(0, text.Length());
        else if (operation == "convert")
            read = HexToBytes(text, {0, text.Length()}, true).UpToZero().ToByteArray();
        else
            read = converted.All().ToByteArray();
        QFAIL(qPrintable("read as " + read.toHex()));
    } catch (const StoreReadError &error) {
        // The error keeps the `errno` code, and its message names the cache folder and the
        // system's text for that code.
        QCOMPARE(error.Code(), EBADF);
        QCOMPARE(QString::fromLatin1(error.what()),
                 QStringLiteral("Part of the received data cannot be read back from \"%1\": %2")
                     .arg(m_home->cacheFolder(), QString::fromLocal8Bit(std::strerror(EBADF))));
    }
}

QTEST_APPLESS_MAIN(TestReceivedStore)
#include "tst_ReceivedStore.moc"
