// A big file in the send buffer: "Load Binary File" of a file of MiB bytes
// (no zero byte in it) as hex and raw into the real main window, against
// `xxd -p` converting the same file; the peak memory per character of text;
// a keystroke at the end and one in the middle, answered (model changed and
// the frame painted); then select all and "Hex To Binary and Send" (hex) or
// "Send Binary" (raw) to a reading peer on 127.0.0.1, byte-exact, against
// `socat` sending the same file to the same kind of peer. Each window run is
// a child process of its own, so that its peak memory is its own.
//
//   bench_sendbuffer [--reps N] [MiB]     default: 3 runs of 256 MiB
//   BENCH_KEYS=1 prints the time of every keystroke of a run.
#include "harness.h"
#include "loopback.h"
#include "window_home.h"

#include "app/Application.h"
#include "controls/MemoView.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using bench::Clock;
using bench::Ms;
using bench::Seconds;
constexpr long long kMiB = 1LL << 20;

// The file mapped read-only: what every peer compares against.
struct Mapped {
    const char *data = nullptr;
    long long size = 0;
    explicit Mapped(const std::string &path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            std::perror(path.c_str());
            std::exit(2);
        }
        size = st.st_size;
        data = static_cast<const char *>(::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0));
        ::close(fd);
    }
    ~Mapped() { ::munmap(const_cast<char *>(data), size_t(size)); }
};

// A listening socket on 127.0.0.1 and a thread that reads one connection to
// its end, comparing every byte with what is expected.
class Reader {
public:
    Reader(const char *expected, long long total) : m_expected(expected), m_total(total)
    {
        m_listener = ListenOnLoopback(m_port, "reader");
        m_thread = std::thread([this] { Run(); });
    }
    ~Reader()
    {
        m_thread.join();
        ::close(m_listener);
    }
    unsigned short Port() const { return m_port; }
    // Waits for all bytes (bounded); true when they came and were the expected ones.
    bool Wait(int seconds)
    {
        for (int i = 0; i < seconds * 100 && !m_done; ++i)
            ::usleep(10000);
        return m_done && m_exact && m_got == m_total;
    }
    Clock::time_point End() const { return m_end; }

private:
    void Run()
    {
        const int s = AcceptWithin(m_listener, 120000);
        if (s < 0)
            return;
        std::vector<char> buffer(4 * kMiB);
        long long got = 0;
        bool exact = true;
        while (true) {
            pollfd q{s, POLLIN, 0};
            if (::poll(&q, 1, 120000) <= 0)
                break;
            const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            if (got + n > m_total || std::memcmp(buffer.data(), m_expected + got, size_t(n)) != 0)
                exact = false;
            got += n;
            if (got >= m_total)
                break;
        }
        m_end = Clock::now();
        m_got = got;
        m_exact = exact;
        m_done = true;
        ::close(s);
    }

    const char *m_expected;
    long long m_total;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_done{false};
    bool m_exact = false;
    long long m_got = 0;
    Clock::time_point m_end;
    std::thread m_thread;
};

void Pump()
{
    QCoreApplication::processEvents();
}

// A key as the keyboard gives it, and the frame that shows its effect.
double KeystrokeMs(MemoView *memo, const QString &text)
{
    const auto t0 = Clock::now();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, text);
    QApplication::sendEvent(memo, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, text);
    QApplication::sendEvent(memo, &release);
    memo->viewport()->repaint();
    return Ms(Clock::now() - t0);
}

void Key(MemoView *memo, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(memo, &press);
}

