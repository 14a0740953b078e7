#pragma once

// The local room server as a child process, its output read line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tn::test {

// room-server as a child process with its stdout and stderr read line by line.
class RoomServerProcess {
public:
    RoomServerProcess(std::string exe, std::vector<std::string> args)
    {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> argv;
            argv.push_back(exe.data());
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    RoomServerProcess(const RoomServerProcess&) = delete;
    RoomServerProcess& operator=(const RoomServerProcess&) = delete;
    ~RoomServerProcess()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // The next stdout line, or nullopt at end of output or after the timeout.
    std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
                if (left.count() <= 0)
                    return std::nullopt;
                continue;
            }
            std::array<char, 4096> chunk{};
            const auto n = read(out_, chunk.data(), chunk.size());
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    // Skips lines until one starts with `prefix`; returns it.
    std::optional<std::string> lineStartingWith(const std::string& prefix)
    {
        for (;;) {
            auto l = line();
            if (!l || l->rfind(prefix, 0) == 0)
                return l;
            seen_.push_back(*l);
        }
    }
    std::string url()
    {
        const auto l = lineStartingWith("listening on ");
        if (!l)
            return {};
        return "ws://" + l->substr(std::string("listening on ").size()) + "/";
    }
    void signal(int sig) { kill(pid_, sig); }
    // Exit status, or -1 when it did not end within the timeout (or died of a signal).
    int wait()
    {
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }
    std::string errors()
    {
        std::string all;
        std::array<char, 4096> chunk{};
        ssize_t n = 0;
        while ((n = read(err_, chunk.data(), chunk.size())) > 0)
            all.append(chunk.data(), static_cast<std::size_t>(n));
        return all;
    }
    std::vector<std::string> allLines()
    {
        while (auto l = line(std::chrono::milliseconds(0)))
            seen_.push_back(*l);
        return seen_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    std::string buffer_;
    std::vector<std::string> seen_;
};

} // namespace tn::test
