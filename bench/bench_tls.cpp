// TLS on loopback, side by side in one run with socat's OPENSSL client, each
// subject a fresh process, the subjects of a row interleaved (their order
// turned round from run to run). Every server is a thread of this program
// that offers only TLS 1.3 with TLS_AES_128_GCM_SHA256, its certificate
// signed by a CA made at the start and trusted through SSL_CERT_FILE (socat
// gets it as cafile=), so every subject does the same handshake and the same
// cipher; the flood's sender writes the stream from memory in 256 KiB
// SSL_writes and is not the bottleneck (the C loop shows how fast it goes).
//  - a flood into wirevane --tls --output raw --until-close > file, beside
//    socat -u -b 131072 OPENSSL: > file and a C loop of 128 KiB SSL_reads
//    (goal: at least 1.0x socat's rate);
//  - a one-shot exchange (--tls --send-hex --expect) with an echoing server,
//    median wall time, beside socat -t0.05 - OPENSSL: (goal: at most 1.5x
//    socat's time);
//  - the window's capture over TLS (tls://127.0.0.1): the real main window
//    hosted by this program, and the window program under an X server of the
//    benchmark's own with Connect clicked by xdotool, measured from outside,
//    beside socat -b 131072 to a file in the store's folder (goal: at least
//    0.8x socat's rate), and socat -b 5000 (the window's own chunk size, the
//    reference of bench_capture), and how long an event posted to the hosted
//    window's thread waits meanwhile (it answers throughout).
//
//   bench_tls [--mib M] [--runs N] [--shots N] [--no-x]
//
// default: 1024 MiB, 3 runs of each stream, 20 one-shot exchanges.
#include "children.h"
#include "flood_window.h"
#include "harness.h"
#include "loopback.h"
#include "program_window.h"
#include "side_by_side.h"
#include "stream.h"

#include "text/ReceivedStore.h"

#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

const std::string kProgram = WIREVANE_EXECUTABLE;
const std::string kWindowProgram = WIREVANE_WINDOW_EXECUTABLE;
const char *const kCipher = "TLS_AES_128_GCM_SHA256";

double MB(double bytes) { return bytes / 1e6; }

// ---- certificates and the TLS servers ---------------------------------------

// A CA and a server certificate for 127.0.0.1 and localhost that it signed,
// made with the openssl program in `folder`.
struct Certificates {
    explicit Certificates(const std::string &folder)
        : ca(folder + "/ca.pem"), cert(folder + "/server.pem"), key(folder + "/server.key")
    {
        const std::string caKey = folder + "/ca.key", csr = folder + "/server.csr", ext = folder + "/server.ext";
        if (FILE *f = std::fopen(ext.c_str(), "w")) {
            std::fputs("subjectAltName = IP:127.0.0.1, DNS:localhost\nbasicConstraints = CA:FALSE\n"
                       "keyUsage = digitalSignature\nextendedKeyUsage = serverAuth\n",
                       f);
            std::fclose(f);
        }
        const auto newKey = [](std::string how, std::string keyPath, std::string out, std::string subject) {
            std::vector<std::string> args{"openssl", "req", how};
            if (how == "-x509")
                args.insert(args.end(), {"-days", "2"});
            args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                     keyPath, "-out", out, "-subj", subject});
            return Timed(args, {}, -1, 60).seconds >= 0;
        };
        made = newKey("-x509", caKey, ca, "/CN=bench_tls CA") && newKey("-new", key, csr, "/CN=localhost") &&
               Timed({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", cert,
                      "-days", "2", "-sha256", "-extfile", ext},
                     {}, -1, 60)
                       .seconds >= 0;
    }
    std::string ca, cert, key;
    bool made = false;
};

// What the servers negotiated, connection by connection: "TLSv1.3 TLS_AES_128_GCM_SHA256".
std::mutex g_negotiatedLock;
std::map<std::string, int> g_negotiated;