// One window run: prints "key=value" pairs on one line.
int Child(int argc, char **argv, bool hex, const std::string &path)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    const BenchHome home(QStringLiteral("Question"));
    SetFileDialogHandler([&path](QObject *, const TFileDialog &) { return QString::fromStdString(path); });
    const Mapped file(path);

    TfrmMain form(nullptr);
    form.show();
    for (int i = 0; i < 20; ++i)
        Pump();
    form.chkLoadAndConvertHex->setChecked(hex);
    MemoView *memo = form.memoSend;
    const long long before = bench::StatusBytes("VmRSS");

    const auto t0 = Clock::now();
    form.sbtnLoadBinToHex->click();
    memo->viewport()->repaint();
    const double loadSeconds = Seconds(Clock::now() - t0);
    const long long peakLoad = bench::PeakRssBytes();
    const long long chars = memo->Length();
    if (chars != (hex ? 2 : 1) * file.size) {
        std::fprintf(stderr, "loaded %lld characters, expected %lld\n", chars, (hex ? 2 : 1) * file.size);
        return 1;
    }

    // Keystrokes: at the end, then in the middle at fresh places each time.
    memo->setFocus();
    Key(memo, Qt::Key_End, Qt::ControlModifier);
    memo->viewport()->repaint();
    const int scrolledTo = memo->horizontalScrollBar()->value();
    std::vector<double> atEnd, inMiddle;
    for (int i = 0; i < 30; ++i)
        atEnd.push_back(KeystrokeMs(memo, QStringLiteral("A")));
    for (int i = 0; i < 30; ++i) {
        memo->SetSel(chars / 3 + qint64(i) * 1000003, 0);
        inMiddle.push_back(KeystrokeMs(memo, QStringLiteral("A")));
    }
    // Back to the file's text, now in pieces, and send it all.
    while (memo->CanUndo())
        memo->undo();
    if (memo->Length() != chars)
        return 1;

    Reader reader(file.data, file.size);
    form.cboServer->setEditText(QStringLiteral("127.0.0.1"));
    form.cboServerPort->setEditText(QString::number(reader.Port()));
    form.sbtnConnect->click();
    for (int i = 0; i < 20; ++i)
        Pump();
    Key(memo, Qt::Key_A, Qt::ControlModifier);
    const auto s0 = Clock::now();
    (hex ? form.sbtnSendHexToBin : form.sbtnSend)->click();
    const bool exact = reader.Wait(300);
    const double sendSeconds = Seconds(reader.End() - s0);

    if (qEnvironmentVariableIsSet("BENCH_KEYS")) {
        for (const double ms : atEnd)
            std::fprintf(stderr, "%.2f ", ms);
        std::fprintf(stderr, "| ");
        for (const double ms : inMiddle)
            std::fprintf(stderr, "%.2f ", ms);
        std::fprintf(stderr, "\n");
    }
    const bench::Spread end = bench::SpreadOf(atEnd);
    const bench::Spread middle = bench::SpreadOf(inMiddle);
    std::printf("load=%.4f chars=%lld before=%lld peak_load=%lld peak=%lld key_end_med=%.3f key_end_max=%.3f "
                "key_mid_med=%.3f key_mid_max=%.3f hscroll=%d send=%.4f exact=%d\n",
                loadSeconds, chars, before, peakLoad, bench::PeakRssBytes(), end.median, end.max, middle.median,
                middle.max, scrolledTo, sendSeconds, exact ? 1 : 0);
    std::fflush(stdout);
    // The window's own end: the receive thread stopped, the socket closed.
    return exact ? 0 : 1;
}

// Runs a program with stdout to `out` (a descriptor, or -1 for /dev/null)
// and returns its wall time, or -1 when it failed.
double RunProgram(const std::vector<std::string> &args, int out, double *cpu = nullptr)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const auto t0 = Clock::now();
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = Seconds(Clock::now() - t0);
    if (cpu)
        *cpu = bench::CpuSeconds(usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// One child run; its "key=value" line.
std::map<std::string, double> RunChild(const char *self, bool hex, const std::string &path)
{
    char name[] = "/tmp/bench_sendbuffer.XXXXXX";
    const int fd = ::mkstemp(name);
    std::map<std::string, double> values;
    if (RunProgram({self, "--child", hex ? "hex" : "raw", path}, fd) < 0)
        std::fprintf(stderr, "the %s run failed\n", hex ? "hex" : "raw");
    ::lseek(fd, 0, SEEK_SET);
    std::string text(4096, '\0');
    text.resize(size_t(std::max<ssize_t>(::read(fd, text.data(), text.size()), 0)));
    ::close(fd);
    ::unlink(name);
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            values[word.substr(0, eq)] = std::atof(word.substr(eq + 1).c_str());
    }
    return values;
}

// socat sends the file to a reading peer; seconds until the peer has it all.
double SocatSeconds(const std::string &path, const Mapped &file, bool *exact)
{
    Reader reader(file.data, file.size);
    const auto t0 = Clock::now();
    const double ran = RunProgram({"socat", "-u", "FILE:" + path, "TCP:127.0.0.1:" + std::to_string(reader.Port())}, -1);
    *exact = reader.Wait(300) && ran >= 0;
    return Seconds(reader.End() - t0);
}

