/*
 * Checks the engine's connection log and its on-screen message list against a temporary home
 * folder. The helper reads `connection.log`, takes its last line and strips the leading
 * milliseconds number and the space after it. The tests cover four things: code and host-key
 * redaction, newline cleaning and the 512-byte cut; restarting the file past 131072 bytes; writing
 * nothing when the data folder cannot be used; and trimming the message list.
 */
#include "engine.h"
#include "temp_home.h"

#include <gtest/gtest.h>

namespace tn {
namespace {

class LogTest : public ::testing::Test {
protected:
    std::string lastLogText()
    {
        const std::string log = test::readFile(home.file("connection.log"));
        EXPECT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n');
        // Searching from `size - 2` steps over the final newline: for "12 a\n34 b\n" it finds the
        // newline at index 4, so the last line starts at index 5. With a single line, `rfind`
        // gives npos and the start becomes 0.
        const size_t start = log.rfind('\n', log.size() - 2) + 1; // npos + 1 == 0
        const std::string line = log.substr(start, log.size() - 1 - start);
        const size_t space = line.find(' ');
        EXPECT_NE(space, std::string::npos);
        // The first non-digit must be that first space, so the line cannot start with a space or
        // any other character.
        EXPECT_EQ(line.find_first_not_of("0123456789"), space) << "line starts with the milliseconds";
        return line.substr(space + 1);
    }

    test::TempHome home;
    Engine engine;
};

TEST_F(LogTest, RedactsCodeThenKeyAndCleansTheText)
{
    const std::string code = "12345-67890";
    const std::string key(64, 'a');
    const struct {
        std::string code, key, text, written;
    } cases[] = {
        {code, key, "no secrets", "no secrets"},
        {code, key, "join 12345-67890 and 12345-67890", "join [redacted] and [redacted]"},
        {code, key, "key " + key + "!", "key [redacted]!"},
        {code, "", "12345-67890 " + key, "[redacted] " + key},
        {"", "", "12345-67890", "12345-67890"},
        // Markers inserted by a pass are not searched again by it.
        {"e", "", "see", "s[redacted][redacted]"},
        // The key pass sees the code pass's markers.
        {"x", "red", "x", "[[redacted]acted]"},
        {code, key, "line one\r\nline two\n", "line one\r line two "},
        {code, key, std::string(600, 'b'), std::string(512, 'b')},
        {code, key, std::string(507, 'b') + code, std::string(507, 'b') + "[reda"},
        // A cut inside a character keeps the whole characters before it.
        {code, key, std::string(511, 'b') + "é", std::string(511, 'b')},
        {code, key, std::string(510, 'b') + "😀", std::string(510, 'b')},
        {code, key, std::string(509, 'b') + "€", std::string(509, 'b') + "€"},
    };
    // Every case shares one engine and one log file, so each check reads only the line its own
    // call appended.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        engine.code = c.code;
        engine.hostKey = c.key;
        engine.logConnection(c.text);
        EXPECT_EQ(lastLogText(), c.written);
    }
}

TEST_F(LogTest, FileStartsOverOnlyWhenLargerThanTheLimit)
{
    const std::filesystem::path path = home.file("connection.log");
    // At exactly 131072 bytes the old text is kept and "next" is appended; one byte more makes the
    // file start over with just the new line.
    for (const size_t size : {size_t{131072}, size_t{131073}}) {
        SCOPED_TRACE(size);
        test::writeFile(path, std::string(size - 1, 'o') + "\n");
        engine.logConnection("next");
        const std::string log = test::readFile(path);
        if (size == 131072) {
            EXPECT_EQ(log.substr(0, size), std::string(size - 1, 'o') + "\n");
            EXPECT_GT(log.size(), size);
        } else {
            EXPECT_LT(log.size(), 40u);
        }
        EXPECT_EQ(lastLogText(), "next");
    }
}

TEST_F(LogTest, WithoutPreferencesFolderNothingIsWrittenAndNothingFails)
{
    // The log's folder is derived from this variable, and a folder under /proc cannot be created.
    test::TempHome::set("XDG_DATA_HOME", "/proc/no-such-folder");
    engine.logConnection("lost");
    EXPECT_FALSE(std::filesystem::exists(home.file("connection.log")));
}

TEST_F(LogTest, MessageListKeepsAtMost150Lines)
{
    for (int i = 1; i <= 150; ++i)
        engine.addLine(std::to_string(i));
    EXPECT_EQ(engine.publicState.lines.size(), 150u);
    engine.addLine("151");
    // The 151st line drops the oldest 25, leaving 126, so the front is "26"; 25 more lines reach
    // 151 again and move the front to "51".
    ASSERT_EQ(engine.publicState.lines.size(), 126u);
    EXPECT_EQ(engine.publicState.lines.front(), "26");
    EXPECT_EQ(engine.publicState.lines.back(), "151");
    for (int i = 152; i <= 176; ++i)
        engine.addLine(std::to_string(i));
    EXPECT_EQ(engine.publicState.lines.size(), 126u);
    EXPECT_EQ(engine.publicState.lines.front(), "51");
    EXPECT_EQ(engine.publicState.linesAdded, 176u) << "trimmed lines still count";
}

} // namespace
} // namespace tn
