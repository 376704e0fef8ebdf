// Does the console keep up with a flood? The real main window (offscreen,
// shown) reads a loopback sender that pushes varied bytes as fast as they are
// taken; socat and a plain poll+recv loop read the same stream in the same
// run as the references. Each window run happens in a fresh child process of
// this program, so that its memory and context switches are its own; the
// sender stays in the parent.
//
//   bench_flood [--reps N] [--before BENCH_FLOOD] [--warm] [MiB ...]
//
// default: 256 1024, 5 runs each. --before runs the window children of
// another build of this benchmark (the same source against older code) beside
// this one's, interleaved. --warm adds window runs whose memory was touched and
// freed just before: on a virtual machine whose host backs a guest's page only
// when it is first touched, that shows what the host's part costs.
#include "children.h"
#include "flood_window.h"
#include "harness.h"
#include "stream.h"

#include "codec/Rijndael_alg_fst.h"
#include "network/classSocketRecv.h"
#include "platform/Dialogs.h"
#include "platform/SysUtils.h"
#include "text/ReceivedStore.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QToolButton>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

// ---- the window, in a child process ------------------------------------

// Context switches of every thread of this process but one, from each
// thread's own counts (a thread's figures stay readable while it lives).
std::map<int, long long> SwitchesByThread(int except)
{
    std::map<int, long long> switches;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (tid.toInt() == except)
            continue;
        std::ifstream status("/proc/self/task/" + tid.toStdString() + "/status");
        std::string line;
        long long n = 0;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::atoll(line.c_str() + line.find(':') + 1);
        switches[tid.toInt()] = n;
    }
    return switches;
}

long long SwitchesSince(const std::map<int, long long> &before, const std::map<int, long long> &after)
{
    long long n = 0;
    for (const auto &[tid, count] : after) {
        const auto it = before.find(tid);
        n += count - (it == before.end() ? 0 : it->second);
    }
    return n;
}

