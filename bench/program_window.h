#pragma once
// The program itself, started as an operator starts it under the benchmark's
// X server, Connect clicked with xdotool, and its capture measured from
// outside through /proc while a peer of the benchmark floods it.
#include "children.h"
#include "harness.h"
#include "stream.h"

#include "platform/Variant.h"
#include "settings/Sharedcode.h"

#include <QDir>
#include <QString>

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Standard output of a short helper program (xdotool), given up after 20 s.
inline std::string Output(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {};
    std::vector<std::string> argv{"timeout", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = Spawn(argv, env, pipe[1]);
    ::close(pipe[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while (pid > 0 && (n = ::read(pipe[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, size_t(n));
    ::close(pipe[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out.substr(0, out.find('\n'));
}

// The descriptor of `pid` that holds a file with no name in `folder`: the
// received store; -1 while there is none.
inline int StoreDescriptor(pid_t pid, const std::string &folder)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(fds.c_str());
    if (!dir)
        return -1;
    int found = -1;
    while (const dirent *entry = ::readdir(dir)) {
        char target[PATH_MAX] = {};
        const std::string link = fds + "/" + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0)
            continue;
        const std::string t = target;
        const std::string deleted = " (deleted)";
        if (t.rfind(folder + "/", 0) == 0 && t.size() > deleted.size() &&
            t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0)
            found = std::atoi(entry->d_name);
    }
    ::closedir(dir);
    return found;
}

// The program itself under the X server: its last server (`server`, as typed
// in the server box) and `port` preset in its settings (in the
// XDG_CONFIG_HOME of this process) as a Connect before would have left them,
// Connect clicked at its place in the window with xdotool, and everything
// measured from outside: the store's size through /proc/<pid>/fd (stat
// follows the link to the file with no name), RssAnon and VmHWM from
// /proc/<pid>/status, and the store's bytes read back through the same link.
// "seconds" runs from `firstByteSent()`, asked once the store is whole.
inline Result ProgramRun(const std::string &program, const XServer &x, const std::vector<std::string> &env,
                         const std::string &folder, long long total, const QString &server, int port,
                         const std::function<Clock::time_point()> &firstByteSent)
{
    Result r;
    WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, QStringLiteral("LastServer"), Variant(server), QString());
    WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, QStringLiteral("LastServerPort"), Variant(QString::number(port)),
                    QString());
    const std::vector<std::string> environment = EnvironmentWith(env);
    const pid_t pid = Spawn({program}, environment, -2);
    if (pid < 0)
        return r;
    const std::string id = std::to_string(pid);
    MemorySampler memory(id);
    const std::vector<std::string> xdo = EnvironmentWith({"DISPLAY=" + x.Display()});
    const std::string window = Output({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Wirevane$"}, xdo);
    const long long anonBefore = StatusBytes("RssAnon", id);
    // The middle of Connect in the window's client area.
    if (!window.empty())
        Output({"xdotool", "mousemove", "--window", window, "292", "35", "sleep", "0.2", "click", "1"}, xdo);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60 + total / (20 * 1000 * 1000));
    int fd = -1;
    long long stored = 0;
    Clock::time_point atTotal{};
    while (!window.empty() && Clock::now() < deadline) {
        if (fd < 0)
            fd = StoreDescriptor(pid, folder);
        struct stat st {};
        if (fd >= 0 && ::stat(("/proc/" + id + "/fd/" + std::to_string(fd)).c_str(), &st) == 0)
            stored = st.st_size;
        if (stored >= total) {
            atTotal = Clock::now();
            break;
        }
        ::usleep(2000);
    }
    if (atTotal != Clock::time_point{}) {
        // The frames that show it, before its memory is read.
        ::usleep(500000);
        r["seconds"] = Seconds(atTotal - firstByteSent());
        r["stored"] = double(stored);
        r["anon_before"] = double(anonBefore);
        r["anon_after"] = double(StatusBytes("RssAnon", id));
        r["flood_anon_peak"] = double(memory.MaxAnon());
        r["flood_hwm"] = double(StatusBytes("VmHWM", id));
        r["store_diff"] = double(FirstDifference(("/proc/" + id + "/fd/" + std::to_string(fd)).c_str(), total));
    } else {
        std::printf("  (the program %s)\n", window.empty() ? "showed no window" : "did not store the whole stream in time");
    }
    ::kill(pid, SIGTERM);
    WaitWithin(pid, 10);
    return r;
}

// The store's folder as the kernel names it in /proc/<pid>/fd.
inline std::string Canonical(const QString &folder)
{
    QDir().mkpath(folder);
    char resolved[PATH_MAX];
    return ::realpath(folder.toLocal8Bit().constData(), resolved) ? resolved : folder.toStdString();
}

} // namespace bench
