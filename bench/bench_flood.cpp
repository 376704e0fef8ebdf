// Does the console keep up with a flood? The real main window (offscreen,
// shown) reads a loopback sender that pushes varied bytes as fast as they are
// taken; socat reads the same stream in the same run as the reference reader.
// Each window run happens in a fresh child process of this program, so that
// its peak memory is its own.
//
//   bench_flood [--reps N] [MiB ...]    default: 16 256, best of 3 runs each
#include "harness.h"
#include "loopback.h"

#include "app/Application.h"
#include "codec/Rijndael_alg_fst.h"
#include "controls/MemoView.h"
#include "main_window/formMain.h"
#include "network/classSocketRecv.h"
#include "platform/Dialogs.h"
#include "platform/SysUtils.h"

#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using bench::Clock;
using bench::Ms;
using bench::Seconds;
using bench::Us;
constexpr long long kMiB = 1LL << 20;

// The stream: byte i is Pattern()[i % kPeriod]. A prime period keeps it from
// lining up with any chunk or block size.
constexpr long long kPeriod = 65521;
constexpr long long kBlock = 256 * 1024;

const std::vector<unsigned char> &Pattern()
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> v(kPeriod + kBlock);
        uint32_t x = 2463534242u;
        for (long long i = 0; i < kPeriod; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v[i] = static_cast<unsigned char>(x >> 24);
        }
        for (size_t i = kPeriod; i < v.size(); ++i)
            v[i] = v[i - kPeriod];
        return v;
    }();
    return bytes;
}