// The window reads `total` bytes from the sender on `port` (in the parent).
// Times are steady-clock nanoseconds, which the parent shares.
int ChildFlood(int argc, char **argv, int port, long long total)
{
    Window w(argc, argv);
    FramesOfTotal frames(w, total);
    Ticker ticker;
    while (!ticker.Tid())
        std::this_thread::yield();
    const long long hwmBefore = bench::PeakRssBytes();
    const auto switchesBefore = SwitchesByThread(ticker.Tid());
    rusage usageBefore{};
    ::getrusage(RUSAGE_SELF, &usageBefore);
    if (!w.Connect(port)) {
        std::fprintf(stderr, "flood: the window did not connect\n");
        return 2;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    Clock::time_point at64{}, at256{}, atTotal{}, painted{};
    long long bytes = 0, chunks = 0, switches = -1;
    while (Clock::now() < deadline) {
        Window::Pump();
        bytes = w.Bytes();
        const Clock::time_point now = Clock::now();
        if (bytes >= 64 * kMiB && at64 == Clock::time_point{})
            at64 = now;
        if (bytes >= 256 * kMiB && at256 == Clock::time_point{})
            at256 = now;
        if (bytes >= total && atTotal == Clock::time_point{}) {
            atTotal = now;
            // The receive thread still lives, waiting for more.
            switches = SwitchesSince(switchesBefore, SwitchesByThread(ticker.Tid()));
            chunks = w.form->lblRecvCount->text().toLongLong();
        }
        if (atTotal != Clock::time_point{} && painted == Clock::time_point{} && frames.AllPainted())
            painted = now;
        if (w.Ended() && painted != Clock::time_point{})
            break;
    }
    ticker.Stop();
    rusage usageAfter{};
    ::getrusage(RUSAGE_SELF, &usageAfter);
    const long long hwmAfter = bench::PeakRssBytes();
    const QByteArray log = w.form->memoLog->Text();
    const bool logOk = log.endsWith("Lost connection to host!\r\n");
    // The byte counter shows the total as its 32 bits hold it.
    const bool counterOk = w.form->lblRecvBytes->text().toLongLong() == WrappedCounter(bytes);
    constexpr int kSamples = 64;
    const int good = bytes >= 64 ? MatchingSamples(w.form->memoRecv, bytes, kSamples) : 0;
    const bench::Spread ticks = bench::SpreadOf(ticker.DelaysMs());
    std::printf("RESULT chunks=%lld bytes=%lld at64=%lld at256=%lld at_total=%lld painted=%lld switches=%lld "
                "cpu=%.6f hwm_before=%lld hwm_after=%lld counter_ok=%d samples=%d good=%d log_ok=%d ticks=%zu "
                "tick_median=%.4f tick_p99=%.4f tick_max=%.4f\n",
                chunks, bytes, NsOf(at64), NsOf(at256), NsOf(atTotal), NsOf(painted), switches,
                bench::CpuSeconds(usageAfter) - bench::CpuSeconds(usageBefore), hwmBefore, hwmAfter, counterOk,
                kSamples, good, logOk, ticker.DelaysMs().size(), ticks.median, ticks.p99, ticks.max);
    return 0;
}

// A click on Pause Recv while the window reads a flood from the sender on
// `port`: how many chunks still arrive after it.
int ChildPause(int argc, char **argv, int port)
{
    Window w(argc, argv);
    if (!w.Connect(port)) {
        std::fprintf(stderr, "flood: the window did not connect\n");
        return 2;
    }
    auto chunks = [&] { return w.form->lblRecvCount->text().toLongLong(); };
    constexpr int kClickAfterMs = 400;
    const Clock::time_point planned = Clock::now() + std::chrono::milliseconds(kClickAfterMs);
    Clock::time_point clicked{};
    long long atClick = -1, bytesAtClick = -1;
    QTimer::singleShot(kClickAfterMs, Qt::PreciseTimer, w.form.get(), [&] {
        atClick = chunks();
        bytesAtClick = w.Bytes();
        clicked = Clock::now();
        w.form->sbtnPauseRecv->click();
    });
    // While paused the receive thread looks again every half second; 2.5 s of
    // silence after the click means it has stopped.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    long long last = 0;
    Clock::time_point lastChange{};
    while (Clock::now() < deadline) {
        Window::Pump();
        const long long now = chunks();
        if (atClick >= 0 && now != std::max(last, atClick))
            lastChange = Clock::now();
        last = atClick >= 0 ? std::max(now, atClick) : now;
        if (atClick >= 0 && Clock::now() - clicked > std::chrono::milliseconds(2500))
            break;
        if (w.Ended())
            break;
    }
    const bool paused = w.form->sbtnPauseRecv->text() == QStringLiteral("Resume Recv");
    std::printf("RESULT at_click=%lld bytes_at_click=%lld after=%lld stop_ms=%.3f late_ms=%.3f paused=%d ended=%d\n",
                atClick, bytesAtClick, last - atClick, lastChange != Clock::time_point{} ? Ms(lastChange - clicked) : 0.0,
                atClick >= 0 ? Ms(clicked - planned) : -1.0, paused, w.Ended());
    std::fflush(stdout);
    // Closing the session resets the connection, so the sender, stalled by
    // the pause, stops at once.
    w.form.reset();
    return 0;
}

// Where a chunk's time goes: the hand-over alone (the receive thread with a
// callback that only counts), then the window's callback called directly,
// then its parts one by one, on the same shown window.
int ChildBreakdown(int argc, char **argv)
{
    Window w(argc, argv);
    const char *data = reinterpret_cast<const char *>(Pattern().data());
    constexpr int kChunk = thrSocketRecv::iChunkMax;

    // The hand-over: 64 MiB through a receive thread whose callback counts.
    double handOverUs = -1;
    long long chunks = 0;
    {
        const long long total = 64 * kMiB;
        Sender sender(total);
        int socket = ConnectToHost("127.0.0.1", sender.Port(), true);
        long long got = 0;
        Clock::time_point end{};
        bool ended = false;
        thrSocketRecv thread(true);
        thread.SetSocketAndCallback(socket, [&](const char *, int32_t len) {
            if (len <= 0) {
                ended = true;
                return;
            }
            got += len;
            ++chunks;
            if (got >= total)
                end = Clock::now();
        });
        thread.Resume();
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (!ended && Clock::now() < deadline)
            Window::Pump();
        if (got == total && chunks > 0)
            handOverUs = Us(end - sender.Start()) / double(chunks);
        thread.Terminate();
        closesocket(socket);
    }

    // The callback itself, as many chunks as 64 MiB, with the event loop
    // (painting) run between calls as the hand-over leaves room for it.
    constexpr int kCalls = int(64 * kMiB / kChunk);
    Clock::duration inCallback{};
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        const Clock::time_point t0 = Clock::now();
        w.form->RecvCallback(data + (i * 997) % kPeriod, kChunk);
        inCallback += Clock::now() - t0;
        QCoreApplication::processEvents();
    }
    const double callbackUs = Us(inCallback) / kCalls;
    const double loopUs = Us(Clock::now() - start) / kCalls;

    // Its parts, each as the callback does it.
    const auto timeUs = [](int n, auto &&step) {
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < n; ++i)
            step(i);
        return Us(Clock::now() - t0) / n;
    };
    constexpr int kParts = 5000;
    QLabel *label = w.form->lblRecvBytes;
    const double counterUs = timeUs(kParts, [&](int) {
        label->setText(IntToStr(int64_t(StrToInt(label->text())) + kChunk));
        label->resize(std::max(label->sizeHint().width(), 6), label->height());
    });
    // Whether a counter's width depends only on its number of digits.
    bool tabular = true;
    {
        const QString saved = label->text();
        int width = -1;
        for (char d = '0'; d <= '9'; ++d) {
            label->setText(QString(9, QLatin1Char(d)));
            const int w9 = label->sizeHint().width();
            tabular = tabular && (width < 0 || w9 == width);
            width = w9;
        }
        label->setText(saved);
    }
    const double setTextUs = timeUs(kParts, [&](int) { label->setText(IntToStr(int64_t(StrToInt(label->text())) + kChunk)); });
    const double hexUs = timeUs(kParts, [&](int i) {
        unsigned len = kChunk;
        delete[] EncryptedBufferToHexText(data + (i * 997) % kPeriod, len);
    });
    unsigned hexLen = kChunk;
    std::unique_ptr<char[]> hex(EncryptedBufferToHexText(data, hexLen));
    // What RecvCallback does with a chunk: into the received store, shown as
    // hex; and a bare pwrite of as many bytes to a file with no name in the
    // same folder, the least the store can cost.
    ReceivedStore::Failure failure;
    const double storeUs = timeUs(kParts, [&](int i) { w.form->memoRecv->AppendReceived(data + (i * 997) % kPeriod, kChunk, &failure); });
    double pwriteUs = -1;
    if (const int fd = ::open(QFile::encodeName(ReceivedStore::DefaultFolder()).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        fd >= 0) {
        pwriteUs = timeUs(kParts, [&](int i) {
            if (::pwrite(fd, data + (i * 997) % kPeriod, kChunk, off_t(i) * kChunk) != kChunk)
                pwriteUs = -1;
        });
        ::close(fd);
    }
    const double appendUs = timeUs(kParts, [&](int) { w.form->memoRecv->Append(hex.get(), hexLen); });
    const double logUs = timeUs(kParts, [&](int) {
        w.form->memoLog->AddLine(QByteArray("Recv: ") + QByteArray::number(kChunk) + " Bytes OK!");
    });
    // The floor for the receive pane: copying 10000 bytes into memory never
    // touched before, with 4 KiB pages (as 1 MiB blocks from new[] get) and
    // with 2 MiB pages asked for by madvise.
    double warmUs = -1;
    const auto copyUs = [&](bool huge) {
        const size_t size = size_t(kParts) * hexLen + (4u << 20);
        void *region = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED)
            return -1.0;
        char *base = static_cast<char *>(region);
        if (huge) {
            base = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(base) + (2u << 20) - 1) & ~uintptr_t((2u << 20) - 1));
            ::madvise(base, size_t(kParts) * hexLen, MADV_HUGEPAGE);
        }
        const double us = timeUs(kParts, [&](int i) { std::memcpy(base + size_t(i) * hexLen, hex.get(), hexLen); });
        // The same again into the pages now there: the copy alone.
        warmUs = timeUs(kParts, [&](int i) { std::memcpy(base + size_t(i) * hexLen, hex.get(), hexLen); });
        ::munmap(region, size);
        return us;
    };
    const double copy4kUs = copyUs(false);
    const double copy2mUs = copyUs(true);
    std::printf("RESULT handover_us=%.3f handover_chunks=%lld callback_us=%.3f loop_us=%.3f counter_us=%.3f "
                "settext_us=%.3f hex_us=%.3f store_us=%.3f pwrite_us=%.3f append_us=%.3f log_us=%.3f copy4k_us=%.3f copy2m_us=%.3f "
                "copywarm_us=%.3f tabular=%d\n",
                handOverUs, chunks, callbackUs, loopUs, counterUs, setTextUs, hexUs, storeUs, pwriteUs, appendUs, logUs, copy4kUs,
                copy2mUs, warmUs, tabular);
    return 0;
}

