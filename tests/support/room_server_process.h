#pragma once

// The local room server, or a program of ours, as a child process, its output read line by line.

#include "child_spawn.h"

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

// room-server (or any program) as a child process with its stdout and stderr
// read line by line; it ends with its owner at the latest.
class RoomServerProcess {
public:
    RoomServerProcess(std::string exe, std::vector<std::string> args, std::vector<std::string> environment = {})
    {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            throw std::runtime_error("pipe");
        }
        args.insert(args.begin(), std::move(exe));
        try {
            pid_ = spawnChild(args, environment, out[1], err[1]);
        } catch (...) {
            for (int fd : {out[0], out[1], err[0], err[1]})
                close(fd);
            throw;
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
        if (!exited_)
            endChild(pid_);
        close(out_);
        close(err_);
    }

    // The next stdout line, or nullopt at end of output or after the timeout.
    std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(60))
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
    pid_t pid() const { return pid_; }
    // Exit status, or -1 when it did not end within the timeout (or died of a
    // signal). Whatever it started goes with it.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        if (exited_)
            return status_;
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto status = exitedChild(pid_)) {
                endChild(pid_);
                exited_ = true;
                status_ = *status;
                return status_;
            }
            if (std::chrono::steady_clock::now() >= until)
                return -1;
            usleep(10000);
        }
    }
    // The exit status if it has ended by now.
    std::optional<int> ended() const { return exited_ ? std::optional<int>(status_) : exitedChild(pid_); }
    // What it wrote to stderr so far (all of it once it has ended).
    std::string errors()
    {
        std::string all;
        std::array<char, 4096> chunk{};
        for (;;) {
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, ended() ? 1000 : 100) <= 0)
                return all;
            const ssize_t n = read(err_, chunk.data(), chunk.size());
            if (n <= 0)
                return all;
            all.append(chunk.data(), static_cast<std::size_t>(n));
        }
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
    int status_ = -1;
    std::string buffer_;
    std::vector<std::string> seen_;
};

} // namespace tn::test