// A plain listening socket on 127.0.0.1 and a thread that, once a reader has
// connected, sends `total` bytes as fast as they are taken and closes.
class Sender {
public:
    explicit Sender(long long total) : m_total(total)
    {
        Pattern();
        m_listener = ListenOnLoopback(m_port, "sender");
        m_thread = std::thread([this] { Run(); });
    }
    ~Sender()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    int Port() const { return m_port; }
    long long Sent() const { return m_sent; }
    // When the first byte went out; valid once Sent() > 0.
    Clock::time_point Start() const { return Clock::time_point(Clock::duration(m_start.load())); }

private:
    void Run()
    {
        // Bounded waits throughout: a reader that never comes or stalls ends it.
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return;
        const int s = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            return;
        timeval tv{5, 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const char *data = reinterpret_cast<const char *>(Pattern().data());
        long long sent = 0;
        m_start = Clock::now().time_since_epoch().count();
        while (sent < m_total && !m_stop) {
            const size_t n = size_t(std::min(kBlock, m_total - sent));
            const ssize_t r = ::send(s, data + sent % kPeriod, n, MSG_NOSIGNAL);
            if (r <= 0)
                break;
            sent += r;
            m_sent = sent;
        }
        ::close(s);
    }

    long long m_total;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_sent{0};
    std::atomic<Clock::rep> m_start{0};
    std::thread m_thread;
};

// ---- the window, in a child process ------------------------------------

struct Window {
    Window(int &argc, char **argv) : app(argc, argv)
    {
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
        SetMessageBoxHandler([](QObject *, const QString &text, const QString &caption, unsigned flags) {
            std::fprintf(stderr, "message box \"%s\": %s\n", qPrintable(caption), qPrintable(text));
            return (flags & MB_YESNO) ? IDYES : IDOK;
        });
        // Keeps every wait for events bounded, whatever the session does.
        heartbeat.start(100);
        form = std::make_unique<TfrmMain>(nullptr);
        form->show();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    ~Window()
    {
        form.reset();
        SetMessageBoxHandler(nullptr);
    }
    bool Connect(int port)
    {
        form->cboServer->setEditText(QStringLiteral("127.0.0.1"));
        form->cboServerPort->setEditText(QString::number(port));
        form->sbtnConnect->click();
        return form->RecvThread() != nullptr;
    }
    long long Bytes() const { return form->lblRecvBytes->text().toLongLong(); }
    bool Ended() const { return !form->RecvThread() || !form->RecvThread()->bRunning; }
    static void Pump() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

    TApplication app;
    QTemporaryDir home;
    QTimer heartbeat;
    std::unique_ptr<TfrmMain> form;
};

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Samples of the receive pane's hex, decoded and compared with the stream.
int MatchingSamples(MemoView *memo, long long bytes, int samples)
{
    constexpr long long kSample = 64;
    const auto &pattern = Pattern();
    int good = 0;
    for (int k = 0; k < samples; ++k) {
        const long long at = (bytes - kSample) * k / (samples - 1);
        memo->SetSel(2 * at, 2 * kSample);
        const QByteArray hex = memo->SelText();
        bool ok = hex.size() == 2 * kSample;
        for (long long i = 0; ok && i < kSample; ++i) {
            const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0 && (hi << 4 | lo) == pattern[(at + i) % kPeriod];
        }
        good += ok;
    }
    memo->SetSel(0, 0);
    return good;
}

int ChildFlood(int argc, char **argv, long long total)
{
    Window w(argc, argv);
    const long long hwmBefore = bench::PeakRssBytes();
    Sender sender(total);
    if (!w.Connect(sender.Port())) {
        std::fprintf(stderr, "flood: the window did not connect\n");
        return 2;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(100);
    Clock::time_point last{};
    long long bytes = 0;
    while (Clock::now() < deadline) {
        Window::Pump();
        bytes = w.Bytes();
        if (bytes >= total && last == Clock::time_point{})
            last = Clock::now();
        if (w.Ended())
            break;
    }
    const long long hwmAfter = bench::PeakRssBytes();
    const QByteArray log = w.form->memoLog->Text();
    const bool logOk = log.endsWith("Lost connection to host!\r\n");
    const bool lengthOk = w.form->memoRecv->Length() == 2 * bytes;
    constexpr int kSamples = 64;
    const int good = bytes >= 64 ? MatchingSamples(w.form->memoRecv, bytes, kSamples) : 0;
    const double seconds = last == Clock::time_point{} ? -1 : Seconds(last - sender.Start());
    std::printf("RESULT chunks=%lld bytes=%lld seconds=%.6f hwm_before=%lld hwm_after=%lld length=%lld length_ok=%d "
                "samples=%d good=%d log_ok=%d\n",
                w.form->lblRecvCount->text().toLongLong(), bytes, seconds, hwmBefore, hwmAfter,
                (long long)w.form->memoRecv->Length(), lengthOk, kSamples, good, logOk);
    return 0;
}

int ChildPause(int argc, char **argv)
{
    Window w(argc, argv);
    Sender sender(4096 * kMiB);  // far more than arrives before the click
    if (!w.Connect(sender.Port())) {
        std::fprintf(stderr, "flood: the window did not connect\n");
        return 2;
    }
    constexpr int kClickAfterMs = 400;
    const Clock::time_point planned = Clock::now() + std::chrono::milliseconds(kClickAfterMs);
    Clock::time_point clicked{};
    long long atClick = -1;
    QTimer::singleShot(kClickAfterMs, Qt::PreciseTimer, w.form.get(), [&] {
        atClick = w.Bytes();
        clicked = Clock::now();
        w.form->sbtnPauseRecv->click();
    });
    // While paused the receive thread looks again every half second; 2.5 s of
    // silence after the click means it has stopped.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    long long bytes = 0, changes = 0;
    Clock::time_point lastChange{};
    while (Clock::now() < deadline) {
        Window::Pump();
        const long long now = w.Bytes();
        // Counted from the figure the click saw.
        if (atClick >= 0 && now != std::max(bytes, atClick)) {
            lastChange = Clock::now();
            ++changes;
        }
        bytes = atClick >= 0 ? std::max(now, atClick) : now;
        if (atClick >= 0 && Clock::now() - clicked > std::chrono::milliseconds(2500))
            break;
        if (w.Ended())
            break;
    }
    const bool paused = w.form->sbtnPauseRecv->text() == QStringLiteral("Resume Recv");
    const double stopMs = changes ? Ms(lastChange - clicked) : 0.0;
    std::printf("RESULT at_click=%lld after=%lld changes=%lld stop_ms=%.3f late_ms=%.3f paused=%d ended=%d\n",
                atClick, bytes - atClick, changes, stopMs, atClick >= 0 ? Ms(clicked - planned) : -1.0, paused,
                w.Ended());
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
    const double appendUs = timeUs(kParts, [&](int) { w.form->memoRecv->Append(hex.get(), hexLen); });
    const double logUs = timeUs(kParts, [&](int) {
        w.form->memoLog->AddLine(QByteArray("Recv: ") + QByteArray::number(kChunk) + " Bytes OK!");
    });
    // The floor for the receive pane: copying 10000 bytes into memory never
    // touched before, with 4 KiB pages (as 1 MiB blocks from new[] get) and
    // with 2 MiB pages asked for by madvise.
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
        ::munmap(region, size);
        return us;
    };
    const double copy4kUs = copyUs(false);
    const double copy2mUs = copyUs(true);
    std::printf("RESULT handover_us=%.3f handover_chunks=%lld callback_us=%.3f loop_us=%.3f counter_us=%.3f "
                "settext_us=%.3f hex_us=%.3f append_us=%.3f log_us=%.3f copy4k_us=%.3f copy2m_us=%.3f tabular=%d\n",
                handOverUs, chunks, callbackUs, loopUs, counterUs, setTextUs, hexUs, appendUs, logUs, copy4kUs,
                copy2mUs, tabular);
    return 0;
}

// ---- the parent: socat runs and the children ---------------------------

using Result = std::map<std::string, double>;

Result RunChild(const std::vector<std::string> &args)
{
    // popen runs a shell, whose /proc/self/exe is the shell's own.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return {};
    std::string command = std::string("'") + self + "'";
    for (const std::string &a : args)
        command += " " + a;
    Result result;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        if (std::strncmp(line, "RESULT ", 7) != 0) {
            std::fputs(line, stdout);
            continue;
        }
        std::istringstream in(line + 7);
        std::string field;
        while (in >> field) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                result[field.substr(0, eq)] = std::atof(field.c_str() + eq + 1);
        }
    }
    ::pclose(pipe);
    return result;
}

