#pragma once

// A private X server (Xvfb) for one test, and what a person does on it:
// typing and clicking through xdotool, screenshots read from the server, and
// the close request a window manager sends when the close box is clicked.

#include "child_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tn::test {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// A screenshot of one window, 8 bits per channel.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    Rgb at(int x, int y) const
    {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    // Text is near black on every background of the panel.
    bool dark(int x, int y) const
    {
        const Rgb c = at(x, y);
        return c.r + c.g + c.b < 3 * 110;
    }
    bool anyDark(int x0, int y0, int x1, int y1) const
    {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (dark(x, y))
                    return true;
        return false;
    }
};

// In x_window.cpp, so Xlib's macros stay out of the tests.
void sendCloseRequest(const std::string& display, unsigned long window);
// The window as it is on the screen; empty, with the reason in `error`, when it cannot be read.
Image grabWindow(const std::string& display, unsigned long window, std::string& error);

class XDisplay {
public:
    // Xvfb picks a free display number itself and reports it on the pipe, so
    // tests running side by side each get their own. It listens on no file
    // (only on the abstract socket of the network namespace), so it leaves
    // nothing in /tmp; when the test dies first it gets SIGTERM and cleans up.
    explicit XDisplay(const std::string& screen = "1280x1024x24")
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        try {
            // Its notes on display numbers already taken are noise here.
            pid_ = spawnChild({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-nolisten", "unix",
                               "-screen", "0", screen},
                              {}, -1, null, SIGTERM);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            ::close(null);
            throw;
        }
        ::close(null);
        ::close(fds[1]);
        std::string number;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            char c[16];
            const ssize_t n = ::read(fds[0], c, sizeof c);
            if (n <= 0)
                break;
            number.append(c, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            endChild(pid_);
            throw std::runtime_error("Xvfb reported no display number");
        }
        name_ = ":" + number.substr(0, number.find('\n'));
    }
    ~XDisplay()
    {
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!exitedChild(pid_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        endChild(pid_);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& name() const { return name_; }

    // Runs an X client on this display, bounded; returns its standard output.
    // What it said on stderr (and how it ended, if not well) is kept for the
    // test's message.
    std::string run(const std::vector<std::string>& argv) const
    {
        const RunResult r = runProgram(argv, {"DISPLAY=" + name_}, std::chrono::seconds(30));
        std::string what = argv.front();
        if (r.timedOut)
            what += " ran out of time";
        else if (r.status != 0)
            what += " exited with " + std::to_string(r.status);
        lastError_ = r.err.empty() && r.status == 0 ? "" : what + (r.err.empty() ? "" : ": " + r.err);
        return r.out;
    }
    // The complaint of the last X client run, empty when it had none.
    const std::string& lastError() const { return lastError_; }

    // The id of the visible window with this exact title, once it is mapped.
    std::optional<unsigned long> waitForWindow(const std::string& title,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::string out = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
            // SDL may make the window anew before it first draws: the one
            // found is the one a screenshot can be taken of.
            if (!out.empty()) {
                const unsigned long window = std::stoul(out);
                if (shot(window).width > 0)
                    return window;
            }
            if (std::chrono::steady_clock::now() >= until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void xdo(unsigned long window, const std::string& actions) const
    {
        std::vector<std::string> argv{"xdotool"};
        std::istringstream words(replaceWindow(actions, window));
        for (std::string word; words >> word;)
            argv.push_back(word);
        run(argv);
    }
    // Gives the window the keyboard, as clicking into it would under a window manager.
    void focus(unsigned long window) const { run({"xdotool", "windowfocus", "--sync", std::to_string(window)}); }
    void click(unsigned long window, int x, int y) const
    {
        run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y), "click",
             "1"});
    }

    Image shot(unsigned long window) const { return grabWindow(name_, window, lastError_); }
    // Keeps a PNG of the window for a person to look at, when TN_SCREENSHOT_DIR names a folder.
    void keep(unsigned long window, const std::string& name) const
    {
        if (const char* dir = std::getenv("TN_SCREENSHOT_DIR"))
            run({"import", "-silent", "-window", std::to_string(window), std::string(dir) + "/" + name + ".png"});
    }
    // Takes screenshots until the predicate holds for one or the time is up; returns the last.
    template <typename Predicate>
    // A failed screenshot does not replace the last good one.
    Image waitForImage(unsigned long window, Predicate predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        Image last;
        for (;;) {
            if (Image image = shot(window); image.width > 0) {
                last = std::move(image);
                if (predicate(last))
                    return last;
            }
            if (std::chrono::steady_clock::now() >= until)
                return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // For a test's message: the last screenshot's size and the last complaint.
    std::string why(const Image& image) const
    {
        return "last screenshot " + std::to_string(image.width) + "x" + std::to_string(image.height)
            + (lastError_.empty() ? "" : "; " + lastError_);
    }

    // What a window manager sends when the user clicks the close box.
    void requestClose(unsigned long window) const { sendCloseRequest(name_, window); }

private:
    static std::string replaceWindow(std::string actions, unsigned long window)
    {
        const std::string id = std::to_string(window);
        for (size_t at = 0; (at = actions.find("%W", at)) != std::string::npos; at += id.size())
            actions.replace(at, 2, id);
        return actions;
    }

    pid_t pid_ = -1;
    std::string name_;
    mutable std::string lastError_;
};

} // namespace tn::test