// The servers' context: TLS 1.3 and kCipher only, whatever a client offers.
SSL_CTX *ServerContext(const Certificates &certificates)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(ctx, kCipher) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, certificates.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certificates.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The server's handshake on a connection it accepted (its waits bounded by
// the socket's time-outs), noting what was negotiated; null when it failed.
SSL *AcceptTls(SSL_CTX *ctx, int socket)
{
    SSL *ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, socket) != 1 || SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_negotiatedLock);
    ++g_negotiated[std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl)];
    return ssl;
}

// The server's end of it; when `bClean`, close_notify sent and the client's
// close awaited, so that the client is never reset before it has read all.
void EndTls(SSL *ssl, int socket, bool bClean)
{
    if (bClean) {
        SSL_shutdown(ssl);
        ::shutdown(socket, SHUT_WR);
        char drain[4096];
        while (::recv(socket, drain, sizeof drain, 0) > 0) {
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
}

// The sender's bytes as TLS records over its connection.
class TlsTransport : public Transport {
public:
    explicit TlsTransport(SSL_CTX *ctx) : m_ctx(ctx) {}
    bool Open(int socket) override { return (m_ssl = AcceptTls(m_ctx, socket)) != nullptr; }
    ssize_t Send(int, const char *data, size_t n) override
    {
        size_t written = 0;
        return SSL_write_ex(m_ssl, data, n, &written) == 1 ? ssize_t(written) : -1;
    }
    void Close(int socket, bool whole) override
    {
        EndTls(m_ssl, socket, whole);
        m_ssl = nullptr;
    }

private:
    SSL_CTX *m_ctx;
    SSL *m_ssl = nullptr;
};

// The stream flooded over TLS to one reader.
struct TlsFlood {
    TlsFlood(SSL_CTX *ctx, long long total) : transport(ctx), sender(total, StreamKind::Bytes, &transport) {}
    TlsTransport transport;
    Sender sender;
};

// An echoing TLS server, one connection at a time, for as long as this lives.
class TlsEcho {
public:
    explicit TlsEcho(SSL_CTX *ctx) : m_ctx(ctx)
    {
        m_listener = ListenOnLoopback(m_port, "echo");
        m_thread = std::thread([this] {
            while (!m_stop) {
                const int s = AcceptWithin(m_listener, 100);
                if (s >= 0)
                    Serve(s);
            }
        });
    }
    ~TlsEcho()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    int Port() const { return m_port; }

private:
    void Serve(int s)
    {
        timeval tv{10, 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL *ssl = AcceptTls(m_ctx, s)) {
            char buffer[16384];
            size_t n = 0, written = 0;
            while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1 && SSL_write_ex(ssl, buffer, n, &written) == 1) {
            }
            const bool bClean = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
            EndTls(ssl, s, bClean);
        }
        ::close(s);
    }

    SSL_CTX *m_ctx;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- the script mode and its references -------------------------------------

// The limit of a reader: connect and handshake, checking the certificate
// against `ca`, then 128 KiB SSL_reads, each written whole to `outFd`, until
// close_notify; timed as a process is, from before the connect.
ProcessRun CTlsReadLoop(int port, int outFd, const std::string &ca)
{
    const Clock::time_point start = Clock::now();
    ProcessRun run;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    const int s = ConnectLoopback(port);
    SSL *ssl = ctx && s >= 0 ? SSL_new(ctx) : nullptr;
    bool ok = ssl && SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) == 1 && SSL_set_fd(ssl, s) == 1 &&
              X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") == 1;
    if (ok) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        ok = SSL_connect(ssl) == 1;
    }
    std::vector<char> buffer(128 * 1024);
    while (ok) {
        size_t n = 0;
        if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &n) != 1) {
            ok = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
            break;
        }
        for (size_t at = 0; ok && at < n;) {
            const ssize_t w = ::write(outFd, buffer.data() + at, n - at);
            ok = w > 0;
            at += size_t(std::max<ssize_t>(w, 0));
        }
    }
    if (ssl)
        SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    if (s >= 0)
        ::close(s);
    if (ok)
        run.seconds = Seconds(Clock::now() - start);
    return run;
}

