// Is a capture kept once, outside the process's own memory, taken at the pace
// of a file and saved at the pace of cp? A loopback sender floods the window
// with the stream (stream.h); each window run is a fresh process: the real
// main window hosted by this program, offscreen and under an X server of the
// benchmark's own (Xvfb), and the program itself as an operator starts it,
// its last server and port preset in its settings and Connect clicked with
// xdotool, measured from outside through /proc. In the same run, socat writes
// the same stream to a file in the same cache folder, and to /dev/null. The
// hosted window then saves its capture, beside cp of the saved file.
//
//   bench_capture [--reps N] [--mib M] [--no-x] [--huge GiB]
//
// default: 3 runs of 1024 MiB, under Xvfb as well when Xvfb and xdotool are
// there. --huge adds one capture of that many GiB, saved and checked
// byte-exact; it needs room for the capture twice (the store and the saved
// file) and runs the largest whole number of GiB that fits.
#include "children.h"
#include "flood_window.h"
#include "harness.h"
#include "program_window.h"
#include "stream.h"

#include "platform/Dialogs.h"
#include "text/ReceivedStore.h"

#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

double MB(double bytes) { return bytes / 1e6; }

// ---- the hosted window, in a child process -------------------------------

// The window takes `total` bytes from the sender on `port`, then saves them
// to `savePath`; cp copies the saved file to `copyPath` ("-": no cp). Times
// are steady-clock nanoseconds, which the parent shares.
int ChildCapture(int argc, char **argv, int port, long long total, const std::string &savePath,
                 const std::string &copyPath)
{
    Window w(argc, argv);
    SetFileDialogHandler([&savePath](QObject *, const TFileDialog &) { return QString::fromStdString(savePath); });
    MemorySampler memory;
    Ticker ticker;
    const long long anonBefore = StatusBytes("RssAnon");
    const FloodTaken taken = TakeFlood(w, port, total);
    if (!taken.bConnected) {
        std::fprintf(stderr, "capture: the window did not connect\n");
        return 2;
    }
    const long long bytes = taken.bytes;
    ticker.Stop();
    const long long anonAfter = StatusBytes("RssAnon"), rssAfter = StatusBytes("VmRSS");
    const long long floodAnonPeak = memory.MaxAnon(), floodHwm = StatusBytes("VmHWM");
    const std::shared_ptr<ReceivedStore> &store = w.form->memoRecv->Model().Store();
    const long long stored = store ? store->Size() : -1;
    // The byte counter shows the total as its 32 bits hold it.
    const bool counterOk = w.form->lblRecvBytes->text().toLongLong() == WrappedCounter(bytes);
    constexpr int kSamples = 64;
    const int good = bytes >= 64 ? MatchingSamples(w.form->memoRecv, bytes, kSamples) : 0;
    const bool logOk = w.form->memoLog->Text().endsWith("Lost connection to host!\r\n");
    const Spread ticks = SpreadOf(ticker.DelaysMs());

    // Save and cp both read pages of the cache that are written back (the
    // sync), and each writes a new file whose writeback it does not wait for.
    const std::string folder = store ? store->Folder().toStdString() : std::string(".");
    SyncFolder(folder);
    ResetPeakRss();
    memory.Restart();
    const long long rssBeforeSave = StatusBytes("VmRSS"), anonBeforeSave = StatusBytes("RssAnon");
    const Clock::time_point s0 = Clock::now();
    w.form->sbtnSaveHexToBinFile->click();
    const double saveSeconds = Seconds(Clock::now() - s0);
    const long long saveHwm = StatusBytes("VmHWM"), saveAnonPeak = std::max(memory.MaxAnon(), StatusBytes("RssAnon"));
    const long long saved = FileSize(savePath);
    double cpSeconds = -1;
    if (copyPath != "-") {
        SyncFolder(folder);
        cpSeconds = RunProgram({"cp", savePath, copyPath});
        if (FileSize(copyPath) != saved)
            cpSeconds = -1;
        ::unlink(copyPath.c_str());
    }
    // One pass over the whole store in reads of 64 KiB, as a piece of text
    // in the store is read a span at a time: the part of a save that is not
    // the copy, when it reads the capture once before copying it.
    double readSeconds = -1;
    if (store) {
        SyncFolder(folder);
        std::vector<char> span(64 * 1024);
        const Clock::time_point r0 = Clock::now();
        long long at = 0;
        for (ssize_t n; at < stored && (n = ::pread(store->Descriptor(), span.data(), span.size(), at)) > 0;)
            at += n;
        readSeconds = at == stored ? Seconds(Clock::now() - r0) : -1;
    }
    std::printf("RESULT read_s=%.6f ", readSeconds);
    std::printf("bytes=%lld stored=%lld at_total=%lld painted=%lld counter_ok=%d samples=%d good=%d log_ok=%d "
                "ticks=%zu tick_median=%.4f tick_p99=%.4f tick_max=%.4f anon_before=%lld anon_after=%lld "
                "rss_after=%lld flood_anon_peak=%lld flood_hwm=%lld save_s=%.6f saved=%lld cp_s=%.6f "
                "save_rss_before=%lld save_hwm=%lld save_anon_before=%lld save_anon_peak=%lld\n",
                bytes, stored, NsOf(taken.atTotal), NsOf(taken.painted), counterOk, kSamples, good, logOk, ticker.DelaysMs().size(),
                ticks.median, ticks.p99, ticks.max, anonBefore, anonAfter, rssAfter, floodAnonPeak, floodHwm,
                saveSeconds, saved, cpSeconds, rssBeforeSave, saveHwm, anonBeforeSave, saveAnonPeak);
    std::fflush(stdout);
    return 0;
}

