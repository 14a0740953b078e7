// What the tests ask of the X server directly; Xlib's macros stay in here.

#include "x_display.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <bit>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tn::test {

namespace {

// The code of the last protocol error, which Xlib's own handler would end the process on.
int lastErrorCode = 0;

// Installed as Xlib's error handler; returning 0 lets the process carry on after a protocol error.
// Errors arrive asynchronously, so callers zero lastErrorCode, send a request, sync, then read it.
// Only the latest code survives.
int recordError(Display*, XErrorEvent* error)
{
    lastErrorCode = error->error_code;
    return 0;
}

// A short-lived connection per call; display is null when opening failed, and each public function
// checks that before use. Copying is deleted so the display is closed once.
struct Connection {
    explicit Connection(const std::string& name) : display(XOpenDisplay(name.c_str()))
    {
        // The handler is process-wide, not per connection, so each Connection sets the same one
        // again, even when the open failed.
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
    // Without a mask there is no channel, and countr_zero of zero would give the full width as the
    // shift.
    if (mask == 0)
        return 0;
    // The shift brings the channel down to bit 0 and full is its largest value; a 5-bit mask
    // 0xF800 gives shift 11 and full 31, so a raw 16 becomes 16*255/31 = 131 and 31 becomes 255.
    const int shift = std::countr_zero(mask);
    const unsigned long full = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / full);
}

// X timestamps count milliseconds, and SDL takes a key released and pressed
// again within the same one for the key repeating, so the events are spaced
// as a person's would be.
constexpr auto kBetweenEvents = std::chrono::milliseconds(15);

// A connection that can fake input, or none with the reason in `error`.
bool openForInput(const Connection& c, const std::string& displayName, std::string& error)
{
    if (!c.display) {
        error = "cannot open display " + displayName;
        return false;
    }
    int event = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(c.display, &event, &errorBase, &major, &minor)) {
        error = "display " + displayName + " has no XTEST extension";
        return false;
    }
    // Cleared so that pace reports only errors from the input events sent after this.
    lastErrorCode = 0;
    return true;
}

// Waits until the server has done what was sent, then a little more.
bool pace(Display* display, const std::string& what, std::string& error)
{
    // XSync waits until the server has handled every request so far, so any error they caused has
    // reached recordError before lastErrorCode is read.
    XSync(display, False);
    std::this_thread::sleep_for(kBetweenEvents);
    if (lastErrorCode == 0)
        return true;
    error = what + " failed (X error " + std::to_string(lastErrorCode) + ")";
    return false;
}

// A code of 0 means no key was found; shifted means the keysym is on the key's second level, so
// Shift must be held.
struct Key {
    KeyCode code = 0;
    bool shifted = false;
};

// Takes the keycode the server reports for the keysym and checks it at group 0, level 0 and level
// 1; a keysym found only elsewhere gives an empty Key, which callers report as no such key.
Key keyFor(Display* display, KeySym symbol)
{
    const KeyCode code = XKeysymToKeycode(display, symbol);
    if (code == 0)
        return {};
    if (XkbKeycodeToKeysym(display, code, 0, 0) == symbol)
        return {code, false};
    if (XkbKeycodeToKeysym(display, code, 0, 1) == symbol)
        return {code, true};
    return {};
}

bool sendKeyCode(Display* display, Key key, KeyMotion motion, const std::string& what, std::string& error)
{
    // Shift goes down before the key and up after it, so both edges of the key are seen shifted.
    // Each half is paced on its own; Press and Release send only their half.
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (motion != KeyMotion::Release) {
        if (key.shifted)
            XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, key.code, True, CurrentTime);
        if (!pace(display, "pressing " + what, error))
            return false;
    }
    if (motion != KeyMotion::Press) {
        XTestFakeKeyEvent(display, key.code, False, CurrentTime);
        if (key.shifted)
            XTestFakeKeyEvent(display, shift, False, CurrentTime);
        if (!pace(display, "releasing " + what, error))
            return false;
    }
    return true;
}

// Interned once per findWindow, so the recursive search does not ask the server for them at each
// window.
struct TitleAtoms {
    Atom netName, utf8;
};