std::string SocatClient(int port, const std::string &ca)
{
    return "OPENSSL:127.0.0.1:" + std::to_string(port) + ",cafile=" + ca;
}

// Whether the script mode takes --tls: a build without it refuses the option
// as unknown, with status 2.
bool ScriptHasTls()
{
    unsigned short port = 0;
    ::close(ListenOnLoopback(port, "probe"));
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return false;
    const pid_t pid =
        SpawnWith({kProgram, "-q", "--tls", "--send-hex", "00", "127.0.0.1", std::to_string(port)}, {}, -1, pipe[1]);
    ::close(pipe[1]);
    std::string err;
    char buffer[512];
    for (ssize_t n; pid > 0 && (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, size_t(n));
    ::close(pipe[0]);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
        return false;
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 2 && err.find("--tls") != std::string::npos);
}

// The flood into a file from each subject, checked byte for byte.
void Floods(SSL_CTX *ctx, const Certificates &certs, long long total, int runs, const std::string &folder,
            bool bScript, Subject *ours, Subject *socat, Subject *limit)
{
    const std::string path = folder + "/flood";
    const auto measure = [&](Subject *subject, auto start) {
        TlsFlood flood(ctx, total);
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const ProcessRun r = start(flood.sender.Port(), out);
        ::close(out);
        flood.sender.Join();
        if (r.seconds > 0 && FirstDifference(path.c_str(), total) < 0) {
            subject->figures.Add(MB(total / r.seconds));
            if (subject == ours)
                subject->peak.Add(r.peakMB);
        } else {
            ++subject->failed;
        }
        ::unlink(path.c_str());
        SyncFolder(folder);
    };
    const std::string &ca = certs.ca;
    for (int run = 0; run < runs; ++run) {
        std::vector<std::function<void()>> subjects{
            [&] {
                measure(socat, [&](int port, int out) {
                    return Timed({"socat", "-u", "-b", "131072", SocatClient(port, ca), "STDOUT"}, {}, out);
                });
            },
            [&] { measure(limit, [&](int port, int out) { return CTlsReadLoop(port, out, ca); }); },
        };
        if (bScript)
            subjects.insert(subjects.begin(), [&] {
                measure(ours, [](int port, int out) {
                    return Timed({kProgram, "-q", "--tls", "--output", "raw", "--until-close", "127.0.0.1",
                                  std::to_string(port)},
                                 {}, out);
                });
            });
        Interleaved(run, subjects);
    }
}

void OneShots(SSL_CTX *ctx, const Certificates &certs, int shots, const std::string &folder, bool bScript,
              Subject *ours, Subject *socat)
{
    TlsEcho echo(ctx);
    const std::string port = std::to_string(echo.Port());
    const std::string request = folder + "/request";
    if (FILE *f = std::fopen(request.c_str(), "wb")) {
        std::fputs("hello\n", f);
        std::fclose(f);
    }
    const auto add = [](Subject *subject, const ProcessRun &r) {
        if (r.seconds < 0)
            ++subject->failed;
        else
            subject->figures.Add(r.seconds * 1e3);
    };
    for (int i = 0; i < shots; ++i) {
        std::vector<std::function<void()>> subjects{
            [&] { add(socat, Timed({"socat", "-t0.05", "-", SocatClient(echo.Port(), certs.ca)}, request)); },
        };
        if (bScript)
            subjects.push_back([&] {
                add(ours, Timed({kProgram, "-q", "--tls", "--send-hex", "68656c6c6f0a", "--expect", "68656c6c6f0a",
                                 "127.0.0.1", port}));
            });
        Interleaved(i, subjects);
    }
    ::unlink(request.c_str());
}

// ---- the window ------------------------------------------------------------

