#pragma once

// Programs a test starts end with the test, however it ends. Each child runs
// in a process group of its own, which the owner kills and reaps when it goes
// (a failed assertion or an exception included), and gets a signal from the
// kernel when the test process dies first (ctest's timeout kills it).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tn::test {

// Starts argv (argv[0] searched in PATH) with `environment`'s NAME=value
// entries over this process's own, its standard input from /dev/null and
// its output to `out` and `err` (-1: this process's own). `deathSignal` is
// what it gets when the thread that started it ends: start children from
// the test's own thread.
inline pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int out,
                        int err, int deathSignal = SIGKILL)
{
    if (argv.empty())
        throw std::invalid_argument("spawnChild: no program");
    // Everything the child needs is made before fork: after it, the child may
    // only make async-signal-safe calls.
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& over : environment)
            replaced = replaced || over.substr(0, over.find('=')) == name;
        if (!replaced)
            variables.push_back(entry);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        // The parent may have died before the line above.
        if (::getppid() != parent)
            ::_exit(127);
        // A test may ignore SIGPIPE or block signals; the program starts afresh.
        struct sigaction dfl { };
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
            ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(null, 0);
        ::dup2(out >= 0 ? out : 1, 1);
        ::dup2(err >= 0 ? err : 2, 2);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    if (null >= 0)
        ::close(null);
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    ::setpgid(pid, pid); // also here: the child may not have got to it yet
    return pid;
}

// Ends a child and everything it started (its process group) and reaps it.
// While the child is not reaped its number cannot name another group.
inline void endChild(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

// Whether the child has exited, without reaping it; its status then.
inline std::optional<int> exitedChild(pid_t pid)
{
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return std::nullopt;
    return info.si_code == CLD_EXITED ? info.si_status : -1;
}

struct RunResult {
    int status = -1; // exit status; -1 when it died of a signal or ran out of time
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program to its end, bounded, and collects what it prints.
inline RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    RunResult result;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe");
    }
    pid_t pid = -1;
    try {
        pid = spawnChild(argv, environment, out[1], err[1]);
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            ::close(fd);
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    std::array<std::string*, 2> into{&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            std::array<char, 65536> chunk{};
            const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
            if (n > 0) {
                into[i]->append(chunk.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    // Its output closed, or the time is up: what is left of it goes.
    if (!result.timedOut) {
        while (!exitedChild(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!exitedChild(pid))
            result.timedOut = true;
    }
    if (const auto status = exitedChild(pid); status && !result.timedOut)
        result.status = *status;
    endChild(pid);
    return result;
}

} // namespace tn::test
