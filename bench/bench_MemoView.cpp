// What a flood costs the window thread: appending received hex to the
// receive pane, adding log lines, painting, and the memory held per byte,
// each beside a stock QPlainTextEdit doing the same in the same run; and
// what a screen reader costs on the full pane.
#include "harness.h"

#include "controls/MemoView.h"

#include <QAccessible>
#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using bench::Clock;
using bench::Ns;

QByteArray HexChunk()
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray chunk(10'000, Qt::Uninitialized);
    for (int i = 0; i < chunk.size(); ++i)
        chunk[i] = digits[(i * 7 + i / 16) & 15];
    return chunk;
}

void Pump()
{
    QCoreApplication::processEvents();
}

// The floor for holding a growing text: copying each chunk into memory that
// the kernel has yet to hand over, which costs page faults however the text
// is kept.
double CopyFloorNs(const QByteArray &chunk)
{
    const qint64 size = qint64(16) << 20;
    std::unique_ptr<char[]> memory(new char[size]);
    const qint64 chunks = size / chunk.size();
    const auto t0 = Clock::now();
    for (qint64 i = 0; i < chunks; ++i)
        std::memcpy(memory.get() + i * chunk.size(), chunk.constData(), size_t(chunk.size()));
    const auto t1 = Clock::now();
    // Keep the copies observable.
    volatile char sink = memory[size / 2];
    (void)sink;
    return Ns(t1 - t0) / double(chunks);
}

double g_appendNs = 0;
double g_addLineNs = 0;

// Appends 10 000-byte chunks up to 256 MiB, handing control to the event
// loop after every chunk as the receive hand-over does, and reports the
// append cost over the last 1000 chunks before each mark.
void ReceiveFlood(MemoView &view, qint64 mib)
{
    const QByteArray chunk = HexChunk();
    const qint64 marks[] = {qint64(16) << 20, mib << 20};
    const qint64 baseline = bench::PeakRssBytes();
    Clock::duration window{};
    Clock::duration pumped{};
    int inWindow = 0;
    size_t mark = 0;
    qint64 appends = 0;
    double lastNs = 0;
    while (mark < std::size(marks)) {
        const auto t0 = Clock::now();
        view.Append(chunk.constData(), chunk.size());
        const auto t1 = Clock::now();
        Pump();
        const auto t2 = Clock::now();
        ++appends;
        const qint64 remaining = (marks[mark] - view.Length()) / chunk.size();
        if (remaining < 1000) {
            window += t1 - t0;
            pumped += t2 - t1;
            ++inWindow;
        }
        if (view.Length() + chunk.size() > marks[mark]) {
            lastNs = Ns(window) / inWindow;
            std::printf("append 10000 hex bytes at %4lld MiB: %8.0f ns per chunk (event loop incl. repaints: %8.0f ns per chunk)\n",
                        view.Length() >> 20, lastNs, Ns(pumped) / inWindow);
            window = pumped = {};
            inWindow = 0;
            ++mark;
        }
    }
    const double floorNs = CopyFloorNs(chunk);
    std::printf("reference memcpy of 10000 bytes into untouched memory: %8.0f ns per chunk; append / reference = %.2f\n",
                floorNs, lastNs / floorNs);
    g_appendNs = lastNs;
    const qint64 peak = bench::PeakRssBytes();
    std::printf("text held: %lld bytes in %lld appends; peak RSS %lld MiB (%lld MiB before)\n", view.Length(), appends,
                peak >> 20, baseline >> 20);
    std::printf("peak RSS per byte of text: %.3f (growth over the start: %.3f); per received byte (2 hex digits): %.3f\n",
                double(peak) / view.Length(), double(peak - baseline) / view.Length(), 2.0 * peak / view.Length());

    view.FlushPending();
    Pump();
    const int frames = 50;
    const auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i)
        view.viewport()->repaint();
    const auto t1 = Clock::now();
    std::printf("paint one frame at the end of %lld MiB (%dx%d viewport, %lld columns): %.0f us\n", view.Length() >> 20,
                view.viewport()->width(), view.viewport()->height(), view.WrapColumns(), Ns(t1 - t0) / frames / 1000);

    const auto t2 = Clock::now();
    view.resize(view.width() - 100, view.height());
    const auto t3 = Clock::now();
    std::printf("re-wrap after a width change at %lld MiB: %.0f us\n", view.Length() >> 20, Ns(t3 - t2) / 1000);
}

