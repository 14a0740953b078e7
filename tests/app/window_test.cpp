#include "room_server_process.h"
#include "temp_home.h"
#include "tn/client.h"
#include "wait.h"
#include "x_display.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tn {
namespace {

using test::Image;
using test::Rgb;
using test::XDisplay;

// Where things are in the window at content scale 1 (the layout is fixed).
struct Point {
    int x, y;
};
constexpr Point kNameField{200, 77};
constexpr Point kHost{120, 150};
constexpr Point kJoinField{197, 186};
constexpr Point kJoin{423, 186};
constexpr Point kEmptyPanel{300, 216};
constexpr Point kMessageField{197, 715};
constexpr Point kSettings{234, 751};
constexpr Point kNoiseCheckbox{76, 302};
constexpr Point kDone{234, 526};
constexpr Point kDialogTitle{234, 262};

constexpr Rgb kBackground{199, 199, 194}; // WindowBg and the clear colour
constexpr Rgb kChildBackground{240, 240, 235};
constexpr Rgb kDialogTitleBar{41, 74, 122}; // the active title bar of the default scheme

bool shown(const Image& image) { return image.at(4, 4) == kBackground; }

// A click activates a text field only in the window's next frame: keys sent
// before that go elsewhere. Hovering changes nothing in a field, so the text
// cursor appearing on its row shows that it is being edited.
bool startEditing(const XDisplay& x, unsigned long window, Point field)
{
    auto row = [&field](const Image& image) {
        std::vector<Rgb> pixels;
        for (int y = field.y - 9; y <= field.y + 9; ++y)
            for (int px = 14; px < 400; ++px)
                pixels.push_back(image.at(px, y));
        return pixels;
    };
    // A failed screenshot has no pixels to compare.
    const Image start = x.waitForImage(window, [](const Image&) { return true; });
    if (start.width == 0)
        return false;
    const std::vector<Rgb> before = row(start);
    x.click(window, field.x, field.y);
    const Image after = x.waitForImage(window, [&](const Image& image) { return row(image) != before; });
    return after.width > 0 && row(after) != before;
}
// "Hold to talk (Space)" reaches further left than "Talking" on the talk button.
bool talkLabelLong(const Image& image) { return image.anyDark(160, 398, 200, 414); }
bool dialogOpen(const Image& image) { return image.at(kDialogTitle.x, kDialogTitle.y) == kDialogTitleBar; }

// The right ends of the text rows inside the people region, top to bottom.
std::vector<int> rosterRows(const Image& image)
{
    std::vector<int> rows;
    bool inRow = false;
    for (int y = 268; y < 338; ++y) {
        int right = -1;
        for (int x = 16; x < 452; ++x)
            if (image.dark(x, y))
                right = x;
        if (right >= 0 && !inRow)
            rows.push_back(right);
        else if (right >= 0)
            rows.back() = std::max(rows.back(), right);
        inRow = right >= 0;
    }
    return rows;
}

// The real program on a private X server, with a dummy sound device.
class Program {
public:
    Program(const XDisplay& x, const test::TempHome& home, const std::vector<std::string>& args,
            const std::vector<std::string>& environment = {})
        : process("/usr/bin/env", arguments(x, home, args, environment))
    {
    }
    static std::vector<std::string> arguments(const XDisplay& x, const test::TempHome& home,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& environment)
    {
        // Mesa's software renderer draws in the program's own thread: with its
        // pool of rasterizer threads every frame waits until each of them has
        // been scheduled, which on a loaded machine makes a frame take seconds.
        std::vector<std::string> all{"DISPLAY=" + x.name(), "XDG_DATA_HOME=" + home.root.string(),
                                     "SDL_VIDEO_DRIVER=x11", "SDL_AUDIO_DRIVER=dummy", "LP_NUM_THREADS=0"};
        all.insert(all.end(), environment.begin(), environment.end());
        all.push_back(TALVONESKU_PATH);
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    test::RoomServerProcess process;
};

// Why a window did not show: the search's complaint, and the program's end if it ended.
std::string why(const XDisplay& x, Program& program)
{
    std::string text = x.lastError().empty() ? "no window with that title yet" : x.lastError();
    if (const auto status = program.process.ended())
        text += "; the program exited with status " + std::to_string(*status) + ": " + program.process.errors();
    return text;
}

template <typename Predicate> std::string waitForFile(const std::filesystem::path& path, Predicate predicate)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text = test::readFile(path);
    while (!predicate(text) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = test::readFile(path);
    }
    return text;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string storedCode(const test::TempHome& home)
{
    return nlohmann::json::parse(test::readFile(home.file("settings.json"))).at("code").get<std::string>();
}

struct ScaleCase {
    const char* scale; // the content scale the X server reports
    int width, height;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << "scale '" << c.scale << "'"; }

// One test per case: each starts an X server and the program, which on a
// loaded machine is most of the time a test has.
class WindowAtScale : public ::testing::TestWithParam<ScaleCase> { };

TEST_P(WindowAtScale, OpensAtItsSizeWithTheBackgroundAndClosesInOrder)
{
    const ScaleCase& c = GetParam();
    XDisplay x("1600x1280x24");
    test::TempHome home;
    Program program(x, home, {}, {std::string("SDL_VIDEO_X11_SCALING_FACTOR=") + c.scale});
    const auto window = x.waitForWindow("Talvo Nesku");
    ASSERT_TRUE(window) << "the window is shown: " << why(x, program);
    // The window may be mapped before it takes its scaled size.
    const Image image
        = x.waitForImage(*window, [&c](auto& i) { return shown(i) && i.width == c.width && i.height == c.height; });
    x.keep(*window, std::string("start-") + (*c.scale ? c.scale : "1"));
    ASSERT_EQ(image.width, c.width) << x.why(image);
    ASSERT_EQ(image.height, c.height) << x.why(image);
    const float s = static_cast<float>(c.width) / 470;
    EXPECT_EQ(image.at(4, 4), kBackground);
    EXPECT_EQ(image.at(c.width - 3, c.height - 3), kBackground);
    EXPECT_EQ(image.at(static_cast<int>(300 * s), static_cast<int>(330 * s)), kChildBackground) << "the people region";

    std::filesystem::remove(home.file("settings.json"));
    x.requestClose(*window);
    EXPECT_EQ(program.process.wait(), 0);
    EXPECT_TRUE(has(test::readFile(home.file("settings.json")), "\"volume\": 0.800000011920929"))
        << "the settings are written once more at the end";
}

INSTANTIATE_TEST_SUITE_P(Window, WindowAtScale, ::testing::Values(ScaleCase{"", 470, 800}, ScaleCase{"1.5", 705, 1200}),
                         [](const auto& param) { return *param.param.scale ? "Scaled" : "Unscaled"; });

TEST(Window, NameHostSpaceSettingsAndCloseAsAPersonWould)
{
    XDisplay x;
    test::TempHome home;
    test::RoomServerProcess server(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();
    Program program(x, home, {"--server", url});
    const auto window = x.waitForWindow("Talvo Nesku");
    ASSERT_TRUE(window) << why(x, program);
    x.focus(*window);
    const Image first = x.waitForImage(*window, shown);
    ASSERT_TRUE(shown(first)) << x.why(first);
    const auto settingsFile = home.file("settings.json");

    ASSERT_TRUE(startEditing(x, *window, kNameField));
    // Single keys, not a ctrl+a chord: on a loaded machine the chord now and
    // then selected nothing and "Ada" was added to the old name.
    x.key("End");
    x.key("BackSpace", 10);
    x.type("Ada");
    EXPECT_TRUE(has(waitForFile(settingsFile, [](auto& t) { return has(t, "\"name\": \"Ada\""); }), "\"Ada\""))
        << "each edit of the name is saved";
    x.click(*window, kEmptyPanel.x, kEmptyPanel.y); // leaves the field
    x.click(*window, kHost.x, kHost.y);
    ASSERT_TRUE(server.lineStartingWith("create ")) << "Host creates the room";

    Client guest;
    guest.connect(url, "Bo", storedCode(home), false, "");
    const ClientStatus g = test::waitFor(
        guest, [](auto& s) { return s.roster.size() == 2; }, std::chrono::seconds(60));
    ASSERT_EQ(g.roster.size(), 2u) << g.status;
    EXPECT_EQ(g.roster[0].name, "Ada");
    EXPECT_EQ(g.roster[0].id, g.hostId);

    ASSERT_TRUE(talkLabelLong(x.waitForImage(*window, [](auto& i) { return rosterRows(i).size() == 2; })));
    x.keep(*window, "hosting");
    x.keyDown("space");
    EXPECT_FALSE(talkLabelLong(x.waitForImage(*window, [](auto& i) { return !talkLabelLong(i); })))
        << "holding Space talks: the button reads \"Talking\"";
    x.keep(*window, "space-held");
    x.keyUp("space");
    EXPECT_TRUE(talkLabelLong(x.waitForImage(*window, talkLabelLong))) << "releasing Space stops";

    // Space typed into the chat field is text, not talk. Nothing is to change,
    // so a few frames' worth of screenshots is all there is to wait for.
    ASSERT_TRUE(startEditing(x, *window, kMessageField));
    x.keyDown("space");
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(talkLabelLong(x.shot(*window))) << "no talking while the chat field is edited";
    x.keyUp("space");
    x.click(*window, kEmptyPanel.x, kEmptyPanel.y);

    x.click(*window, kSettings.x, kSettings.y);
    ASSERT_TRUE(dialogOpen(x.waitForImage(*window, dialogOpen))) << "Settings opens its dialog";
    x.click(*window, kNoiseCheckbox.x, kNoiseCheckbox.y);
    EXPECT_TRUE(has(waitForFile(settingsFile, [](auto& t) { return has(t, "\"noise\": false"); }), "false"))
        << "the switch is saved at once";
    x.keep(*window, "settings");
    x.click(*window, kDone.x, kDone.y);
    EXPECT_FALSE(dialogOpen(x.waitForImage(*window, [](auto& i) { return !dialogOpen(i); })));

    std::filesystem::remove(settingsFile);
    x.requestClose(*window);
    EXPECT_EQ(program.process.wait(), 0);
    const std::string last = test::readFile(settingsFile);
    EXPECT_TRUE(has(last, "\"name\": \"Ada\"")) << last;
    EXPECT_TRUE(has(last, "\"noise\": false")) << last;
    EXPECT_TRUE(has(last, "\"server\": \"" + url + "\"")) << "the command line's server reaches the file";
    EXPECT_TRUE(server.lineStartingWith("closed ")) << "the window disconnected";
    guest.disconnect();
}

TEST(Window, SpaceTalkReachesTheRoom)
{
    XDisplay x;
    test::TempHome home;
    test::RoomServerProcess server(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();
    Program program(x, home, {"--server", url, "--name", "Ada"});
    const auto window = x.waitForWindow("Talvo Nesku");
    ASSERT_TRUE(window) << why(x, program);
    x.focus(*window);
    const Image first = x.waitForImage(*window, shown);
    ASSERT_TRUE(shown(first)) << x.why(first);
    x.click(*window, kHost.x, kHost.y);
    ASSERT_TRUE(server.lineStartingWith("create "));

    Client guest;
    guest.connect(url, "Bo", storedCode(home), false, "");
    ASSERT_EQ(test::waitFor(
                  guest, [](auto& s) { return s.roster.size() == 2; }, std::chrono::seconds(60))
                  .roster.size(),
              2u);
    x.keyDown("space");
    EXPECT_TRUE(
        test::waitFor(guest, [](auto& s) { return s.roster.size() == 2 && s.roster[0].talking; }).roster.at(0).talking)
        << "the room hears \"talk\" with \"active\" true";
    x.keep(*window, "talking-marker");
    x.keyUp("space");
    EXPECT_FALSE(
        test::waitFor(guest, [](auto& s) { return s.roster.size() == 2 && !s.roster[0].talking; }).roster.at(0).talking)
        << "and then \"active\" false";
    guest.disconnect();
    x.requestClose(*window);
    EXPECT_EQ(program.process.wait(), 0);
}

TEST(Window, SecondWindowJoinsByCodeAndBothShowBoth)
{
    // Both servers start here and come up side by side.
    XDisplay xa;
    XDisplay xb;
    test::TempHome homeA;
    test::TempHome homeB;
    test::RoomServerProcess server(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();
    Program a(xa, homeA, {"--server", url, "--name", "Ana"});
    Program b(xb, homeB, {"--server", url, "--name", "Bo"});
    const auto wa = xa.waitForWindow("Talvo Nesku");
    ASSERT_TRUE(wa) << "the first window: " << why(xa, a);
    const auto wb = xb.waitForWindow("Talvo Nesku");
    ASSERT_TRUE(wb) << "the second window: " << why(xb, b);
    xa.focus(*wa);
    xb.focus(*wb);
    const Image firstA = xa.waitForImage(*wa, shown);
    ASSERT_TRUE(shown(firstA)) << xa.why(firstA);
    const Image firstB = xb.waitForImage(*wb, shown);
    ASSERT_TRUE(shown(firstB)) << xb.why(firstB);

    xa.click(*wa, kHost.x, kHost.y);
    ASSERT_TRUE(server.lineStartingWith("create "));
    ASSERT_TRUE(startEditing(xb, *wb, kJoinField));
    xb.type(storedCode(homeA));
    xb.click(*wb, kJoin.x, kJoin.y);
    ASSERT_TRUE(server.lineStartingWith("join ")) << "the second window joins by the code typed";

    // Two rows in each window, the host's first and longer by its " (host)".
    for (const auto& [x, window, name] : {std::tuple{&xa, *wa, "host"}, std::tuple{&xb, *wb, "guest"}}) {
        SCOPED_TRACE(name);
        const Image image = x->waitForImage(window, [](auto& i) { return rosterRows(i).size() == 2; });
        x->keep(window, std::string("roster-") + name);
        const std::vector<int> rows = rosterRows(image);
        ASSERT_EQ(rows.size(), 2u) << x->why(image);
        EXPECT_GT(rows[0], rows[1] + 30) << "\"Ana (host)\" above \"Bo\"";
    }

    // Both close at once: on a loaded machine a program's way out takes as long as its start.
    xb.requestClose(*wb);
    xa.requestClose(*wa);
    EXPECT_EQ(b.process.wait(), 0);
    EXPECT_EQ(a.process.wait(), 0);
}

TEST(Window, NoWindowOrNoRendererExitsWithOne)
{
    const struct {
        const char* what;
        const char* environment;
        bool logged;
    } cases[] = {
        {"window", "SDL_VIDEO_X11_WINDOW_VISUALID=0x7fffffff", true}, // no such visual: the window is refused
        {"renderer", "SDL_RENDER_DRIVER=no-such-renderer", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XDisplay x;
        test::TempHome home;
        Program program(x, home, {}, {c.environment});
        EXPECT_EQ(program.process.wait(), 1);
        EXPECT_EQ(!program.process.errors().empty(), c.logged);
    }
}

} // namespace
} // namespace tn
