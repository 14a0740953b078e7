// Every test process, and every program it starts, gets a private home:
// HOME, the XDG data, config, cache, state and runtime folders and TMPDIR
// all point into one temporary folder, made before main and removed at exit.
// Nothing a test runs (Mesa's shader cache, a browser's profile, PulseAudio's
// runtime files, the engine's log) reaches the user's own files. When the test
// process is killed (ctest's timeout), a small helper it forked ends what the
// test left running and removes the folder once the process is gone.

#include "private_environment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tn::test {

namespace {

std::filesystem::path made;

void removeMade()
{
    std::error_code ignored;
    if (!made.empty())
        std::filesystem::remove_all(made, ignored);
}

// Kills every other process whose environment holds `marker`: what a test
// started carries its root, however far it left the test's process tree or
// group. True when there was one.
bool endStragglers(const std::string& marker)
{
    bool found = false;
    try {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (pid == ::getpid())
                continue;
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            for (std::string variable; std::getline(in, variable, '\0');) {
                if (variable == marker) {
                    ::kill(pid, SIGKILL);
                    found = true;
                    break;
                }
            }
        }
    } catch (const std::exception&) {
        return true; // looked at only in part: look again
    }
    return found;
}

// Waits for the test process to go, however it goes, then removes the folder.
void startJanitor(const std::filesystem::path& root)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fds[0]);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC); // only this process holds it
        if (pid > 0)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return;
    }
    // No terminal's signals, no output pipe of ctest's held open.
    ::setsid();
    // At a timeout ctest kills the test and every process whose parent chain
    // leads to it: the janitor leaves that chain through a go-between that
    // exits at once.
    if (::fork() != 0)
        ::_exit(0);
    // A name of its own, so that killing the test by name (pkill, killall) leaves the janitor.
    ::prctl(PR_SET_NAME, "tn-janitor");
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != fds[0])
            ::close(fd);
    char byte = 0;
    while (::read(fds[0], &byte, 1) != 0 && errno == EINTR) { }
    // Its children end with it (parent-death signal), but not what they
    // started in turn: a browser's helpers outlive it for seconds and write
    // into its profile. Until nothing of the test is left, the folder goes
    // again.
    const std::string marker = "TN_TEST_ROOT=" + root.string();
    for (int i = 0; i < 100; ++i) {
        const bool stragglers = endStragglers(marker);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        if (!stragglers && !std::filesystem::exists(root, ignored))
            break;
        ::usleep(100000);
    }
    ::_exit(0);
}

struct PrivateEnvironment {
    PrivateEnvironment()
    {
        // A program a test started has its test's already.
        if (std::getenv("TN_TEST_ROOT"))
            return;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tn-test-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        made = pattern;
        const auto folder = [](const char* variable, const char* name) {
            const std::filesystem::path path = made / name;
            ::mkdir(path.c_str(), 0700);
            ::setenv(variable, path.c_str(), 1);
        };
        folder("HOME", "home");
        folder("XDG_DATA_HOME", "data");
        folder("XDG_CONFIG_HOME", "config");
        folder("XDG_CACHE_HOME", "cache");
        folder("XDG_STATE_HOME", "state");
        folder("XDG_RUNTIME_DIR", "runtime");
        folder("TMPDIR", "tmp");
        ::setenv("TN_TEST_ROOT", made.c_str(), 1);
        startJanitor(made);
        std::atexit(removeMade);
    }
};

const PrivateEnvironment environment;

} // namespace

std::filesystem::path privateRoot() { return made; }

} // namespace tn::test
