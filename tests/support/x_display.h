#pragma once

// A private X server (Xvfb) for one test, and what a person does on it:
// typing and clicking through xdotool, screenshots through ImageMagick, and
// the close request a window manager sends when the close box is clicked.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tn::test {

// In x_close.cpp, so Xlib's macros stay out of the tests.
void sendCloseRequest(const std::string& display, unsigned long window);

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

inline std::string output(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 65536> buffer{};
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), got);
    ::pclose(pipe);
    return out;
}

class XDisplay {
public:
    // Xvfb picks a free display number itself and reports it on the pipe, so
    // tests running side by side each get their own.
    explicit XDisplay(const std::string& screen = "1280x1024x24")
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // Its notes on display numbers already taken are noise here.
            if (const int null = ::open("/dev/null", O_WRONLY); null >= 0)
                ::dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
        if (number.find('\n') == std::string::npos)
            throw std::runtime_error("Xvfb reported no display number");
        name_ = ":" + number.substr(0, number.find('\n'));
    }
    ~XDisplay()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& name() const { return name_; }

    // Runs an X client command on this display, bounded; returns its standard output.
    std::string run(const std::string& command) const
    {
        return output("env DISPLAY=" + name_ + " timeout -k 5 30 " + command + " 2>/dev/null");
    }

    // The id of the visible window with this exact title, once it is mapped.
    std::optional<unsigned long> waitForWindow(const std::string& title) const
    {
        const std::string out = run("xdotool search --sync --onlyvisible --name '^" + title + "$'");
        if (out.empty())
            return std::nullopt;
        return std::stoul(out);
    }

    void xdo(unsigned long window, const std::string& actions) const
    {
        run("xdotool " + replaceWindow(actions, window));
    }
    // Gives the window the keyboard, as clicking into it would under a window manager.
    void focus(unsigned long window) const { run("xdotool windowfocus --sync " + std::to_string(window)); }
    void click(unsigned long window, int x, int y) const
    {
        run("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y)
            + " click 1");
    }

    Image shot(unsigned long window) const
    {
        const std::string ppm = run("import -silent -window " + std::to_string(window) + " -depth 8 ppm:-");
        Image image;
        int maxValue = 0;
        int used = 0;
        if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &image.width, &image.height, &maxValue, &used) != 3
            || maxValue != 255)
            return {};
        const size_t start = static_cast<size_t>(used) + 1;
        const size_t size = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
        if (ppm.size() < start + size)
            return {};
        image.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(start),
                         ppm.begin() + static_cast<std::ptrdiff_t>(start + size));
        return image;
    }
    // Keeps a PNG of the window for a person to look at, when TN_SCREENSHOT_DIR names a folder.
    void keep(unsigned long window, const std::string& name) const
    {
        if (const char* dir = std::getenv("TN_SCREENSHOT_DIR"))
            run("import -silent -window " + std::to_string(window) + " " + std::string(dir) + "/" + name + ".png");
    }
    // Takes screenshots until the predicate holds for one or the time is up; returns the last.
    template <typename Predicate>
    Image waitForImage(unsigned long window, Predicate predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        Image image = shot(window);
        while (!(image.width > 0 && predicate(image)) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            image = shot(window);
        }
        return image;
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
};

} // namespace tn::test
