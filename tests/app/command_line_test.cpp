#include "command_line.h"
#include "headless.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <random>

namespace tn {
namespace {

TEST(CommandLine, Table)
{
    const std::string longCode(40, '7');
    const struct {
        std::vector<const char*> args;
        Options options;
        std::string server, code, name;
    } cases[] = {
        {{}, {}, defaultServerUrl, "", "Player"},
        {{"--headless"}, {true, false, false, 30}, defaultServerUrl, "", "Player"},
        {{"--headless", "--host", "--code", "12345-67890"}, {true, true, false, 30}, defaultServerUrl, "12345-67890",
         "Player"},
        {{"--open-mic", "--seconds", "5"}, {false, false, true, 5}, defaultServerUrl, "", "Player"},
        {{"--seconds", "  -7x"}, {false, false, false, -7}, defaultServerUrl, "", "Player"},
        {{"--seconds", "+12"}, {false, false, false, 12}, defaultServerUrl, "", "Player"},
        {{"--seconds", "soon"}, {false, false, false, 0}, defaultServerUrl, "", "Player"},
        {{"--seconds", "99999999999"}, {false, false, false, 2147483647}, defaultServerUrl, "", "Player"},
        {{"--seconds=5"}, {}, defaultServerUrl, "", "Player"},
        {{"--server"}, {}, defaultServerUrl, "", "Player"},
        {{"--server", "--headless"}, {}, "--headless", "", "Player"},
        {{"--name", "a", "--name", "b"}, {}, defaultServerUrl, "", "b"},
        {{"--name", "0123456789012345678901234567890123456789"}, {}, defaultServerUrl, "",
         "01234567890123456789012345678901"},
        {{"--code", longCode.c_str()}, {}, defaultServerUrl, std::string(31, '7'), "Player"},
        {{"--name", "xААААААААААБББББББББВ"}, {}, defaultServerUrl, "", "xААААААААААБББББ"},
        {{"--code", "1234567890123456789012345678901€"}, {}, defaultServerUrl, "1234567890123456789012345678901",
         "Player"},
        {{"stray", "--HEADLESS", "--server", "ws://127.0.0.1:1"}, {}, "ws://127.0.0.1:1", "", "Player"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"talvonesku"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(argv.begin(), argv.end())));
        Settings settings;
        const Options options = readCommandLine(static_cast<int>(argv.size()), argv.data(), settings);
        EXPECT_EQ(options.optHeadless, c.options.optHeadless);
        EXPECT_EQ(options.optHost, c.options.optHost);
        EXPECT_EQ(options.optOpenMic, c.options.optOpenMic);
        EXPECT_EQ(options.optSeconds, c.options.optSeconds);
        EXPECT_EQ(std::string(settings.server), c.server);
        EXPECT_EQ(std::string(settings.joinCode), c.code);
        EXPECT_EQ(std::string(settings.name), c.name);
    }
}

// The engine's list: appended at the end, the oldest 25 dropped past 150.
void addLine(std::vector<std::string>& lines, std::string line)
{
    lines.push_back(std::move(line));
    if (lines.size() > 150)
        lines.erase(lines.begin(), lines.begin() + 25);
}

TEST(LineTracker, WritesEachSeenLineOnceAcrossTrims)
{
    std::mt19937 random(7);
    for (const bool repeatedTexts : {false, true}) {
        SCOPED_TRACE(repeatedTexts);
        std::vector<std::string> engineLines;
        std::vector<std::string> all;
        std::vector<std::string> written;
        LineTracker tracker;
        size_t produced = 0;
        for (int poll = 0; poll < 400; ++poll) {
            const int burst = static_cast<int>(random() % 40);
            for (int i = 0; i < burst; ++i) {
                std::string line = repeatedTexts ? "Ana: hi " + std::to_string(produced % 3)
                                                 : "line " + std::to_string(produced);
                ++produced;
                all.push_back(line);
                addLine(engineLines, line);
            }
            for (size_t i = tracker.firstUnwritten(engineLines); i < engineLines.size(); ++i)
                written.push_back(engineLines[i]);
        }
        if (!repeatedTexts) {
            // Every written line appears once and in order; with bursts below 25
            // lines per poll nothing is lost between polls.
            for (size_t i = 1; i < written.size(); ++i)
                ASSERT_LT(std::stoul(written[i - 1].substr(5)), std::stoul(written[i].substr(5)));
        }
        EXPECT_EQ(written.size(), all.size());
    }
}

} // namespace
} // namespace tn
