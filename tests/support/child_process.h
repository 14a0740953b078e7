#pragma once

// A helper program (a TURN server, a browser) as a child of the test: its own process group,
// killed when the test process dies, its output collected line by line on a thread of its own,
// and killed and reaped with its whole group by the destructor.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tn::test {

// A fresh folder under the system's temporary one, removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // A folder inside, made private to this user (XDG_RUNTIME_DIR must be).
    std::string folder(const std::string& name) const
    {
        const auto p = path / name;
        std::filesystem::create_directories(p);
        ::chmod(p.c_str(), 0700);
        return p.string();
    }

    std::filesystem::path path;
};

// The environment of this process with `overrides` replacing or adding variables.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos && overrides.count(entry.substr(0, eq)))
            continue;
        env.push_back(entry);
    }
    for (const auto& [name, value] : overrides)
        env.push_back(name + "=" + value);
    return env;
}

inline bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv; // argv[0] is the program's path
        std::vector<std::string> env;  // empty: this process's environment
        // Extra descriptors for the child: each parent descriptor is given to the child under the number paired
        // with it. The parent's copies are closed once the child has them.
        std::vector<std::pair<int, int>> fds;
        std::function<void(const std::string&)> onLine; // each output line (stdout and stderr), on the reader thread
    };

    explicit ChildProcess(Options options) : onLine_(std::move(options.onLine))
    {
        if (!isExecutable(options.argv.at(0)))
            throw std::runtime_error(options.argv[0] + " is missing or not executable");
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
        if (options.env.empty())
            options.env = environmentWith({});
        // Everything the child needs is built before fork(): after it, in a threaded process, only
        // async-signal-safe calls are allowed.
        std::vector<char*> argv, envp;
        for (auto& a : options.argv)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : options.env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();

        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(126);
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            // Moved out of the way first, so that dup2 never sees a target equal to its source (which would keep
            // the close-on-exec flag).
            std::array<int, 8> moved{};
            for (size_t i = 0; i < options.fds.size() && i < moved.size(); ++i)
                moved[i] = ::fcntl(options.fds[i].first, F_DUPFD_CLOEXEC, 100);
            for (size_t i = 0; i < options.fds.size() && i < moved.size(); ++i)
                ::dup2(moved[i], options.fds[i].second);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_); // also here: the group exists before the parent could signal it
        ::close(out[1]);
        for (const auto& [fd, _] : options.fds)
            ::close(fd);
        out_ = out[0];
        reader_ = std::thread([this] { read(); });
    }

    ~ChildProcess()
    {
        kill(SIGKILL);
        reap();
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Signals the child's whole process group (its helpers too).
    void kill(int sig)
    {
        std::lock_guard lock(m_);
        if (!reaped_)
            ::kill(-pid_, sig);
    }

    // Waits for the child's exit; returns its status as waitpid gives it.
    int reap()
    {
        std::lock_guard lock(m_);
        if (!reaped_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) { }
            reaped_ = true;
            ::kill(-pid_, SIGKILL); // whatever of its group outlived it
        }
        return status_;
    }

    // Waits until some output line satisfies `pred` (true) or the time is up or the output ended (false).
    bool waitForLine(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(lines_m_);
        size_t checked = 0;
        return cv_.wait_for(lock, timeout, [&] {
            for (; checked < lines_.size(); ++checked)
                if (pred(lines_[checked]))
                    return true;
            return ended_;
        }) && checked < lines_.size();
    }

    // Waits until the child's output ends (it exited, or closed it); true if it did within the time.
    bool waitForEnd(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(lines_m_);
        return cv_.wait_for(lock, timeout, [&] { return ended_; });
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(lines_m_);
        return lines_;
    }

    // The last `count` lines, for failure messages.
    std::string tail(size_t count = 40) const
    {
        std::lock_guard lock(lines_m_);
        std::string text;
        for (size_t i = lines_.size() > count ? lines_.size() - count : 0; i < lines_.size(); ++i)
            text += lines_[i] + "\n";
        return text;
    }

private:
    void read()
    {
        std::string buffer;
        std::array<char, 4096> chunk{};
        for (;;) {
            // A helper that left the group could hold the pipe open for ever: the destructor stops the reading.
            pollfd p{out_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0) {
                if (stop_)
                    break;
                continue;
            }
            const ssize_t n = ::read(out_, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk.data(), static_cast<size_t>(n));
            for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                add(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
            }
        }
        if (!buffer.empty())
            add(buffer);
        std::lock_guard lock(lines_m_);
        ended_ = true;
        cv_.notify_all();
    }

    void add(std::string line)
    {
        if (onLine_)
            onLine_(line);
        std::lock_guard lock(lines_m_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }

    std::function<void(const std::string&)> onLine_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    int status_ = 0;
    bool reaped_ = false;
    mutable std::mutex lines_m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

} // namespace tn::test