// The hosted window takes `total` bytes over TLS from the sender on `port`;
// times are steady-clock nanoseconds, which the parent shares. With
// `showTls` it prints its log's TLS line.
int ChildWindow(int argc, char **argv, int port, long long total, bool showTls)
{
    Window w(argc, argv);
    Ticker ticker;
    const FloodTaken taken = TakeFlood(w, port, total, QStringLiteral("tls://127.0.0.1"));
    ticker.Stop();
    const QString log = w.form->memoLog->Text();
    const qsizetype at = log.indexOf(QStringLiteral("TLS: "));
    if (showTls || at < 0)
        std::printf("    the hosted window's log: %s\n",
                    qPrintable(at < 0 ? log.right(300).simplified() : log.mid(at, log.indexOf('\r', at) - at)));
    const std::shared_ptr<ReceivedStore> &store = w.form->memoRecv->Model().Store();
    const long long stored = store ? store->Size() : -1;
    const bool counterOk = w.form->lblRecvBytes->text().toLongLong() == WrappedCounter(taken.bytes);
    constexpr int kSamples = 64;
    const int good = taken.bytes >= 64 ? MatchingSamples(w.form->memoRecv, taken.bytes, kSamples) : 0;
    const bool logOk = log.endsWith("Lost connection to host!\r\n");
    const Spread ticks = SpreadOf(ticker.DelaysMs());
    std::printf("RESULT bytes=%lld stored=%lld painted=%lld counter_ok=%d samples=%d good=%d log_ok=%d tick_median=%.4f "
                "tick_p99=%.4f tick_max=%.4f\n",
                taken.bytes, stored, NsOf(taken.painted), counterOk, kSamples, good, logOk, ticks.median, ticks.p99,
                ticks.max);
    std::fflush(stdout);
    return taken.bConnected ? 0 : 2;
}

struct WindowSubject {
    WindowSubject(std::string n, std::vector<std::string> e, bool p) : name(std::move(n)), env(std::move(e)), program(p) {}
    std::string name;
    std::vector<std::string> env;
    bool program;  // the window program, measured from outside
    Figures mbs, tickMedian, tickP99, tickMax;
    int whole = 0, runs = 0;
};

// Seconds from the first byte sent until socat, reading `block` bytes at a
// time and having written it all to `path`, exits; -1 when it failed.
double SocatToFile(SSL_CTX *ctx, const Certificates &certs, long long total, const std::string &block,
                   const std::string &path)
{
    TlsFlood flood(ctx, total);
    const pid_t pid =
        Spawn({"socat", "-u", "-b", block, SocatClient(flood.sender.Port(), certs.ca), "CREATE:" + path}, {}, -2);
    const bool ok = pid > 0 && WaitWithin(pid, 300);
    const Clock::time_point end = Clock::now();
    flood.sender.Join();
    if (!ok || flood.sender.Sent() != total || FileSize(path) != total)
        return -1;
    return Seconds(end - flood.sender.Start());
}

// One run of a window subject: its rate and, for the hosted window, how its
// thread answered; false when it did not take the whole stream.
bool WindowRun(SSL_CTX *ctx, WindowSubject &s, const XServer *x, const std::string &folder, long long total,
               bool showTls)
{
    TlsFlood flood(ctx, total);
    const Sender &sender = flood.sender;
    Result r;
    if (s.program) {
        r = ProgramRun(kWindowProgram, *x, s.env, folder, total, QStringLiteral("tls://127.0.0.1"), sender.Port(),
                       [&sender] { return sender.Start(); });
        if (r.empty() || r["stored"] != total || r["store_diff"] >= 0)
            return false;
    } else {
        r = RunChild(SelfPath(), {"--child-window", std::to_string(sender.Port()), std::to_string(total), showTls ? "1" : "0"},
                     s.env);
        flood.sender.Join();
        if (!r.count("painted") || r["painted"] <= 0 || r["bytes"] != total || sender.Sent() != total)
            return false;
        r["seconds"] = (r["painted"] - double(NsOf(sender.Start()))) * 1e-9;
        s.tickMedian.Add(r["tick_median"]);
        s.tickP99.Add(r["tick_p99"]);
        s.tickMax.Add(r["tick_max"]);
        if (!(r["stored"] == total && r["counter_ok"] && r["good"] == r["samples"] && r["log_ok"]))
            return false;
    }
    s.mbs.Add(MB(total / r["seconds"]));
    return true;
}