std::string Figures(std::vector<double> values, const char *format, double scale = 1)
{
    for (double &v : values)
        v *= scale;
    std::sort(values.begin(), values.end());
    char text[160];
    std::snprintf(text, sizeof text, format, values[values.size() / 2], values.front(), values.back());
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0)
        return Child(1, argv, std::strcmp(argv[2], "hex") == 0, argv[3]);

    int reps = 3;
    long long mib = 256;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else
            mib = std::max(1LL, std::atoll(argv[i]));
    }

    // The file: varied bytes 1 to 255, so that a raw load takes all of it.
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("image.bin")).toStdString();
    {
        std::vector<char> block(kMiB);
        uint32_t x = 2463534242u;
        FILE *out = std::fopen(path.c_str(), "wb");
        for (long long m = 0; m < mib; ++m) {
            for (char &c : block) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = char(1 + (x >> 24) % 255);
            }
            std::fwrite(block.data(), 1, block.size(), out);
        }
        std::fclose(out);
    }
    const Mapped file(path);
    std::printf("file of %lld MiB (bytes 1..255), %d runs each; figures are median [min .. max]\n", mib, reps);
    std::printf("load average at start: ");
    std::fflush(stdout);
    RunProgram({"cat", "/proc/loadavg"}, 1);

    std::vector<double> xxd, xxdCpu, socat;
    std::map<bool, std::map<std::string, std::vector<double>>> ours;
    bool allExact = true;
    for (int rep = 0; rep < reps; ++rep) {
        double cpu = 0;
        xxd.push_back(RunProgram({"xxd", "-p", path}, -1, &cpu));
        xxdCpu.push_back(cpu);
        for (const bool hex : {true, false}) {
            const std::map<std::string, double> run = RunChild(argv[0], hex, path);
            if (run.empty() || run.at("exact") != 1)
                allExact = false;
            for (const auto &[key, value] : run)
                ours[hex][key].push_back(value);
        }
        bool exact = false;
        socat.push_back(SocatSeconds(path, file, &exact));
        allExact = allExact && exact;
    }

    const double bytes = double(file.size);
    std::printf("\nreference xxd -p to /dev/null:            %s s (CPU %s s)\n", Figures(xxd, "%.3f [%.3f .. %.3f]").c_str(),
                Figures(xxdCpu, "%.3f [%.3f .. %.3f]").c_str());
    std::vector<double> socatMBs;
    for (const double s : socat)
        socatMBs.push_back(bench::MBPerSecond(double(file.size), s));
    std::printf("reference socat FILE -> reading peer:     %s s, %s MB/s\n", Figures(socat, "%.3f [%.3f .. %.3f]").c_str(),
                Figures(socatMBs, "%.0f [%.0f .. %.0f]").c_str());
    for (const bool hex : {true, false}) {
        std::map<std::string, std::vector<double>> &r = ours[hex];
        if (r["load"].empty())
            continue;
        const double chars = r["chars"][0];
        std::vector<double> perChar, growthPerChar, ratio, rates, socatRates;
        for (size_t i = 0; i < r["load"].size(); ++i) {
            perChar.push_back(r["peak_load"][i] / chars);
            growthPerChar.push_back((r["peak_load"][i] - r["before"][i]) / chars);
            ratio.push_back(r["load"][i] / xxd[std::min(i, xxd.size() - 1)]);
            rates.push_back(bench::MBPerSecond(bytes, r["send"][i]));
            socatRates.push_back(bench::MBPerSecond(bytes, socat[std::min(i, socat.size() - 1)]));
        }
        std::vector<double> rateRatio;
        for (size_t i = 0; i < rates.size(); ++i)
            rateRatio.push_back(rates[i] / socatRates[i]);
        std::printf("\n%s load: %.0f characters of text\n", hex ? "hex" : "raw", chars);
        std::printf("  load into memoSend, first frame painted: %s s; / xxd of the same run: %s%s\n",
                    Figures(r["load"], "%.3f [%.3f .. %.3f]").c_str(), Figures(ratio, "%.2f [%.2f .. %.2f]").c_str(),
                    hex ? "  (goal <= 1.5)" : "");
        std::printf("  peak RSS per character after the load: %s (growth over the empty window: %s)  (goal <= 2.5)\n",
                    Figures(perChar, "%.3f [%.3f .. %.3f]").c_str(), Figures(growthPerChar, "%.3f [%.3f .. %.3f]").c_str());
        std::printf("  keystroke at the end, model + frame:     median %s ms, worst %s ms  (goal < 16)\n",
                    Figures(r["key_end_med"], "%.3f [%.3f .. %.3f]").c_str(), Figures(r["key_end_max"], "%.3f [%.3f .. %.3f]").c_str());
        std::printf("  keystroke in the middle, model + frame:  median %s ms, worst %s ms  (goal < 16)\n",
                    Figures(r["key_mid_med"], "%.3f [%.3f .. %.3f]").c_str(), Figures(r["key_mid_max"], "%.3f [%.3f .. %.3f]").c_str());
        std::printf("  Ctrl+End scrolled the view to column %.0f\n", r["hscroll"][0]);
        std::printf("  select all, \"%s\": %s MB/s; socat of the same run %s MB/s; ratio %s  (goal >= 0.5)\n",
                    hex ? "Hex To Binary and Send" : "Send Binary", Figures(rates, "%.0f [%.0f .. %.0f]").c_str(),
                    Figures(socatRates, "%.0f [%.0f .. %.0f]").c_str(), Figures(rateRatio, "%.2f [%.2f .. %.2f]").c_str());
        std::printf("  peak RSS of the whole run (send included): %s MiB\n",
                    Figures(r["peak"], "%.0f [%.0f .. %.0f]", 1.0 / double(kMiB)).c_str());
    }
    std::printf("\nevery byte arrived as in the file: %s\n", allExact ? "yes" : "NO");
    return allExact ? 0 : 1;
}