// ---- the parent ------------------------------------------------------------

// Whether the window took and painted the whole stream, all of it sent.
bool Whole(Result &r, long long total, const Sender &sender)
{
    return r.count("painted") && r["bytes"] == total && r["painted"] > 0 && sender.Sent() == total;
}

// What a flood run gives, beside the child's own fields: "seconds" from the
// first byte sent to the end the subject is timed to.
Result HostedRun(const std::string &self, long long total, const std::vector<std::string> &env,
                 const std::string &savePath, const std::string &copyPath)
{
    Sender sender(total);
    Result r = RunChild(self, {"--child-capture", std::to_string(sender.Port()), std::to_string(total), savePath, copyPath},
                        env);
    const bool whole = Whole(r, total, sender);
    // The saved file is checked against the stream and goes at once.
    r["saved_diff"] = whole ? double(FirstDifference(savePath.c_str(), total)) : 0;
    ::unlink(savePath.c_str());
    ::unlink(copyPath.c_str());
    if (!whole)
        return {};
    const double start = double(NsOf(sender.Start()));
    r["seconds"] = (r["painted"] - start) * 1e-9;
    r["to_total"] = (r["at_total"] - start) * 1e-9;
    return r;
}

// Seconds from the first byte sent until socat, having written it all to
// `target` (a file it creates, or /dev/null), exits; -1 when it failed.
double SocatRun(long long total, const std::string &target)
{
    Sender sender(total);
    const pid_t pid = Spawn({"socat", "-u", "-b", "5000", "TCP:127.0.0.1:" + std::to_string(sender.Port()), target});
    if (pid < 0 || !WaitWithin(pid, 120) || sender.Sent() != total)
        return -1;
    const Clock::time_point end = Clock::now();
    if (target != "/dev/null" && FileSize(target.substr(target.find(':') + 1)) != total)
        return -1;
    return Seconds(end - sender.Start());
}

// The program itself flooded by a plain sender.
Result PlainProgramRun(const XServer &x, const std::vector<std::string> &env, const std::string &folder, long long total)
{
    Sender sender(total);
    return ProgramRun(WIREVANE_EXECUTABLE, x, env, folder, total, QStringLiteral("127.0.0.1"), sender.Port(),
                      [&sender] { return sender.Start(); });
}

struct Subject {
    Subject(std::string n, std::vector<std::string> e, bool p = false) : name(std::move(n)), env(std::move(e)), program(p) {}
    std::string name;
    std::vector<std::string> env;
    bool program;  // the program itself, measured from outside
    Figures mbs, vsFile, vsNull, anonBefore, anonAfter, anonPeak, hwm, tickMedian, tickP99, tickMax, save, cp, saveVsCp,
        saveRssAdded, saveAnonAdded, readPass;
    int whole = 0, savedExact = 0, runs = 0;
};

