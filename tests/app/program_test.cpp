#include "room_server_process.h"
#include "temp_home.h"
#include "tn/client.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tn {
namespace {

using namespace std::chrono_literals;

struct ProgramRun {
    int status = -1;
    std::string out; // the program's lines
    std::string err; // SDL's and the engine's log
};

// Runs the real program with SDL's dummy drivers and the test's own home.
ProgramRun runProgram(const test::TempHome& home, const std::vector<std::string>& args,
                      const std::string& videoDriver = "dummy")
{
    std::vector<std::string> argv{TALVONESKU_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::RunResult result = test::runProgram(
        argv, {"XDG_DATA_HOME=" + home.root.string(), "SDL_VIDEO_DRIVER=" + videoDriver, "SDL_AUDIO_DRIVER=dummy"});
    return {result.status, result.out, result.err};
}

// The program as a child whose output is read line by line while it runs (the
// room server's helper serves any child); env starts it with SDL's dummy
// drivers and the test's home, so signals reach the program itself.
using ChildProcess = test::RoomServerProcess;

std::vector<std::string> programArguments(const test::TempHome& home, std::vector<std::string> args)
{
    std::vector<std::string> all{"XDG_DATA_HOME=" + home.root.string(), "SDL_VIDEO_DRIVER=dummy",
                                 "SDL_AUDIO_DRIVER=dummy", TALVONESKU_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string lastLine(const std::string& out)
{
    if (out.empty() || out.back() != '\n')
        return "(no final newline) " + out;
    const size_t start = out.rfind('\n', out.size() - 2);
    return out.substr(start == std::string::npos ? 0 : start + 1,
                      out.size() - 1 - (start == std::string::npos ? 0 : start + 1));
}

TEST(Program, HeadlessRunEndsWithCountersAndLeavesAPrivateSettingsFile)
{
    test::TempHome home;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--headless", "--seconds", "1"},
                                               {"--headless", "--seconds", "0"},
                                               {"--headless", "--seconds", "-3", "--host"}}) {
        SCOPED_TRACE(args.back());
        const ProgramRun run = runProgram(home, args);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(lastLine(run.out), "Voice packets sent=0 received=0");
    }
    const auto path = home.file("settings.json");
    const std::string settings = test::readFile(path);
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(settings.substr(0, 16), "{\n  \"agc\": true,");
    EXPECT_NE(settings.back(), '\n');
    EXPECT_NE(settings.find("\n  \"volume\": 0.800000011920929\n}"), std::string::npos);
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Program, CommandLineValuesNeverReachTheFileInHeadlessMode)
{
    test::TempHome home;
    const ProgramRun run
        = runProgram(home, {"--headless", "--seconds", "0", "--name", "Somebody", "--server", "ws://127.0.0.1:9"});
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string settings = test::readFile(home.file("settings.json"));
    EXPECT_EQ(settings.find("Somebody"), std::string::npos);
    EXPECT_NE(settings.find("\"name\": \"Player\""), std::string::npos);
}

TEST(Program, FailedSdlStartExitsWithOneBeforeTouchingSettings)
{
    test::TempHome home;
    const ProgramRun run = runProgram(home, {"--headless", "--seconds", "0"}, "no-such-driver");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_FALSE(run.out.empty() && run.err.empty()) << "SDL's error text is logged";
    EXPECT_FALSE(std::filesystem::exists(home.file("settings.json")));
}

TEST(Program, HeadlessHostWritesEveryChatLineOnceAcrossTrims)
{
    test::TempHome home;
    test::RoomServerProcess server(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();

    constexpr int kChats = 220;
    // More than the engine keeps (150) in all, fewer than it keeps on the way:
    // a host the machine holds up for a while then still finds each line.
    constexpr int kAhead = 50;
    ChildProcess host("/usr/bin/env",
                      programArguments(home,
                                       {"--headless", "--host", "--name", "Ana", "--code", "24680-13579", "--seconds",
                                        "600", "--server", url}));
    ASSERT_TRUE(server.lineStartingWith("create ")) << "the host creates the room first";
    Client guest;
    guest.connect(url, "Bo", "24680-13579", false, "");
    ASSERT_TRUE(test::waitFor(
                    guest, [](auto& s) { return s.inRoom; }, 60s)
                    .inRoom);
    // A few lines per poll of the host, so that every line is on screen at some poll.
    std::vector<std::string> lines;
    int shown = 0; // chat lines the host has written
    const auto showUpTo = [&](int count) {
        while (shown < count) {
            const auto line = host.line();
            if (!line)
                return false;
            lines.push_back(*line);
            shown += line->rfind("Bo: chat ", 0) == 0;
        }
        return true;
    };
    for (int i = 0; i < kChats; ++i) {
        ASSERT_TRUE(showUpTo(i - kAhead)) << "the host wrote " << shown << " chat lines of " << i;
        guest.sendChat("chat " + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_TRUE(showUpTo(kChats)) << "the host wrote " << shown << " chat lines of " << kChats;
    guest.disconnect();
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(), 0);
    for (const std::string& line : host.allLines())
        lines.push_back(line);

    std::vector<std::string> chatLines;
    for (const std::string& line : lines)
        if (line.rfind("Bo: chat ", 0) == 0)
            chatLines.push_back(line);
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    ASSERT_EQ(chatLines.size(), static_cast<size_t>(kChats)) << out;
    for (int i = 0; i < kChats; ++i)
        EXPECT_EQ(chatLines[static_cast<size_t>(i)], "Bo: chat " + std::to_string(i));
    EXPECT_EQ(lines.back(), "Voice packets sent=0 received=0");
}

// SDL turns both signals into a quit event; the run must end on it at once, not
// when its time is up, and still end as a normal run does.
TEST(Program, InterruptOrTerminateEndsTheRunInOrder)
{
    test::TempHome home;
    test::RoomServerProcess server(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();

    const struct {
        int signal;
        const char* code;
    } cases[] = {{SIGINT, "11111-22222"}, {SIGTERM, "33333-44444"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        ChildProcess program("/usr/bin/env",
                             programArguments(home,
                                              {"--headless", "--host", "--name", "Ana", "--code", c.code, "--seconds",
                                               "600", "--server", url}));
        // Admitted means SDL is up, its signal handlers with it.
        ASSERT_TRUE(server.lineStartingWith("create ")) << "the program hosts its room";
        program.signal(c.signal);
        // A bound far above any prompt reaction and far below the 600 s run.
        EXPECT_EQ(program.wait(), 0) << "ends by itself, with status 0";
        const std::vector<std::string> out = program.allLines();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), "Voice packets sent=0 received=0");
        EXPECT_TRUE(server.lineStartingWith("closed ")) << "the program disconnected";
    }
}

// A 32-byte cut of this name falls inside "Б"; cut there it is not UTF-8 and
// no membership request could be sent.
TEST(Program, NameCutInsideACharacterIsAdmitted)
{
    test::TempHome home;
    test::RoomServerProcess server(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();

    const std::string name = "xААААААААААБББББББББВ";
    ASSERT_EQ(name.size(), 41u);
    ChildProcess program("/usr/bin/env",
                         programArguments(home,
                                          {"--headless", "--host", "--name", name, "--code", "55555-66666", "--seconds",
                                           "600", "--server", url}));
    ASSERT_TRUE(server.lineStartingWith("create ")) << "the host is admitted";

    Client guest;
    guest.connect(url, "Bo", "55555-66666", false, "");
    const ClientStatus g = test::waitFor(guest, [](auto& s) { return s.roster.size() == 2; });
    ASSERT_EQ(g.roster.size(), 2u) << g.status;
    EXPECT_EQ(g.roster[0].name, "xААААААААААБББББ");
    guest.disconnect();

    program.signal(SIGINT);
    EXPECT_EQ(program.wait(), 0);
    for (const std::string& line : program.allLines())
        EXPECT_EQ(line.rfind("Network: ", 0), std::string::npos) << line;
}

// Peers choose their names and chat texts; on the host's terminal they must
// show as text, not act as escape sequences or forge a line of their own.
TEST(Program, PeerTextReachesTheTerminalAsVisibleText)
{
    test::TempHome home;
    test::RoomServerProcess server(ROOM_SERVER_PATH, {"--address", "127.0.0.1"});
    const std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();

    ChildProcess program("/usr/bin/env",
                         programArguments(home,
                                          {"--headless", "--host", "--name", "Ana", "--code", "77777-88888",
                                           "--seconds", "600", "--server", url}));
    ASSERT_TRUE(server.lineStartingWith("create "));

    Client guest;
    guest.connect(url, "\x1b[2JEve", "77777-88888", false, "");
    ASSERT_TRUE(test::waitFor(guest, [](auto& s) { return s.inRoom; }).inRoom);
    guest.sendChat("\x1b[31mred\x1b[0m\rServer: forged");
    const auto line = program.lineStartingWith("\\x1b[2JEve: ");
    ASSERT_TRUE(line) << "the chat line, shown escaped";
    EXPECT_EQ(*line, "\\x1b[2JEve: \\x1b[31mred\\x1b[0m\\x0dServer: forged");
    guest.disconnect();

    program.signal(SIGINT);
    EXPECT_EQ(program.wait(), 0);
    for (const std::string& out : program.allLines()) {
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    }
}

} // namespace
} // namespace tn