// Reading the full pane through its accessibility interface: a range, the
// row at the end, the line and the word around the middle (the pane is one
// line and one word of hex, handed out in pieces of 64 KiB); the peak
// resident set shows that none of it copies the pane. Then appending while a
// screen reader listens beside appending while none does, in alternating
// blocks: with one, each chunk's text is built for an event (this platform
// has no accessibility bridge to send it on).
void ThroughAccessibility(MemoView &view)
{
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(&view)->textInterface();
    const long long peakBefore = bench::PeakRssBytes();
    const int count = text->characterCount();
    qsizetype read = 0;
    const auto bestNs = [](auto &&query) {
        bench::Best best;
        for (int run = 0; run < 20; ++run) {
            const auto t0 = Clock::now();
            query();
            best.Add(Ns(Clock::now() - t0));
        }
        return best.Value();
    };
    int start = 0, end = 0;
    const double rangeNs = bestNs([&] { read += text->text(count / 2, count / 2 + 100).size(); });
    const double rowNs = bestNs([&] { read += text->textAtOffset(count - 1, QAccessible::LineBoundary, &start, &end).size(); });
    const double lineNs =
        bestNs([&] { read += text->textAtOffset(count / 2, QAccessible::ParagraphBoundary, &start, &end).size(); });
    const double wordNs = bestNs([&] { read += text->textAtOffset(count / 2, QAccessible::WordBoundary, &start, &end).size(); });
    std::printf("through the accessibility interface at %d characters: 100-character range %.0f ns, row at the end %.0f ns, "
                "line piece %.0f us, word piece %.0f us (%lld characters read); peak RSS %lld MiB before, %lld MiB after\n",
                count, rangeNs, rowNs, lineNs / 1000, wordNs / 1000, (long long)read, peakBefore >> 20,
                bench::PeakRssBytes() >> 20);

    const QByteArray chunk = HexChunk();
    std::vector<double> quiet, listened;
    for (int block = 0; block < 20; ++block) {
        for (const bool listening : {false, true}) {
            QAccessible::setActive(listening);
            for (int i = 0; i < 50; ++i) {
                const auto t0 = Clock::now();
                view.Append(chunk.constData(), chunk.size());
                const double ns = Ns(Clock::now() - t0);
                Pump();
                (listening ? listened : quiet).push_back(ns);
            }
        }
    }
    QAccessible::setActive(false);
    const bench::Spread none = bench::SpreadOf(quiet);
    const bench::Spread one = bench::SpreadOf(listened);
    std::printf("append 10000 hex bytes beyond %lld MiB, no screen reader: median %.0f ns (p99 %.0f); one listening: "
                "median %.0f ns (p99 %.0f); ratio %.2f\n",
                view.Length() >> 20, none.median, none.p99, one.median, one.p99, one.median / none.median);
}

double g_referenceChunkNs = 0;

void ReferenceFlood()
{
    // The stock widget lays its single line out again on every append, so
    // its cost grows with the text; a few hundred KB show the trend.
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.resize(800, 600);
    edit.show();
    Pump();
    const QString text = QString::fromLatin1(HexChunk());
    QTextCursor cursor(edit.document());
    for (int i = 1; i <= 20; ++i) {
        const auto t0 = Clock::now();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
        Pump();
        const double ns = Ns(Clock::now() - t0);
        if (i == 10 || i == 20)
            std::printf("reference QPlainTextEdit, append 10000 hex bytes at %3d KB: %10.0f ns per chunk (incl. event loop)\n",
                        i * 10, ns);
        g_referenceChunkNs = ns;
    }
    std::printf("stock widget at 200 KB / MemoView at the largest size, per chunk: %.0fx\n",
                g_referenceChunkNs / g_appendNs);
}

void LogLines()
{
    MemoView log;
    log.resize(800, 300);
    log.show();
    Pump();
    const QByteArray line = "Recv: 5000 Bytes OK!";
    const qint64 marks[] = {100, 300'000};
    Clock::duration window{};
    int inWindow = 0;
    size_t mark = 0;
    for (qint64 n = 1; mark < std::size(marks); ++n) {
        const auto t0 = Clock::now();
        log.AddLine(line);
        const auto t1 = Clock::now();
        Pump();
        if (marks[mark] - n < 100) {
            window += t1 - t0;
            ++inWindow;
        }
        if (n == marks[mark]) {
            g_addLineNs = Ns(window) / inWindow;
            std::printf("AddLine at %6lld lines: %6.0f ns per line (last %d)\n", n, g_addLineNs, inWindow);
            window = {};
            inWindow = 0;
            ++mark;
        }
    }
    const auto t0 = Clock::now();
    log.resize(log.width() - 100, log.height());
    std::printf("re-wrap after a width change at %lld lines: %.0f us\n", log.LineCount(), Ns(Clock::now() - t0) / 1000);

    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.resize(800, 300);
    edit.show();
    Pump();
    const QString text = QString::fromLatin1(line);
    Clock::duration last{};
    for (int n = 1; n <= 20'000; ++n) {
        const auto s = Clock::now();
        edit.appendPlainText(text);
        const auto e = Clock::now();
        Pump();
        if (n > 20'000 - 100)
            last += e - s;
    }
    std::printf("reference QPlainTextEdit appendPlainText at 20000 lines: %6.0f ns per line; "
                "reference / MemoView at 300000 lines = %.0fx\n",
                Ns(last) / 100, Ns(last) / 100 / g_addLineNs);
}

}  // namespace

// A frame of control bytes (a binary file loaded raw), each drawn as its
// name, beside a frame of letters of the same size in the same pane.
void ControlBytesFrame()
{
    MemoView view;
    view.resize(800, 600);
    view.SetWordWrap(true);
    view.show();
    Pump();
    const auto frameUs = [&view](char first, int span) {
        QByteArray text(200'000, Qt::Uninitialized);
        for (int i = 0; i < text.size(); ++i)
            text[i] = char(first + i % span);
        view.SetText(text);
        view.viewport()->repaint();  // outlines made once, not measured
        const int frames = 50;
        const auto t0 = Clock::now();
        for (int i = 0; i < frames; ++i)
            view.viewport()->repaint();
        return Ns(Clock::now() - t0) / frames / 1000;
    };
    // 0x0E to 0x1F: no line break among them.
    const double controls = frameUs(0x0E, 18);
    const double letters = frameUs('A', 18);
    std::printf("paint one frame of control bytes: %.0f us; of letters (reference): %.0f us; ratio %.2f\n", controls,
                letters, controls / letters);
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The flood runs first so that the peak resident set is its own.
    {
        MemoView view;
        view.resize(800, 600);
        view.show();
        Pump();
        ReceiveFlood(view, argc > 1 ? std::max(17, atoi(argv[1])) : 256);
        ThroughAccessibility(view);
    }
    LogLines();
    ReferenceFlood();
    ControlBytesFrame();
    return 0;
}