void PrintSubject(const Subject &s)
{
    std::printf("  %s\n", s.name.c_str());
    std::printf("    %s MB/s %s; ratio to socat to a file %s (goal >= 1.0), to socat to /dev/null %s (goal >= 0.8)\n",
                s.mbs.Text("%.0f").c_str(),
                s.program ? "until the store's file holds the whole stream" : "until the frame showing the total is painted",
                s.vsFile.Text().c_str(), s.vsNull.Text().c_str());
    std::printf("    RssAnon before connecting %s MB, after the whole stream %s MB (goal <= 256), at most %s MB during "
                "it; peak VmRSS (VmHWM) %s MB\n",
                s.anonBefore.Text("%.0f").c_str(), s.anonAfter.Text("%.0f").c_str(), s.anonPeak.Text("%.0f").c_str(),
                s.hwm.Text("%.0f").c_str());
    if (!s.program)
        std::printf("    an event posted every 5 ms waited: median %s ms, p99 %s ms (goal <= 5), worst %s ms\n",
                    s.tickMedian.Text("%.3f").c_str(), s.tickP99.Text().c_str(), s.tickMax.Text().c_str());
    std::printf("    %d of %d runs kept the whole stream %s\n", s.whole, s.runs,
                s.program ? "(the store's size, and its bytes read back through /proc, against the stream)"
                          : "(the store's size, the byte counter, 64 hex samples, the log's last line)");
    if (s.program)
        return;
    std::printf("    save %s s, cp of the saved file %s s: ratio %s (goal <= 1.5); %d of %d saved files byte-exact\n",
                s.save.Text("%.3f").c_str(), s.cp.Text("%.3f").c_str(), s.saveVsCp.Text().c_str(), s.savedExact, s.runs);
    std::printf("    for comparison, one pass of 64 KiB preads over the whole store (from the page cache, as the save "
                "reads it): %s s\n",
                s.readPass.Text("%.3f").c_str());
    std::printf("    memory added by the save: peak VmRSS %s MB, peak RssAnon %s MB over what was there before "
                "(goal <= 64)\n",
                s.saveRssAdded.Text("%.1f").c_str(), s.saveAnonAdded.Text("%.1f").c_str());
}

int Huge(const std::string &self, long long gib, const std::string &folder, const std::vector<std::string> &env,
         const std::string &where, const std::string &savePath)
{
    struct statvfs fs {};
    ::statvfs(folder.c_str(), &fs);
    const long long freeBytes = (long long)fs.f_bavail * (long long)fs.f_frsize;
    // The store and the saved file, and room for the rest of the machine.
    const long long fits = (freeBytes - 8 * kGiB) / 2 / kGiB;
    std::printf("\nlong run: %lld GiB asked for; %.1f GB free in %s\n", gib, freeBytes / 1e9, folder.c_str());
    if (fits < gib) {
        std::printf("  the disk has room for the capture and its saved file at %lld GiB at most: running that\n", fits);
        gib = fits;
    }
    if (gib < 1)
        return 1;
    const long long total = gib * kGiB;
    std::printf("  the hosted window (%s) takes %lld GiB, then saves it; VmRSS and RssAnon sampled every 10 ms by a "
                "thread of the window's process, VmHWM as the kernel keeps it; load average %.2f\n",
                where.c_str(), gib, LoadAverage());
    std::fflush(stdout);
    const Clock::time_point start = Clock::now();
    Sender sender(total);
    Result r = RunChild(self, {"--child-capture", std::to_string(sender.Port()), std::to_string(total), savePath, "-"}, env);
    const bool whole = Whole(r, total, sender);
    const Clock::time_point checking = Clock::now();
    const long long diff = whole ? FirstDifference(savePath.c_str(), total) : 0;
    const double checkSeconds = Seconds(Clock::now() - checking);
    ::unlink(savePath.c_str());
    if (!whole) {
        std::printf("  the window did not take the whole stream (%.0f of %lld bytes)\n", r["bytes"], total);
        return 1;
    }
    const double seconds = (r["painted"] - double(NsOf(sender.Start()))) * 1e-9;
    const double peakRss = std::max(r["flood_hwm"], r["save_hwm"]);
    const double peakAnon = std::max(r["flood_anon_peak"], r["save_anon_peak"]);
    std::printf("  flood: %.0f s, %.0f MB/s; the store holds %.0f bytes of %lld (%s); the byte counter %s (it wraps at "
                "2^32), %d of %d hex samples right\n",
                seconds, MB(total / seconds), r["stored"], total, r["stored"] == total ? "all" : "NOT all",
                r["counter_ok"] ? "right" : "WRONG", int(r["good"]), int(r["samples"]));
    std::printf("  resident memory: peak VmRSS %.0f MB, peak RssAnon %.0f MB (goal: never above 8 GiB = %.0f MB); "
                "RssAnon after the flood %.0f MB\n",
                MB(peakRss), MB(peakAnon), MB(8 * kGiB), MB(r["anon_after"]));
    std::printf("  an event posted every 5 ms waited: median %.3f ms, p99 %.2f ms, worst %.2f ms\n", r["tick_median"],
                r["tick_p99"], r["tick_max"]);
    std::printf("  save: %.1f s (%.0f MB/s), memory added: peak VmRSS %+.1f MB, peak RssAnon %+.1f MB; the saved "
                "file %s (checked in %.0f s, then deleted)\n",
                r["save_s"], MB(total / r["save_s"]), MB(r["save_hwm"] - r["save_rss_before"]),
                MB(r["save_anon_peak"] - r["save_anon_before"]),
                diff < 0 ? "is the stream byte-exact" : ("differs from the stream at byte " + std::to_string(diff)).c_str(),
                checkSeconds);
    std::printf("  whole long run: %.0f s\n", Seconds(Clock::now() - start));
    return diff < 0 && r["stored"] == total && peakRss <= 8 * kGiB ? 0 : 1;
}

