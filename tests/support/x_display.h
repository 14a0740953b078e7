#pragma once

// A private X server (Xvfb) for one test, and what a person does on it:
// typing and clicking (through the server's XTEST extension), screenshots
// read from the server, and the close request a window manager sends when
// the close box is clicked.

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
#include <cstdlib>
#include <optional>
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

    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    // Outside the screenshot (a window not yet at its size, on a busy
    // machine) is no colour at all, and never dark.
    Rgb at(int x, int y) const
    {
        if (!contains(x, y))
            return {-1, -1, -1};
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    // Text is near black on every background of the panel.
    bool dark(int x, int y) const
    {
        if (!contains(x, y))
            return false;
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

// In x_window.cpp, so Xlib's macros stay out of the tests. What a person does
// is sent from this process: a helper program per key or click is a process
// start each, and on a busy machine those take seconds apiece. Each returns
// false with the reason in `error` when the server would not do it.
void sendCloseRequest(const std::string& display, unsigned long window);
// The window as it is on the screen; empty, with the reason in `error`, when it cannot be read.
Image grabWindow(const std::string& display, unsigned long window, std::string& error);
// The first viewable window with exactly this title.
std::optional<unsigned long> findWindow(const std::string& display, const std::string& title, std::string& error);
// Gives the window the keyboard and waits until the server says it has it.
bool focusWindow(const std::string& display, unsigned long window, std::string& error);
// Moves the pointer to (x, y) in the window and clicks the left button there.
bool clickWindow(const std::string& display, unsigned long window, int x, int y, std::string& error);
enum class KeyMotion { Press, Release, PressAndRelease };
// Keys by their X names ("End", "BackSpace", "space"), to whichever window has the keyboard.
bool sendKey(const std::string& display, const std::string& key, KeyMotion motion, int times, std::string& error);
// Printable ASCII text, a key (with Shift where needed) per character.
bool typeText(const std::string& display, const std::string& text, std::string& error);

class XDisplay {
public:
    // Xvfb picks a free display number itself and reports it on the pipe, so
    // tests running side by side each get their own. It listens on no file
    // (only on the abstract socket of the network namespace), so it leaves
    // nothing in /tmp; when the test dies first it gets SIGTERM and cleans up.
    // The number is waited for when it is first needed: displays made one
    // after the other start their servers at the same time.
    explicit XDisplay(const std::string& screen = "1280x1024x24")
    {
        int fds[2];
        // The write end goes to Xvfb; the read end, kept until the number
        // is read, to none of the programs the test starts meanwhile.
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        try {
            // Its notes on display numbers already taken are noise here. No
            // reset when its last client leaves: the test's own short
            // connections would otherwise reset it just as the program
            // connects. A black root, so an undrawn window shows black.
            pid_ = spawnChild({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-nolisten", "unix",
                               "-noreset", "-br", "-screen", "0", screen},
                              {}, -1, null, SIGTERM);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            ::close(null);
            throw;
        }
        ::close(null);
        ::close(fds[1]);
        numberPipe_ = fds[0];
    }
    ~XDisplay()
    {
        if (numberPipe_ >= 0)
            ::close(numberPipe_);
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!exitedChild(pid_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        endChild(pid_);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // ":N", once Xvfb has reported it.
    const std::string& name() const
    {
        if (numberPipe_ >= 0)
            readNumber();
        if (name_.empty())
            throw std::runtime_error("Xvfb reported no display number");
        return name_;
    }

    // Runs an X client on this display, bounded; returns its standard output.
    // What it said on stderr (and how it ended, if not well) is kept for the
    // test's message.
    std::string run(const std::vector<std::string>& argv) const
    {
        const RunResult r = runProgram(argv, {"DISPLAY=" + name()}, std::chrono::seconds(30));
        std::string what = argv.front();
        if (r.timedOut)
            what += " ran out of time";
        else if (r.status != 0)
            what += " exited with " + std::to_string(r.status);
        lastError_ = r.err.empty() && r.status == 0 ? "" : what + (r.err.empty() ? "" : ": " + r.err);
        return r.out;
    }
    // The complaint of the last thing asked of the server, empty when it had none.
    const std::string& lastError() const { return lastError_; }

    // The id of the visible window with this exact title, once it is mapped.
    std::optional<unsigned long> waitForWindow(const std::string& title,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // SDL makes the window anew when its renderer needs another
            // kind, and the first one never draws: on the black root (-br)
            // it shows black. The one kept is the one that has drawn.
            if (const auto window = findWindow(name(), title, lastError_))
                if (const Image image = shot(*window); image.width > 0
                    && std::any_of(image.rgb.begin(), image.rgb.end(), [](uint8_t v) { return v != 0; }))
                    return window;
            if (std::chrono::steady_clock::now() >= until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Keys go to the window that has the keyboard (see focus).
    void key(const std::string& keyName, int times = 1) const
    {
        sendKey(name(), keyName, KeyMotion::PressAndRelease, times, lastError_);
    }
    void keyDown(const std::string& keyName) const { sendKey(name(), keyName, KeyMotion::Press, 1, lastError_); }
    void keyUp(const std::string& keyName) const { sendKey(name(), keyName, KeyMotion::Release, 1, lastError_); }
    void type(const std::string& text) const { typeText(name(), text, lastError_); }
    // Gives the window the keyboard, as clicking into it would under a window manager.
    void focus(unsigned long window) const { focusWindow(name(), window, lastError_); }
    void click(unsigned long window, int x, int y) const { clickWindow(name(), window, x, y, lastError_); }

    Image shot(unsigned long window) const { return grabWindow(name(), window, lastError_); }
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
    void requestClose(unsigned long window) const { sendCloseRequest(name(), window); }

private:
    void readNumber() const
    {
        std::string number;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{numberPipe_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            char c[16];
            const ssize_t n = ::read(numberPipe_, c, sizeof c);
            if (n <= 0)
                break;
            number.append(c, static_cast<size_t>(n));
        }
        ::close(numberPipe_);
        numberPipe_ = -1;
        if (number.find('\n') != std::string::npos)
            name_ = ":" + number.substr(0, number.find('\n'));
    }

    pid_t pid_ = -1;
    mutable int numberPipe_ = -1;
    mutable std::string name_;
    mutable std::string lastError_;
};

} // namespace tn::test