void Windows(SSL_CTX *ctx, const Certificates &certs, long long total, int runs, bool useX)
{
    const std::string folder = Canonical(ReceivedStore::DefaultFolder());
    const std::string socatFile = folder + "/bench-tls-" + std::to_string(::getpid()) + ".socat";
    QTemporaryDir runtime, config;
    // The window program's settings, apart from the operator's.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    const std::unique_ptr<XServer> x = StartXServer(useX);
    const std::vector<QtPlatform> platforms = QtPlatforms(x.get(), {"XDG_RUNTIME_DIR=" + runtime.path().toStdString()});
    // One hosted window: under the X server when there is one.
    std::vector<WindowSubject> subjects;
    subjects.emplace_back("hosted window, " + platforms.back().name, platforms.back().env, false);
    const bool haveXdotool =
        x && !Output({"xdotool", "getdisplaygeometry"}, EnvironmentWith({"DISPLAY=" + x->Display()})).empty();
    if (haveXdotool && ::access(kWindowProgram.c_str(), X_OK) == 0) {
        std::vector<std::string> env = platforms.back().env;
        env.push_back("XDG_CONFIG_HOME=" + config.path().toStdString());
        subjects.emplace_back("the window program, " + platforms.back().name + ", measured from outside", env, true);
    } else if (x) {
        std::printf("(the window program itself is left out: %s)\n", haveXdotool ? "not built" : "xdotool is missing");
    }
    std::printf("the window's capture: the store's folder and socat's file in %s, synced before every run\n",
                folder.c_str());
    std::fflush(stdout);
    // socat in the large reads of the script flood's reference, and in the
    // window's own chunks of 5000 bytes, as bench_capture reads plain TCP.
    Figures socatMBs, socat5000MBs, lateP99, lateMax;
    const auto socatRun = [&](const std::string &block, Figures &mbs, bool bLateness) {
        SyncFolder(folder);
        std::optional<Lateness> lateness;
        if (bLateness)
            lateness.emplace();
        const double t = SocatToFile(ctx, certs, total, block, socatFile);
        if (lateness) {
            const Spread late = lateness->Stop();
            lateP99.Add(late.p99);
            lateMax.Add(late.max);
        }
        ::unlink(socatFile.c_str());
        if (t > 0)
            mbs.Add(MB(total / t));
    };
    for (int run = 0; run < runs; ++run) {
        std::vector<std::function<void()>> steps{[&] { socatRun("131072", socatMBs, true); },
                                                 [&] { socatRun("5000", socat5000MBs, false); }};
        for (WindowSubject &subject : subjects)
            steps.push_back([&, s = &subject, run] {
                SyncFolder(folder);
                ++s->runs;
                s->whole += WindowRun(ctx, *s, x.get(), folder, total, run == 0);
            });
        Interleaved(run, steps);
    }
    std::printf("Capture over TLS, %lld MiB, MB/s from the first byte sent:\n", total / kMiB);
    std::printf("    %-58s %s MB/s\n", "socat -u -b 131072 OPENSSL: to a file in the store's folder",
                socatMBs.Text("%.0f").c_str());
    std::printf("    %-58s %s MB/s\n", "socat -u -b 5000 OPENSSL: to a file in the store's folder",
                socat5000MBs.Text("%.0f").c_str());
    std::printf("      meanwhile a sleeping thread of this benchmark woke every 5 ms late by p99 %s ms, worst %s ms: "
                "the scheduler's share of the window's waits below\n",
                lateP99.Text().c_str(), lateMax.Text().c_str());
    for (const WindowSubject &s : subjects) {
        const double median = s.mbs.Empty() ? 0 : s.mbs.Median();
        std::printf("    %-58s %s MB/s   speed ratio %.2f to socat -b 131072 (goal >= 0.8), %.2f to -b 5000   %d of %d "
                    "runs took the whole stream\n",
                    s.name.c_str(), s.mbs.Text("%.0f").c_str(), median / socatMBs.Median(),
                    median / socat5000MBs.Median(), s.whole, s.runs);
        if (!s.program)
            std::printf("      an event posted every 5 ms waited: median %s ms, p99 %s ms (goal <= 5), worst %s ms\n",
                        s.tickMedian.Text("%.3f").c_str(), s.tickP99.Text().c_str(), s.tickMax.Text().c_str());
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 5 && std::strcmp(argv[1], "--child-window") == 0)
        return ChildWindow(argc, argv, std::atoi(argv[2]), std::atoll(argv[3]), std::strcmp(argv[4], "1") == 0);
    long long mib = 1024;
    int runs = 3, shots = 20;
    bool useX = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--mib") && i + 1 < argc)
            mib = std::max(1LL, std::atoll(argv[++i]));
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--shots") && i + 1 < argc)
            shots = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-x"))
            useX = false;
        else {
            std::fprintf(stderr, "usage: %s [--mib M] [--runs N] [--shots N] [--no-x]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/wirevane-bench-tls-XXXXXX";
    const char *folder = ::mkdtemp(pattern);
    if (!folder) {
        std::perror("mkdtemp");
        return 2;
    }
    const Certificates certs(folder);
    SSL_CTX *ctx = certs.made ? ServerContext(certs) : nullptr;
    if (!ctx) {
        std::printf("bench_tls: no certificates could be made with the openssl program\n");
        std::filesystem::remove_all(folder);
        return 2;
    }
    // How the script mode and the window trust the CA, as curl and socat do.
    ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    const long long total = mib * kMiB;
    const bool bScript = ScriptHasTls();
    std::printf("bench_tls: %s, load average %.2f\n", kProgram.c_str(), LoadAverage());
    std::printf("every server offers TLS 1.3 with %s only; median (min-max) of %d runs of each stream of %lld MiB and "
                "%d one-shot exchanges, interleaved; MB = 10^6 bytes\n",
                kCipher, runs, mib, shots);
    if (!bScript)
        std::printf("script mode has no --tls yet: its subjects are left out\n");
    std::printf("\n");

    Subject fileOurs{"wirevane --tls --output raw > file"}, fileSocat{"socat -u -b 131072 OPENSSL: > file"},
        fileLimit{"C loop, 128 KiB SSL_reads > file"};
    Subject shotOurs{"wirevane --tls --send-hex --expect"}, shotSocat{"socat -t0.05 - OPENSSL:"};
    Floods(ctx, certs, total, runs, folder, bScript, &fileOurs, &fileSocat, &fileLimit);
    OneShots(ctx, certs, shots, folder, bScript, &shotOurs, &shotSocat);

    std::printf("Flood over TLS into a file, MB/s:\n");
    if (bScript) {
        PrintOurs(fileOurs, "MB/s");
        PrintBeside(fileOurs, fileSocat, false, ">= 1.0", "MB/s");
        PrintBeside(fileOurs, fileLimit, false, "none: the limit", "MB/s");
        std::printf("    %-34s %-26s MB\n", "peak resident set of wirevane", fileOurs.peak.Text("%.1f").c_str());
    } else {
        PrintOurs(fileSocat, "MB/s");
        PrintOurs(fileLimit, "MB/s");
    }
    std::printf("One-shot TLS exchange (6 bytes echoed), wall time, ms:\n");
    if (bScript) {
        PrintOurs(shotOurs, "ms");
        PrintBeside(shotOurs, shotSocat, true, ">= 0.67: at most 1.5x socat's time", "ms");
    } else {
        PrintOurs(shotSocat, "ms");
    }
    std::fflush(stdout);
    Windows(ctx, certs, total, runs, useX);

    std::printf("TLS as the servers negotiated it:");
    for (const auto &[what, count] : g_negotiated)
        std::printf("  %s (%d connections)", what.c_str(), count);
    std::printf("\n");
    SSL_CTX_free(ctx);
    std::filesystem::remove_all(folder);
    return 0;
}
