// What the tests ask of the X server directly; Xlib's macros stay in here.

#include "x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <memory>
#include <string>

namespace tn::test {

namespace {

// The code of the last protocol error, which Xlib's own handler would end the process on.
int lastErrorCode = 0;

int recordError(Display*, XErrorEvent* error)
{
    lastErrorCode = error->error_code;
    return 0;
}

struct Connection {
    explicit Connection(const std::string& name) : display(XOpenDisplay(name.c_str()))
    {
        XSetErrorHandler(recordError);
    }
    ~Connection()
    {
        if (display)
            XCloseDisplay(display);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* display;
};

// One channel of a pixel, scaled to 8 bits.
uint8_t channel(unsigned long pixel, unsigned long mask)
{
    if (mask == 0)
        return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long full = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / full);
}

} // namespace

void sendCloseRequest(const std::string& displayName, unsigned long window)
{
    const Connection c(displayName);
    if (!c.display)
        return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(c.display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(c.display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(c.display, window, False, NoEventMask, &event);
    XFlush(c.display);
}

// Read in this process: a screenshot program is a process start and a second
// or more on a busy machine, and the tests take hundreds.
Image grabWindow(const std::string& displayName, unsigned long window, std::string& error)
{
    const Connection c(displayName);
    if (!c.display) {
        error = "cannot open display " + displayName;
        return {};
    }
    lastErrorCode = 0;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(c.display, window, &attributes) || lastErrorCode != 0) {
        error = "no window " + std::to_string(window) + " (X error " + std::to_string(lastErrorCode) + ")";
        return {};
    }
    if (attributes.map_state != IsViewable) {
        error = "window " + std::to_string(window) + " is not viewable";
        return {};
    }
    // XDestroyImage is a macro.
    const auto destroy = [](XImage* i) { XDestroyImage(i); };
    const std::unique_ptr<XImage, decltype(destroy)> pixels(
        XGetImage(c.display, window, 0, 0, static_cast<unsigned>(attributes.width),
                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap),
        destroy);
    XSync(c.display, False);
    if (!pixels || lastErrorCode != 0) {
        error = "no image of window " + std::to_string(window) + " (X error " + std::to_string(lastErrorCode) + ")";
        return {};
    }
    Image image;
    image.width = attributes.width;
    image.height = attributes.height;
    image.rgb.reserve(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const unsigned long pixel = XGetPixel(pixels.get(), x, y);
            image.rgb.push_back(channel(pixel, pixels->red_mask));
            image.rgb.push_back(channel(pixel, pixels->green_mask));
            image.rgb.push_back(channel(pixel, pixels->blue_mask));
        }
    error.clear();
    return image;
}

} // namespace tn::test