// ---- the parent: socat runs and the children ---------------------------

// Seconds from the first byte sent until socat, having read it all, exits;
// negative when socat is missing or fails. senderCpu: the sender's CPU time.
double SocatRun(long long total, double &senderCpu)
{
    Sender sender(total);
    const std::string address = "TCP:127.0.0.1:" + std::to_string(sender.Port());
    const pid_t pid = Spawn({"socat", "-u", "-b", "5000", address, "/dev/null"});
    if (pid < 0)
        return -1;
    const bool ended = WaitWithin(pid, 60);
    const Clock::time_point end = Clock::now();
    if (!ended || sender.Sent() != total)
        return -1;
    sender.Join();
    senderCpu = sender.CpuSeconds();
    return Seconds(end - sender.Start());
}

// The plainest reader: poll, then recv of up to 5000 bytes, nothing done with
// them. Seconds from the first byte sent until all are read; negative on
// failure. cpuPerChunk: the reader's CPU time per recv.
double PlainLoopRun(long long total, double &cpuPerChunk)
{
    Sender sender(total);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(sender.Port());
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (s >= 0)
            ::close(s);
        return -1;
    }
    static char buffer[5001];
    long long got = 0, chunks = 0;
    const double cpuStart = bench::ThreadCpuSeconds();
    while (got < total) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::recv(s, buffer, 5000, 0);
        if (n <= 0)
            break;
        got += n;
        ++chunks;
    }
    const Clock::time_point end = Clock::now();
    cpuPerChunk = chunks ? (bench::ThreadCpuSeconds() - cpuStart) / double(chunks) : -1;
    ::close(s);
    return got == total ? Seconds(end - sender.Start()) : -1;
}