std::string windowTitle(Display* display, Window window, TitleAtoms atoms)
{
    const auto [netName, utf8] = atoms;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length is in 32-bit units, so at most 4096 bytes are read; only a UTF8_STRING of 8-bit
    // items is taken.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data && type == utf8 && format == 8)
        title.assign(reinterpret_cast<const char*>(data), count);
    if (data)
        XFree(data);
    // An empty or missing _NET_WM_NAME falls back to WM_NAME through XFetchName.
    if (!title.empty())
        return title;
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// Depth first, as the windows are stacked; windows that go away meanwhile are skipped.
std::optional<Window> findIn(Display* display, Window window, const std::string& title, TitleAtoms atoms)
{
    // Zeroed per window, so an error from a window destroyed between listing and query stops it
    // from matching.
    lastErrorCode = 0;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) && lastErrorCode == 0 && attributes.map_state == IsViewable
        && windowTitle(display, window, atoms) == title && lastErrorCode == 0)
        return window;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // A window that is gone has no tree to search, and its subtree is skipped.
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return std::nullopt;
    // The children are copied so Xlib's buffer is freed before recursing.
    const std::vector<Window> all(children, children + count);
    if (children)
        XFree(children);
    for (const Window child : all)
        if (const auto found = findIn(display, child, title, atoms))
            return found;
    return std::nullopt;
}

} // namespace

void sendCloseRequest(const std::string& displayName, unsigned long window)
{
    const Connection c(displayName);
    if (!c.display)
        return;
    // A WM_PROTOCOLS message naming WM_DELETE_WINDOW; with an empty event mask XSendEvent delivers
    // it to the client that made the window. Nothing is checked: a failed open or a bad window
    // goes unreported.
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
    // Cleared so only errors from this window's requests are reported below.
    lastErrorCode = 0;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(c.display, window, &attributes) || lastErrorCode != 0) {
        error = "no window " + std::to_string(window) + " (X error " + std::to_string(lastErrorCode) + ")";
        return {};
    }
    // XGetImage needs a viewable window, so an unmapped one is reported here instead of as an X
    // error.
    if (attributes.map_state != IsViewable) {
        error = "window " + std::to_string(window) + " is not viewable";
        return {};
    }
    // XDestroyImage is a macro.
    const auto destroy = [](XImage* i) { XDestroyImage(i); };
    // The deleter frees the image on every return below.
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
    const XImage& in = *pixels;
    // A 32-bit little-endian pixel with these masks is stored as bytes blue, green, red, unused,
    // hence row[2], row[1], row[0].
    if (in.bits_per_pixel == 32 && in.byte_order == LSBFirst && in.red_mask == 0xff0000 && in.green_mask == 0xff00
        && in.blue_mask == 0xff) {
        // Xvfb's usual 24-bit visual, read straight: the tests take screenshots all the time, and
        // a call per pixel costs a loaded machine what the program under test needs.
        for (int y = 0; y < image.height; ++y) {
            // Rows are stepped by bytes_per_line, which may exceed width * 4 when lines are
            // padded.
            const auto* row = reinterpret_cast<const uint8_t*>(in.data) + static_cast<size_t>(y) * in.bytes_per_line;
            for (int x = 0; x < image.width; ++x, row += 4)
                image.rgb.insert(image.rgb.end(), {row[2], row[1], row[0]});
        }
    } else {
        // Any other layout goes through XGetPixel and channel per pixel.
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const unsigned long pixel = XGetPixel(pixels.get(), x, y);
                image.rgb.push_back(channel(pixel, pixels->red_mask));
                image.rgb.push_back(channel(pixel, pixels->green_mask));
                image.rgb.push_back(channel(pixel, pixels->blue_mask));
            }
    }
    // Cleared on success, so XDisplay's lastError no longer holds an earlier failure.
    error.clear();
    return image;
}

std::optional<unsigned long> findWindow(const std::string& displayName, const std::string& title, std::string& error)
{
    const Connection c(displayName);
    if (!c.display) {
        error = "cannot open display " + displayName;
        return std::nullopt;
    }
    const TitleAtoms atoms{XInternAtom(c.display, "_NET_WM_NAME", False), XInternAtom(c.display, "UTF8_STRING", False)};
    // The search starts at the root; the first match depth first wins.
    const auto found = findIn(c.display, DefaultRootWindow(c.display), title, atoms);
    if (!found) {
        error = "no viewable window titled \"" + title + "\" on " + displayName;
        return std::nullopt;
    }
    error.clear();
    return *found;
}

