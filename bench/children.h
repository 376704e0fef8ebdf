#pragma once
// For benchmarks whose subjects run in fresh processes, as a new user's
// program does: this program started again as a child that prints its
// figures on a "RESULT key=value ..." line, the reference programs run beside
// it, the folder they write to synced between runs, and an X server of the
// benchmark's own.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace bench {

using Result = std::map<std::string, double>;

inline std::string SelfPath()
{
    char self[4096] = {};
    return ::readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? self : "";
}

// This process's environment with `changes` ("NAME=value") put in.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool changed = false;
        for (const std::string &c : changes)
            changed = changed || c.rfind(name, 0) == 0;
        if (!changed)
            env.push_back(entry);
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

// Starts a program (found on PATH) with `env` ("NAME=value"; this process's
// own when empty) and standard output to `out` (-1: inherited, -2:
// /dev/null); -1 when it could not start.
inline pid_t Spawn(const std::vector<std::string> &args, const std::vector<std::string> &env = {}, int out = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else if (out == -2)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits up to `seconds` for the process to end, then kills it; true when it
// ended by itself with status 0.
inline bool WaitWithin(pid_t pid, double seconds, rusage *usage = nullptr)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    int status = 0;
    pid_t done = 0;
    rusage local{};
    while ((done = ::wait4(pid, &status, WNOHANG, usage ? usage : &local)) == 0 && Clock::now() < deadline)
        ::usleep(200);
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, usage ? usage : &local);
        return false;
    }
    return done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts args with standard input from `inPath` (empty: inherited),
// standard output to `outFd` and standard error to `errFd` (-1: /dev/null).
inline pid_t SpawnWith(const std::vector<std::string> &args, const std::string &inPath, int outFd, int errFd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!inPath.empty())
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Seconds a process takes and its peak resident set (MB); -1 seconds when
// it failed.
struct ProcessRun {
    double seconds = -1;
    double peakMB = 0;
};

// A process as SpawnWith starts it, timed from its start to its end.
inline ProcessRun Timed(const std::vector<std::string> &args, const std::string &inPath = {}, int outFd = -1,
                        double limit = 300)
{
    const Clock::time_point start = Clock::now();
    const pid_t pid = SpawnWith(args, inPath, outFd);
    rusage usage{};
    ProcessRun run;
    if (pid < 0 || !WaitWithin(pid, limit, &usage))
        return run;
    run.seconds = Seconds(Clock::now() - start);
    run.peakMB = double(usage.ru_maxrss) * 1024 / 1e6;
    return run;
}

// Seconds a reference program takes from its start to its end, standard
// output to /dev/null; -1 when it failed or took longer than `limit`.
inline double RunProgram(const std::vector<std::string> &args, double limit = 600)
{
    const Clock::time_point start = Clock::now();
    const pid_t pid = Spawn(args, {}, -2);
    if (pid < 0 || !WaitWithin(pid, limit))
        return -1;
    return Seconds(Clock::now() - start);
}

// Runs `exe` with args, and this environment with `changes` ("NAME=value"),
// and collects the fields of its RESULT line; its other lines pass on. Empty
// when it printed none.
inline Result RunChild(const std::string &exe, const std::vector<std::string> &args,
                       const std::vector<std::string> &changes = {})
{
    Result result;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return result;
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(stdout);
    const pid_t pid = Spawn(argv, changes.empty() ? std::vector<std::string>{} : EnvironmentWith(changes), pipe[1]);
    ::close(pipe[1]);
    if (pid < 0) {
        ::close(pipe[0]);
        return result;
    }
    FILE *in = ::fdopen(pipe[0], "r");
    char line[4096];
    while (std::fgets(line, sizeof line, in)) {
        if (std::strncmp(line, "RESULT ", 7) != 0) {
            std::fputs(line, stdout);
            continue;
        }
        std::istringstream fields(line + 7);
        std::string field;
        while (fields >> field) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                result[field.substr(0, eq)] = std::atof(field.c_str() + eq + 1);
        }
    }
    std::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("  (a child run ended with status %d)\n", status);
    return result;
}

// Writes back what is dirty on the file system of `folder`, so that the next
// run neither waits for the last one's writeback nor finds it done.
inline void SyncFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

inline long long FileSize(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Xvfb on the first free display from :90, for as long as this lives; never
// the operator's desktop. Display() is empty when none could be started.
class XServer {
public:
    XServer()
    {
        for (int n = 90; n < 190 && m_display.empty(); ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (::access(socket.c_str(), F_OK) == 0 || ::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0)
                continue;
            std::string display(1, ':');
            display += std::to_string(n);
            m_pid = Spawn({"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, -2);
            if (m_pid < 0)
                return;
            for (int waited = 0; waited < 100; ++waited) {
                int status;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;  // another server took the number meanwhile
                    break;
                }
                if (::access(socket.c_str(), F_OK) == 0) {
                    m_display = display;
                    break;
                }
                ::usleep(50000);
            }
            if (m_display.empty() && m_pid > 0) {
                ::kill(m_pid, SIGTERM);
                ::waitpid(m_pid, nullptr, 0);
                m_pid = -1;
            }
        }
    }
    ~XServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    const std::string &Display() const { return m_display; }
    // What a Qt program needs to show its windows there.
    std::vector<std::string> Environment() const
    {
        return {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + m_display, "QT_XCB_GL_INTEGRATION=none", "QT_QPA_PLATFORMTHEME="};
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// An X server of the benchmark's own when `wanted`; null, with a note, when
// none could be started, so that the runs under it are left out.
inline std::unique_ptr<XServer> StartXServer(bool wanted)
{
    if (!wanted)
        return nullptr;
    auto x = std::make_unique<XServer>();
    if (!x->Display().empty())
        return x;
    std::printf("(no X server could be started: Xvfb runs are left out)\n");
    return nullptr;
}

// A Qt platform a window child runs on, and the environment changes that
// pick it.
struct QtPlatform {
    std::string name;
    std::vector<std::string> env;
};

// Offscreen, and under `x` when there is one; `also` goes into both.
inline std::vector<QtPlatform> QtPlatforms(const XServer *x, const std::vector<std::string> &also)
{
    std::vector<QtPlatform> platforms;
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen"};
    env.insert(env.end(), also.begin(), also.end());
    platforms.push_back({"offscreen", env});
    if (x) {
        env = x->Environment();
        env.insert(env.end(), also.begin(), also.end());
        platforms.push_back({"Xvfb " + x->Display(), env});
    }
    return platforms;
}

} // namespace bench