// Touches and frees `bytes` of memory as the text blocks are allocated, so that
// the next process's blocks are pages the host already backs.
void WarmMemory(size_t bytes)
{
    void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    ::madvise(p, bytes, MADV_HUGEPAGE);
    for (size_t at = 0; at < bytes; at += 4096)
        static_cast<volatile char *>(p)[at] = 1;
    ::munmap(p, bytes);
}

// A window run against a sender in this process; empty when it failed.
Result WindowRun(const std::string &exe, long long total)
{
    Sender sender(total);
    Result r = RunChild(exe, {"--child-flood", std::to_string(sender.Port()), std::to_string(total)});
    if (r["bytes"] != total || r["painted"] <= 0 || sender.Sent() != total)
        return {};
    const double start = double(NsOf(sender.Start()));
    r["seconds"] = (r["painted"] - start) * 1e-9;
    r["first64"] = (r["at64"] - start) * 1e-9;
    r["to256"] = (r["at256"] - start) * 1e-9;
    r["to_total"] = (r["at_total"] - start) * 1e-9;
    return r;
}

double MBs(long long bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

// One window subject's figures at one size.
struct WindowFigures {
    Figures mbs, vsSocat, vsLoop, switchesPerChunk, cpu, stretch, tickMedian, tickP99, tickMax, bytesPerByte,
        bytesPerByteAdded;
    int sane = 0, runs = 0;
};

int Parent(int reps, const std::vector<long long> &sizesMiB, const std::string &before, bool warm)
{
    const std::string self = SelfPath();
    struct Subject {
        std::string name, exe;
        bool warm = false;
    };
    std::vector<Subject> windows = {{"window", self}};
    if (warm)
        windows.push_back({"window, warm", self, true});
    if (!before.empty())
        windows.push_back({"window (before)", before});
    std::printf("flood: the main window (shown, platform %s) against socat -u -b 5000 and a plain poll+recv(5000) loop,\n"
                "one loopback stream; median (min-max) of %d runs, interleaved; each window run in a fresh process;\n"
                "the window's clock stops when the frame showing the total has been painted; MB = 10^6 bytes;\n"
                "load average %.2f at the start, 2 CPUs shared\n",
                qgetenv("QT_QPA_PLATFORM").constData(), reps, LoadAverage());
    if (warm)
        std::printf("\"window, warm\": just before the run, this process touched and freed as much memory as the "
                    "window's text takes\n");
    int failures = 0;
    double lastSocat = -1;
    Figures senderUs, recvUs;  // CPU time per 5000 bytes, all sizes
    for (long long mib : sizesMiB) {
        const long long total = mib * kMiB;
        Figures socat, loop;
        std::vector<WindowFigures> figures(windows.size());
        for (int r = 0; r < reps; ++r) {
            double senderCpu = -1, loopCpu = -1;
            const double tSocat = SocatRun(total, senderCpu);
            const double tLoop = PlainLoopRun(total, loopCpu);
            if (tSocat > 0) {
                socat.Add(MBs(total, tSocat));
                senderUs.Add(senderCpu * 1e6 / (double(total) / thrSocketRecv::iChunkMax));
            }
            if (tLoop > 0) {
                loop.Add(MBs(total, tLoop));
                recvUs.Add(loopCpu * 1e6);
            }
            for (size_t k = 0; k < windows.size(); ++k) {
                if (windows[k].warm)
                    WarmMemory(size_t(total) * 21 / 10);
                Result w = WindowRun(windows[k].exe, total);
                WindowFigures &f = figures[k];
                ++f.runs;
                if (w.empty()) {
                    ++failures;
                    continue;
                }
                const double wMBs = MBs(total, w["seconds"]);
                f.mbs.Add(wMBs);
                if (tSocat > 0)
                    f.vsSocat.Add(wMBs / MBs(total, tSocat));
                if (tLoop > 0)
                    f.vsLoop.Add(wMBs / MBs(total, tLoop));
                f.switchesPerChunk.Add(w["switches"] / w["chunks"]);
                f.cpu.Add(w["cpu"]);
                // Time per MiB late in the run against the first 64 MiB.
                const double early = w["first64"] / 64;
                const double late = mib > 256 ? (w["to_total"] - w["to256"]) / double(mib - 256)
                                              : (w["to_total"] - w["first64"]) / double(mib - 64);
                if (mib > 64)
                    f.stretch.Add(late / early);
                f.tickMedian.Add(w["tick_median"]);
                f.tickP99.Add(w["tick_p99"]);
                f.tickMax.Add(w["tick_max"]);
                f.bytesPerByte.Add(w["hwm_after"] / double(total));
                f.bytesPerByteAdded.Add((w["hwm_after"] - w["hwm_before"]) / double(total));
                f.sane += w["counter_ok"] && w["good"] == w["samples"] && w["samples"] > 0 && w["log_ok"];
            }
        }
        lastSocat = socat.Median();
        std::printf("\n%lld MiB\n", mib);
        std::printf("  %-18s %s MB/s\n", "socat -u -b 5000", socat.Text("%.0f").c_str());
        std::printf("  %-18s %s MB/s\n", "poll+recv(5000)", loop.Text("%.0f").c_str());
        for (size_t k = 0; k < windows.size(); ++k) {
            const WindowFigures &f = figures[k];
            std::printf("  %-18s %s MB/s; ratio to socat %s (goal >= 1.0), to the plain loop %s (goal >= 0.4)\n",
                        windows[k].name.c_str(), f.mbs.Text("%.0f").c_str(), f.vsSocat.Text().c_str(),
                        f.vsLoop.Text().c_str());
            std::printf("  %-18s context switches per chunk %s (goal <= 0.2); CPU seconds %s\n", "",
                        f.switchesPerChunk.Text("%.3f").c_str(), f.cpu.Text().c_str());
            std::printf("  %-18s time per MiB %s vs the first 64 MiB: %s (goal <= 1.5)\n", "",
                        mib > 256 ? "from 256 MiB to the end" : "after 64 MiB", f.stretch.Text().c_str());
            std::printf("  %-18s an event posted every 5 ms waited: median %s ms, p99 %s ms (goal <= 5), worst "
                        "%s ms (goal <= 16)\n",
                        "", f.tickMedian.Text("%.3f").c_str(), f.tickP99.Text().c_str(), f.tickMax.Text().c_str());
            std::printf("  %-18s peak resident memory per received byte %s (goal <= 2.1), of which added by the "
                        "flood %s\n",
                        "", f.bytesPerByte.Text("%.3f").c_str(), f.bytesPerByteAdded.Text("%.3f").c_str());
            std::printf("  %-18s %d of %d runs took the whole stream with the receive pane, hex samples and log end "
                        "right\n",
                        "", f.sane, f.runs);
            failures += f.runs - f.sane;
        }
        std::fflush(stdout);
    }

    std::printf("\npause during a flood, a click 400 ms in (%d runs)\n", reps);
    for (const Subject &subject : windows) {
        if (subject.warm)
            continue;
        Figures after, late;
        int paused = 0;
        for (int r = 0; r < reps; ++r) {
            Sender sender(4096 * kMiB);  // far more than arrives before the click
            Result p = RunChild(subject.exe, {"--child-pause", std::to_string(sender.Port())});
            if (p["at_click"] <= 0) {
                ++failures;
                continue;
            }
            after.Add(p["after"]);
            late.Add(p["late_ms"]);
            paused += p["paused"] && !p["ended"];
        }
        std::printf("  %-18s chunks after the click %s, worst %.0f (goal <= 1); the click ran %s ms late; "
                    "%d of %d runs paused\n",
                    subject.name.c_str(), after.Text("%.0f").c_str(), after.Max(), late.Text("%.1f").c_str(), paused,
                    reps);
    }

    Result b = RunChild(self, {"--child-breakdown"});
    if (b["handover_chunks"] > 0) {
        std::printf("\nwhere a chunk's time goes, measured apart:\n");
        std::printf("  hand-over alone (receive thread, callback that only counts): %.1f us per chunk (%.0f MB/s)\n",
                    b["handover_us"], 64 * kMiB / b["handover_chunks"] / b["handover_us"]);
        std::printf("  RecvCallback called directly: %.1f us, plus %.1f us of event loop and painting between calls\n",
                    b["callback_us"], b["loop_us"] - b["callback_us"]);
        std::printf("    a counter label's setText: %.2f us, twice per chunk; with its width measured again (sizeHint + "
                    "resize, only when it gains a digit) %.1f us; its width %s on the number of digits only\n",
                    b["settext_us"], b["counter_us"], b["tabular"] ? "depends" : "does NOT depend");
        std::printf("    receive pane AppendReceived (into the store, shown as hex): %.1f us; a bare pwrite of as many "
                    "bytes to a file with no name in the same folder: %.1f us\n",
                    b["store_us"], b["pwrite_us"]);
        std::printf("    for comparison, text typed or loaded: hex encoding: %.1f us; receive pane Append of the hex: %.1f us "
                    "(copy of as many bytes into untouched memory: %.1f us with 4 KiB pages, %.1f us with 2 MiB pages, "
                    "%.1f us into pages already there); log line: %.2f us\n",
                    b["hex_us"], b["append_us"], b["copy4k_us"], b["copy2m_us"], b["copywarm_us"], b["log_us"]);
        // What the window thread's own work leaves room for, hand-over or not,
        // and what the work of all three threads a chunk needs does on two CPUs.
        const double ceiling = thrSocketRecv::iChunkMax / b["loop_us"];
        std::printf("  the window thread's own work per chunk (%.1f us with its event loop) bounds a flood at %.0f MB/s, "
                    "%.2f of socat's %.0f MB/s at %lld MiB\n",
                    b["loop_us"], ceiling, lastSocat > 0 ? ceiling / lastSocat : 0.0, lastSocat, sizesMiB.back());
        const double workUs = senderUs.Median() + recvUs.Median() + b["loop_us"];
        const double twoCpus = thrSocketRecv::iChunkMax / (workUs / 2);
        std::printf("  CPU time per 5000 bytes: the sender %.1f us, poll+recv %.1f us, the window's own work %.1f us; "
                    "with both CPUs to themselves the three go at most %.0f MB/s, %.2f of socat\n",
                    senderUs.Median(), recvUs.Median(), b["loop_us"], twoCpus, lastSocat > 0 ? twoCpus / lastSocat : 0.0);
    }
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 4 && std::strcmp(argv[1], "--child-flood") == 0)
        return ChildFlood(argc, argv, std::atoi(argv[2]), std::atoll(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "--child-pause") == 0)
        return ChildPause(argc, argv, std::atoi(argv[2]));
    if (argc >= 2 && std::strcmp(argv[1], "--child-breakdown") == 0)
        return ChildBreakdown(argc, argv);
    int reps = 5;
    std::string before;
    bool warm = false;
    std::vector<long long> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc)
            before = argv[++i];
        else if (std::strcmp(argv[i], "--warm") == 0)
            warm = true;
        else if (std::atoll(argv[i]) >= 64)
            sizes.push_back(std::atoll(argv[i]));
        else {
            std::fprintf(stderr, "usage: %s [--reps N] [--before BENCH_FLOOD] [--warm] [MiB (>= 64) ...]\n", argv[0]);
            return 2;
        }
    }
    if (sizes.empty())
        sizes = {256, 1024};
    return Parent(reps, sizes, before, warm);
}