int Parent(int reps, long long mib, bool useX, long long hugeGiB)
{
    const std::string self = SelfPath();
    const std::string folder = Canonical(ReceivedStore::DefaultFolder());
    const std::string base = folder + "/bench-capture-" + std::to_string(::getpid());
    const std::string socatFile = base + ".socat", savePath = base + ".saved", copyPath = base + ".copy";
    QTemporaryDir runtime, config;
    const std::string runtimeDir = "XDG_RUNTIME_DIR=" + runtime.path().toStdString();
    // The program's settings, apart from the operator's.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());

    const std::unique_ptr<XServer> x = StartXServer(useX);
    const bool haveXdotool =
        x && !Output({"xdotool", "getdisplaygeometry"}, EnvironmentWith({"DISPLAY=" + x->Display()})).empty();
    std::vector<Subject> subjects;
    for (const QtPlatform &p : QtPlatforms(x.get(), {runtimeDir}))
        subjects.emplace_back("hosted window, " + p.name, p.env);
    if (x) {
        std::vector<std::string> env = subjects.back().env;
        const std::string program = WIREVANE_EXECUTABLE;
        if (haveXdotool && ::access(program.c_str(), X_OK) == 0) {
            env.push_back("XDG_CONFIG_HOME=" + config.path().toStdString());
            subjects.emplace_back("the program, Xvfb " + x->Display() + ", measured from outside", env, true);
        } else {
            std::printf("(the program itself is left out: %s)\n", haveXdotool ? "not built" : "xdotool is missing");
        }
    }

    const long long total = mib * kMiB;
    std::printf("capture: %lld MiB flooded from 127.0.0.1 into the window, each window run a fresh process; median "
                "(min-max) of %d runs, interleaved;\nthe store's folder and socat's file: %s; the folder's file system "
                "synced before every run; MB = 10^6 bytes; load average %.2f at the start, 2 CPUs shared\n",
                mib, reps, folder.c_str(), LoadAverage());
    std::printf("Save: the window's Save with its file dialog answered at once; cp copies the saved file; the file "
                "system synced before each, so both read clean pages of the page cache and neither waits for its "
                "writeback\n");
    Figures socatFileMBs, socatNullMBs, lateP99, lateMax;
    int failures = 0;
    for (int rep = 0; rep < reps; ++rep) {
        std::printf("run %d of %d, load average %.2f\n", rep + 1, reps, LoadAverage());
        std::fflush(stdout);
        SyncFolder(folder);
        Lateness lateness;
        const double tFile = SocatRun(total, "CREATE:" + socatFile);
        const Spread late = lateness.Stop();
        lateP99.Add(late.p99);
        lateMax.Add(late.max);
        ::unlink(socatFile.c_str());
        SyncFolder(folder);
        const double tNull = SocatRun(total, "/dev/null");
        if (tFile > 0)
            socatFileMBs.Add(MB(total / tFile));
        if (tNull > 0)
            socatNullMBs.Add(MB(total / tNull));
        for (Subject &s : subjects) {
            SyncFolder(folder);
            ++s.runs;
            Result r = s.program ? PlainProgramRun(*x, s.env, folder, total)
                                 : HostedRun(self, total, s.env, savePath, copyPath);
            if (r.empty()) {
                ++failures;
                continue;
            }
            const double mbs = MB(total / r["seconds"]);
            s.mbs.Add(mbs);
            if (tFile > 0)
                s.vsFile.Add(mbs / MB(total / tFile));
            if (tNull > 0)
                s.vsNull.Add(mbs / MB(total / tNull));
            s.anonBefore.Add(MB(r["anon_before"]));
            s.anonAfter.Add(MB(r["anon_after"]));
            s.anonPeak.Add(MB(r["flood_anon_peak"]));
            s.hwm.Add(MB(r["flood_hwm"]));
            if (s.program) {
                s.whole += r["stored"] == total && r["store_diff"] < 0;
                continue;
            }
            s.whole += r["stored"] == total && r["counter_ok"] && r["good"] == r["samples"] && r["log_ok"];
            s.tickMedian.Add(r["tick_median"]);
            s.tickP99.Add(r["tick_p99"]);
            s.tickMax.Add(r["tick_max"]);
            s.save.Add(r["save_s"]);
            if (r["cp_s"] > 0) {
                s.cp.Add(r["cp_s"]);
                s.saveVsCp.Add(r["save_s"] / r["cp_s"]);
            }
            if (r["read_s"] > 0)
                s.readPass.Add(r["read_s"]);
            s.saveRssAdded.Add(MB(r["save_hwm"] - r["save_rss_before"]));
            s.saveAnonAdded.Add(MB(r["save_anon_peak"] - r["save_anon_before"]));
            s.savedExact += r["saved"] == total && r["saved_diff"] < 0;
        }
    }
    std::printf("\n%lld MiB\n", mib);
    std::printf("  socat -u -b 5000 to a file in the store's folder   %s MB/s\n", socatFileMBs.Text("%.0f").c_str());
    std::printf("    meanwhile a sleeping thread of this benchmark woke every 5 ms late by p99 %s ms, worst %s ms: the "
                "scheduler's share of the window's waits below\n",
                lateP99.Text().c_str(), lateMax.Text().c_str());
    std::printf("  socat -u -b 5000 to /dev/null                      %s MB/s\n", socatNullMBs.Text("%.0f").c_str());
    for (const Subject &s : subjects) {
        PrintSubject(s);
        failures += s.runs - s.whole;
        if (!s.program)
            failures += s.runs - s.savedExact;
    }
    std::fflush(stdout);

    if (hugeGiB > 0)
        failures += Huge(self, hugeGiB, folder, subjects.size() > 1 ? subjects[1].env : subjects[0].env,
                         subjects.size() > 1 ? subjects[1].name : subjects[0].name, savePath);
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 6 && std::strcmp(argv[1], "--child-capture") == 0)
        return ChildCapture(argc, argv, std::atoi(argv[2]), std::atoll(argv[3]), argv[4], argv[5]);
    int reps = 3;
    long long mib = 1024, huge = 0;
    bool useX = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc)
            mib = std::max(64LL, std::atoll(argv[++i]));
        else if (std::strcmp(argv[i], "--huge") == 0 && i + 1 < argc)
            huge = std::max(1LL, std::atoll(argv[++i]));
        else if (std::strcmp(argv[i], "--no-x") == 0)
            useX = false;
        else {
            std::fprintf(stderr, "usage: %s [--reps N] [--mib M] [--no-x] [--huge GiB]\n", argv[0]);
            return 2;
        }
    }
    return Parent(reps, mib, useX, huge);
}
