/*
 * Tests three pieces of the program's terminal side. A table of argument lists checks the Options
 * that readCommandLine returns and the server, code and name it writes into Settings. Two tests
 * feed a copy of the engine's trimming line list to LineTracker and require every line shown at a
 * poll to be written once, in order. terminalText and writeLine must show control and malformed
 * bytes as \xNN escapes while passing valid UTF-8 through.
 */
#include "command_line.h"
#include "headless.h"
#include "settings.h"
#include "tn/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace tn {
namespace {

TEST(CommandLine, Table)
{
    // A code of 40 digits; the table expects only the first 31 to be kept.
    const std::string longCode(40, '7');
    // Each row gives the arguments after the program name, the expected Options (headless, host,
    // open mic, seconds), and the expected server, code and name. "--seconds" skips leading
    // blanks, takes a sign and stops at junk, gives 0 for no digits and clamps 99999999999 to
    // 2147483647. "--seconds=5" and unknown or upper-case flags are ignored. A flag needing a
    // value takes the next argument even if it is a flag, and none if it is last. Names keep 32
    // bytes and codes 31, cut back to a whole UTF-8 character.
    const struct {
        std::vector<const char*> args;
        Options options;
        std::string server, code, name;
    } cases[] = {
        {{}, {}, kDefaultServerUrl, "", "Player"},
        {{"--headless"}, {true, false, false, 30}, kDefaultServerUrl, "", "Player"},
        {{"--headless", "--host", "--code", "12345-67890"},
         {true, true, false, 30},
         kDefaultServerUrl,
         "12345-67890",
         "Player"},
        {{"--open-mic", "--seconds", "5"}, {false, false, true, 5}, kDefaultServerUrl, "", "Player"},
        {{"--seconds", "  -7x"}, {false, false, false, -7}, kDefaultServerUrl, "", "Player"},
        {{"--seconds", "+12"}, {false, false, false, 12}, kDefaultServerUrl, "", "Player"},
        {{"--seconds", "soon"}, {false, false, false, 0}, kDefaultServerUrl, "", "Player"},
        {{"--seconds", "99999999999"}, {false, false, false, 2147483647}, kDefaultServerUrl, "", "Player"},
        {{"--seconds=5"}, {}, kDefaultServerUrl, "", "Player"},
        {{"--server"}, {}, kDefaultServerUrl, "", "Player"},
        {{"--server", "--headless"}, {}, "--headless", "", "Player"},
        {{"--name", "a", "--name", "b"}, {}, kDefaultServerUrl, "", "b"},
        {{"--name", "0123456789012345678901234567890123456789"},
         {},
         kDefaultServerUrl,
         "",
         "01234567890123456789012345678901"},
        {{"--code", longCode.c_str()}, {}, kDefaultServerUrl, std::string(31, '7'), "Player"},
        {{"--name", "xААААААААААБББББББББВ"}, {}, kDefaultServerUrl, "", "xААААААААААБББББ"},
        {{"--code", "1234567890123456789012345678901€"},
         {},
         kDefaultServerUrl,
         "1234567890123456789012345678901",
         "Player"},
        {{"stray", "--HEADLESS", "--server", "ws://127.0.0.1:1"}, {}, "ws://127.0.0.1:1", "", "Player"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"talvonesku"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The trace names the argument list, so a failing row can be found.
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(argv.begin(), argv.end())));
        // A fresh Settings for each row, so no value carries over from the previous case.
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

// The engine's list: appended at the end, counted, the oldest 25 dropped past 150.
void addLine(ClientStatus& engine, std::string line)
{
    engine.lines.push_back(std::move(line));
    ++engine.linesAdded;
    // Example: the 151st line makes 151 entries, and erasing 25 leaves 126.
    if (engine.lines.size() > 150)
        engine.lines.erase(engine.lines.begin(), engine.lines.begin() + 25);
}

// Every line a poll shows is written once, in order; a line added and trimmed
// between two polls is never seen, so never written.
TEST(LineTracker, WritesEachShownLineOnceInOrder)
{
    const auto identical = [](size_t) { return std::string("Ana: hi"); };
    const auto distinct = [](size_t i) { return "line " + std::to_string(i); };
    // Repeats with the trim's period: the same texts reappear 25 places apart.
    const auto periodic = [](size_t i) { return "tick " + std::to_string(i % 25); };
    // Each case lists how many lines are added before each poll; identical and periodic texts make
    // sure the position cannot be found by matching text alone.
    const struct {
        const char* what;
        std::vector<int> addedBeforeEachPoll;
        std::function<std::string(size_t)> text;
    } cases[] = {
        {"130 identical, then 30 more", {130, 30}, identical},
        {"identical across several trims", {150, 60, 80, 10, 100}, identical},
        {"identical, one at a time past the limit", std::vector<int>(200, 1), identical},
        {"distinct across trims", {140, 20, 40, 7, 7, 7, 90}, distinct},
        {"a poll misses several trims", {100, 400, 5, 160}, distinct},
        {"identical, a poll misses several trims", {100, 400, 5, 160}, identical},
        {"trim-period repeats", {150, 25, 50, 1, 24, 75}, periodic},
        {"no lines, then some", {0, 0, 3, 0}, distinct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientStatus engine;
        std::vector<std::string> all; // every line ever added, in order
        std::vector<bool> shown;      // at some poll
        std::vector<std::string> written;
        LineTracker tracker;
        for (const int added : c.addedBeforeEachPoll) {
            for (int i = 0; i < added; ++i) {
                all.push_back(c.text(all.size()));
                addLine(engine, all.back());
            }
            // shown marks the lines still in the list at this poll: the last engine.lines.size()
            // of all lines added so far.
            shown.resize(all.size(), false);
            std::fill(shown.end() - static_cast<std::ptrdiff_t>(engine.lines.size()), shown.end(), true);
            // Polled on a copy of the status, taken after this round of adds.
            const ClientStatus status = engine;
            // firstUnwritten gives the index in status.lines of the first line not yet written,
            // and everything from there on is written.
            for (size_t i = tracker.firstUnwritten(status); i < status.lines.size(); ++i)
                written.push_back(status.lines[i]);
        }
        std::vector<std::string> expected;
        for (size_t i = 0; i < all.size(); ++i)
            if (shown[i])
                expected.push_back(all[i]);
        // Sizes are compared first, giving a short message when the lists differ.
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_EQ(written, expected);
    }
}

TEST(LineTracker, WritesEachSeenLineOnceAcrossTrims)
{
    // A fixed seed makes the bursts the same on every run.
    std::mt19937 random(7);
    for (const bool repeatedTexts : {false, true}) {
        SCOPED_TRACE(repeatedTexts);
        ClientStatus engine;
        std::vector<std::string> all;
        std::vector<std::string> written;
        LineTracker tracker;
        size_t produced = 0;
        for (int poll = 0; poll < 400; ++poll) {
            const int burst = static_cast<int>(random() % 40);
            for (int i = 0; i < burst; ++i) {
                std::string line
                    = repeatedTexts ? "Ana: hi " + std::to_string(produced % 3) : "line " + std::to_string(produced);
                ++produced;
                all.push_back(line);
                addLine(engine, line);
            }
            for (size_t i = tracker.firstUnwritten(engine); i < engine.lines.size(); ++i)
                written.push_back(engine.lines[i]);
        }
        // Bursts stay far below the 126 lines a trim keeps: nothing is lost between polls.
        EXPECT_EQ(written, all);
    }
}

// The cases cover escapes for C0 controls, DEL, C1 controls written both in UTF-8 and as raw
// bytes, stray high bytes, and cut, overlong and surrogate sequences, while valid UTF-8, including
// U+00A0, passes unchanged.
TEST(TerminalText, ControlBytesAreShownNotObeyed)
{
    const struct {
        const char* what;
        std::string line, shown;
    } cases[] = {
        {"plain", "Ana: hello", "Ana: hello"},
        {"UTF-8 stays", "Zoë: привет € 😀", "Zoë: привет € 😀"},
        {"colour codes and a forged line", "Bo: \x1b[31mred\x1b[0m\rServer: forged",
         "Bo: \\x1b[31mred\\x1b[0m\\x0dServer: forged"},
        {"name that clears the screen", "\x1b[2J: hi", "\\x1b[2J: hi"},
        {"newline, tab, bell, DEL", "a\nb\tc\ad\x7f", "a\\x0ab\\x09c\\x07d\\x7f"},
        {"zero byte does not end the line", std::string("be\0fore", 7), "be\\x00fore"},
        {"C1 control (CSI) in UTF-8",
         "x\xc2\x9b"
         "2Jy",
         "x\\xc2\\x9b2Jy"},
        {"first printable after C1", "\xc2\xa0nbsp", "\xc2\xa0nbsp"},
        {"bare 8-bit CSI",
         "x\x9b"
         "2J",
         "x\\x9b2J"},
        {"Latin-1 byte", "caf\xe9!", "caf\\xe9!"},
        {"character cut at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
        {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(terminalText(c.line), c.shown);
    }

    // Written by length, each line on one line of its own.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The zero byte would end the line if it were written as a C string; the expected output shows
    // it escaped and the rest kept.
    writeLine(file, std::string("a\0b\rc", 5));
    writeLine(file, "next");
    std::rewind(file);
    // A zeroed buffer; only the got bytes actually read are compared.
    char buffer[64] = {};
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    EXPECT_EQ(std::string(buffer, got), "a\\x00b\\x0dc\nnext\n");
}

} // namespace
} // namespace tn