// A window manager would do this on a click into the window; Xvfb has none.
bool focusWindow(const std::string& displayName, unsigned long window, std::string& error)
{
    const Connection c(displayName);
    if (!openForInput(c, displayName, error))
        return false;
    // XSetInputFocus fails while the window is not yet viewable, so it is retried for up to 30
    // seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // Reset per attempt, so only an error of this attempt counts.
        lastErrorCode = 0;
        XSetInputFocus(c.display, window, RevertToParent, CurrentTime);
        XSync(c.display, False);
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(c.display, &focused, &revert);
        if (focused == window && lastErrorCode == 0) {
            error.clear();
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            error = "window " + std::to_string(window) + " did not take the keyboard"
                + (lastErrorCode ? " (X error " + std::to_string(lastErrorCode) + ")" : "");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool clickWindow(const std::string& displayName, unsigned long window, int x, int y, std::string& error)
{
    const Connection c(displayName);
    if (!openForInput(c, displayName, error))
        return false;
    int rootX = 0, rootY = 0;
    Window child = 0;
    // XTEST moves the pointer in screen coordinates, so the point is translated from the window to
    // the root; a window that is gone fails here.
    if (!XTranslateCoordinates(c.display, window, DefaultRootWindow(c.display), x, y, &rootX, &rootY, &child)
        || lastErrorCode != 0) {
        error = "no window " + std::to_string(window) + " to click in (X error " + std::to_string(lastErrorCode) + ")";
        return false;
    }
    const std::string where
        = " at " + std::to_string(x) + "," + std::to_string(y) + " in window " + std::to_string(window);
    // Move, press and release are each paced, so each event gets its own timestamp and any X error
    // names the step that failed.
    XTestFakeMotionEvent(c.display, DefaultScreen(c.display), rootX, rootY, CurrentTime);
    if (!pace(c.display, "moving the pointer" + where, error))
        return false;
    XTestFakeButtonEvent(c.display, Button1, True, CurrentTime);
    if (!pace(c.display, "pressing the button" + where, error))
        return false;
    XTestFakeButtonEvent(c.display, Button1, False, CurrentTime);
    if (!pace(c.display, "releasing the button" + where, error))
        return false;
    error.clear();
    return true;
}

bool sendKey(const std::string& displayName, const std::string& name, KeyMotion motion, int times, std::string& error)
{
    const Connection c(displayName);
    if (!openForInput(c, displayName, error))
        return false;
    // X names go through XStringToKeysym; an unknown name or a keysym on no usable key fails
    // before any event is sent.
    const KeySym symbol = XStringToKeysym(name.c_str());
    const Key key = symbol == NoSymbol ? Key{} : keyFor(c.display, symbol);
    if (key.code == 0) {
        error = "no key \"" + name + "\" on display " + displayName;
        return false;
    }
    // Each repetition is a whole motion, paced; the first failure stops the rest.
    for (int i = 0; i < times; ++i)
        if (!sendKeyCode(c.display, key, motion, "key " + name, error))
            return false;
    error.clear();
    return true;
}

// Stops at the first character it cannot type; the characters before it have already been sent.
bool typeText(const std::string& displayName, const std::string& text, std::string& error)
{
    const Connection c(displayName);
    if (!openForInput(c, displayName, error))
        return false;
    for (const char ch : text) {
        // Printable ASCII characters are their own keysyms.
        const Key key = ch >= 0x20 && ch < 0x7f ? keyFor(c.display, static_cast<KeySym>(ch)) : Key{};
        if (key.code == 0) {
            error = std::string("no key types '") + ch + "' on display " + displayName;
            return false;
        }
        if (!sendKeyCode(c.display, key, KeyMotion::PressAndRelease, std::string("'") + ch + "'", error))
            return false;
    }
    error.clear();
    return true;
}

} // namespace tn::test