// Seconds from the first byte sent until socat, having read it all, exits;
// negative when socat is missing or fails.
double SocatRun(long long total)
{
    Sender sender(total);
    const std::string address = "TCP:127.0.0.1:" + std::to_string(sender.Port());
    const char *argv[] = {"socat", "-u", "-b", "5000", address.c_str(), "/dev/null", nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        ::usleep(200);
    const Clock::time_point end = Clock::now();
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || sender.Sent() != total)
        return -1;
    return Seconds(end - sender.Start());
}

double MBs(long long bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

int Parent(int reps, const std::vector<long long> &sizesMiB)
{
    std::printf("flood: the main window (offscreen, shown) against socat -u -b 5000, the same loopback stream;\n"
                "best of %d runs, each window run in a fresh process; MB = 10^6 bytes\n",
                reps);
    std::printf("%9s %12s %12s %8s %12s  %s\n", "size", "socat MB/s", "window MB/s", "ratio", "window ms/MiB",
                "sanity");
    struct Row {
        long long mib;
        double perMiB;
        Result best;
        double hwmBefore = 0, hwmAfter = 0;
    };
    std::vector<Row> rows;
    for (long long mib : sizesMiB) {
        const long long total = mib * kMiB;
        bench::Best socatBest, windowBest;
        Row row{mib, 0, {}};
        for (int r = 0; r < reps; ++r) {
            const double s = SocatRun(total);
            if (s > 0)
                socatBest.Add(s);
            Result w = RunChild({"--child-flood", std::to_string(total)});
            const double ws = w.count("seconds") ? w["seconds"] : -1;
            if (w["bytes"] == total && ws > 0 && windowBest.Add(ws))
                row.best = w;
            row.hwmBefore = std::max(row.hwmBefore, w["hwm_before"]);
            row.hwmAfter = std::max(row.hwmAfter, w["hwm_after"]);
        }
        const double socat = socatBest.Value(), window = windowBest.Value();
        row.perMiB = window > 0 ? window * 1e3 / mib : -1;
        rows.push_back(row);
        char sanity[160];
        std::snprintf(sanity, sizeof sanity, "memoRecv length 2x bytes %s, hex samples %d/%d %s, log end %s",
                      row.best["length_ok"] ? "OK" : "FAIL", int(row.best["good"]), int(row.best["samples"]),
                      row.best["good"] == row.best["samples"] && row.best["samples"] > 0 ? "OK" : "FAIL",
                      row.best["log_ok"] ? "OK" : "FAIL");
        std::printf("%5lld MiB %12.1f %12.1f %8.2f %12.2f  %s\n", mib, MBs(total, socat), MBs(total, window),
                    socat > 0 && window > 0 ? socat / window : 0.0, row.perMiB,
                    window > 0 ? sanity : "FAIL: the window did not take the whole stream");
        std::fflush(stdout);
    }
    std::printf("goal: window/socat ratio >= 0.35\n");
    if (rows.size() >= 2 && rows.front().perMiB > 0 && rows.back().perMiB > 0)
        std::printf("time per MiB, %lld MiB vs %lld MiB: %.2fx (goal <= 1.3x)\n", rows.back().mib, rows.front().mib,
                    rows.back().perMiB / rows.front().perMiB);
    Row &big = rows.back();
    const double received = double(big.mib * kMiB);
    std::printf("peak memory, %lld MiB run: VmHWM %.1f MiB before, %.1f MiB after: %.2f bytes per received byte "
                "(%.2f counting the whole process; goal <= 3.5)\n",
                big.mib, big.hwmBefore / kMiB, big.hwmAfter / kMiB, (big.hwmAfter - big.hwmBefore) / received,
                big.hwmAfter / received);
    if (big.best["chunks"] > 0) {
        Result b = RunChild({"--child-breakdown"});
        const double chunkUs = big.perMiB * 1e3 * big.mib / big.best["chunks"];
        std::printf("where a chunk's time goes: the %lld MiB window run took %.1f us per chunk (%.0f chunks, "
                    "%.0f bytes each); measured apart:\n",
                    big.mib, chunkUs, big.best["chunks"], big.mib * kMiB / big.best["chunks"]);
        std::printf("  hand-over alone (receive thread, callback that only counts): %.1f us per chunk (%.0f MB/s)\n",
                    b["handover_us"], 64 * kMiB / b["handover_chunks"] / b["handover_us"]);
        std::printf("  RecvCallback called directly: %.1f us, plus %.1f us of event loop and painting between calls\n",
                    b["callback_us"], b["loop_us"] - b["callback_us"]);
        std::printf("    a counter label (setText + sizeHint + resize): %.1f us, twice per chunk; setText alone %.2f us; "
                    "its width %s on the number of digits only\n",
                    b["counter_us"], b["settext_us"], b["tabular"] ? "depends" : "does NOT depend");
        std::printf("    hex encoding: %.1f us; receive pane Append of the hex: %.1f us (copy of as many bytes into "
                    "untouched memory: %.1f us with 4 KiB pages, %.1f us with 2 MiB pages); log line: %.2f us\n",
                    b["hex_us"], b["append_us"], b["copy4k_us"], b["copy2m_us"], b["log_us"]);
    }
    Result p = RunChild({"--child-pause"});
    if (p["at_click"] > 0)
        std::printf("pause during a flood: the click ran %.1f ms late, after %.1f MiB; %.0f bytes arrived after it "
                    "(%.0f updates), the last %.1f ms after the click (goal < 1000 ms); button %s, session %s\n",
                    p["late_ms"], p["at_click"] / kMiB, p["after"], p["changes"], p["stop_ms"],
                    p["paused"] ? "reads Resume Recv" : "FAIL", p["ended"] ? "ENDED (unexpected)" : "still open");
    else
        std::printf("pause during a flood: FAIL, the click did not happen during the flood\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 3 && std::strcmp(argv[1], "--child-flood") == 0)
        return ChildFlood(argc, argv, std::atoll(argv[2]));
    if (argc >= 2 && std::strcmp(argv[1], "--child-pause") == 0)
        return ChildPause(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--child-breakdown") == 0)
        return ChildBreakdown(argc, argv);
    int reps = 3;
    std::vector<long long> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (std::atoll(argv[i]) > 0)
            sizes.push_back(std::atoll(argv[i]));
        else {
            std::fprintf(stderr, "usage: %s [--reps N] [MiB ...]\n", argv[0]);
            return 2;
        }
    }
    if (sizes.empty())
        sizes = {16, 256};
    return Parent(reps, sizes);
}
