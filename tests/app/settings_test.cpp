/*
 * Tests the Settings record's load, repair and save cycle against a settings.json in a private
 * temporary home, along with the room code and host key generators and copyToBuffer. Each
 * SettingsTest owns a TempHome and the fixed path of its settings file. startUp repeats the
 * program's start order: default path, load, repair, save. Load cases compare each field with the
 * table. Save cases read back the exact text, check the file mode is 0600 and check that nothing
 * but the settings file is left in the folder.
 */
#include "settings.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <limits>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tn {
namespace {

// A 64-character host key that repair keeps. The repair table keeps 64 'z' as well, so length is
// what the table shows repair checking.
const std::string validKey = std::string(32, 'a') + std::string(32, '0');

// Wraps members in braces, so fileWith("") gives "{}", an empty object.
std::string fileWith(const std::string& members) { return "{" + members + "}"; }

class SettingsTest : public ::testing::Test {
protected:
    // Mirrors the program's start order. The final save is what writes the file. With no default
    // path, as in NoPreferencesFolderMeansNoFile, it must still return a usable record.
    Settings startUp()
    {
        Settings settings;
        // defaultSettingsPath is used rather than path, so the tests that read path afterwards
        // rely on the two naming the same file under the TempHome.
        settings.settingsPath = defaultSettingsPath();
        settings.load();
        settings.repair();
        settings.save();
        return settings;
    }

    test::TempHome home;
    // Declared after home because members initialise in declaration order; home.file needs home
    // already built.
    std::filesystem::path path = home.file("settings.json");
};

TEST_F(SettingsTest, LoadTable)
{
    const std::string longName(40, 'n');
    // Empty code or hostKey in a row means the fresh record's own value is expected. A member of
    // the wrong type stops the load at that point. In "number noise" the name, server and code
    // before it are kept, but echo false and volume 0.1 after it are not. The trailing-data,
    // comment and array rows leave every default.
    const struct {
        const char* what;
        std::string file;
        std::string name, server, code, hostKey;
        bool noise, echo, agc;
        float volume;
    } cases[] = {
        {"full file",
         R"({"agc":false,"code":"11111-22222","echo":false,"hostKey":")" + validKey
             + R"(","name":"Ana","noise":false,"server":"ws://x","volume":0.5})",
         "Ana", "ws://x", "11111-22222", validKey, false, false, false, 0.5f},
        {"long name is cut", fileWith(R"("name":")" + longName + "\""), std::string(32, 'n'), kDefaultServerUrl, "", "",
         true, true, true, 0.8f},
        {"empty name stays empty", fileWith(R"("name":"")"), "", kDefaultServerUrl, "", "", true, true, true, 0.8f},
        {"volume true", fileWith(R"("volume":true)"), "Player", kDefaultServerUrl, "", "", true, true, true, 1.0f},
        {"volume 5", fileWith(R"("volume":5)"), "Player", kDefaultServerUrl, "", "", true, true, true, 5.0f},
        {"name cut inside a character", fileWith(R"("name":")" + std::string(31, 'n') + "é\""), std::string(31, 'n'),
         kDefaultServerUrl, "", "", true, true, true, 0.8f},
        {"string volume ends the load there", fileWith(R"("name":"Bo","agc":false,"volume":"loud")"), "Bo",
         kDefaultServerUrl, "", "", true, true, false, 0.8f},
        {"number noise ends the load there",
         fileWith(R"("name":"Bo","server":"ws://y","code":"00000-00000","noise":1,"echo":false,"volume":0.1)"), "Bo",
         "ws://y", "00000-00000", "", true, true, true, 0.8f},
        {"not an object", "[1,2]", "Player", kDefaultServerUrl, "", "", true, true, true, 0.8f},
        {"trailing data", R"({"name":"Bo"} x)", "Player", kDefaultServerUrl, "", "", true, true, true, 0.8f},
        {"comment", R"({"name":"Bo" /* hi */})", "Player", kDefaultServerUrl, "", "", true, true, true, 0.8f},
        {"empty file", "", "Player", kDefaultServerUrl, "", "", true, true, true, 0.8f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeFile(path, c.file);
        Settings settings;
        // Taken before load, since load may overwrite them and rows without a code or key expect
        // these values back.
        const std::string freshCode = settings.code;
        const std::string freshKey = settings.hostKey;
        settings.settingsPath = path.string();
        settings.load();
        EXPECT_EQ(std::string(settings.name), c.name);
        EXPECT_EQ(std::string(settings.server), c.server);
        EXPECT_EQ(settings.code, c.code.empty() ? freshCode : c.code);
        EXPECT_EQ(settings.hostKey, c.hostKey.empty() ? freshKey : c.hostKey);
        EXPECT_EQ(settings.noise, c.noise);
        EXPECT_EQ(settings.echo, c.echo);
        EXPECT_EQ(settings.agc, c.agc);
        // Exact float comparison holds because the file's 0.5 and the default 0.8f compare equal
        // to the literals in the table.
        EXPECT_EQ(settings.volume, c.volume);
    }
}

TEST_F(SettingsTest, RepairTable)
{
    // Every result is 11 characters long. Going by the rows, letters or a wrong length renew the
    // code, but "12-45-67890" is kept, so a hyphen at index 5 with digits or hyphens elsewhere
    // passes.
    const struct {
        std::string code;
        bool renewed;
    } codes[] = {{"1234567890", true},   {"12345_67890", true},  {"00000-00000", false},
                 {"12-45-67890", false}, {"12345-678901", true}, {"abcde-fghij", true}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        Settings settings;
        settings.code = c.code;
        settings.repair();
        EXPECT_EQ(settings.code != c.code, c.renewed);
        EXPECT_EQ(settings.code.size(), 11u);
    }
    const struct {
        std::string key;
        bool renewed;
    } keys[] = {{std::string(64, 'z'), false}, {std::string(63, 'a'), true}, {std::string(65, 'a'), true}};
    for (const auto& k : keys) {
        Settings settings;
        settings.hostKey = k.key;
        settings.repair();
        EXPECT_EQ(settings.hostKey != k.key, k.renewed);
        EXPECT_EQ(settings.hostKey.size(), 64u);
    }
    Settings settings;
    // Only an exact match of the older default URL is replaced: the same URL with a trailing slash
    // stays.
    copyToBuffer(settings.server, sizeof settings.server, kOlderDefaultServerUrl);
    settings.repair();
    EXPECT_STREQ(settings.server, kDefaultServerUrl);
    copyToBuffer(settings.server, sizeof settings.server, std::string(kOlderDefaultServerUrl) + "/");
    settings.repair();
    EXPECT_EQ(std::string(settings.server), std::string(kOlderDefaultServerUrl) + "/");
}

TEST_F(SettingsTest, StartUpWritesTheExactFileOwnerOnly)
{
    // Starts from a name outside ASCII, the older server, a bad code, an unknown member "extra"
    // and mode 0644. The expected text drops "extra", sorts keys, indents by two, has no final
    // newline, renews the code and replaces the server.
    test::writeFile(path,
                    fileWith(R"("name":"Zoë","server":")" + std::string(kOlderDefaultServerUrl)
                             + R"(","code":"bad","extra":1,"hostKey":")" + validKey + "\""));
    ::chmod(path.c_str(), 0644);
    const Settings settings = startUp();
    const std::string expected = "{\n"
                                 "  \"agc\": true,\n"
                                 "  \"code\": \""
        + settings.code
        + "\",\n"
          "  \"echo\": true,\n"
          "  \"hostKey\": \""
        + validKey
        + "\",\n"
          "  \"name\": \"Zoë\",\n"
          "  \"noise\": true,\n"
          "  \"server\": \""
        + std::string(kDefaultServerUrl)
        + "\",\n"
          "  \"volume\": 0.800000011920929\n"
          "}";
    EXPECT_EQ(test::readFile(path), expected);
    EXPECT_NE(settings.code, "bad");
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The save leaves the file owner-only even though it was 0644 before.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the settings file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.prefs()), {}), 1);
}

TEST_F(SettingsTest, VolumesAreWrittenAsDoubles)
{
    const struct {
        float volume;
        const char* text;
    } cases[] = {{0.8f, "0.800000011920929"}, {0.5f, "0.5"}, {1.0f, "1.0"}, {5.0f, "5.0"}, {0.0f, "0.0"}};
    for (const auto& c : cases) {
        Settings settings;
        settings.volume = c.volume;
        const std::string text = settings.serialise();
        EXPECT_NE(text.find(std::string("\"volume\": ") + c.text + "\n}"), std::string::npos) << text;
    }
}

// A volume must survive save and load: one the file cannot hold as a number
// would come back as the default.
TEST_F(SettingsTest, VolumeRoundTripsThroughTheFile)
{
    constexpr float kLargest = std::numeric_limits<float>::max();
    // Out-of-range values load clamped to the float limits and 1e-50 loads as 0. The "null" check
    // matters because such a value would come back as the default on the second load.
    const struct {
        const char* stored;
        float loaded;
    } cases[] = {
        {"0.5", 0.5f},      {"5", 5.0f},          {"-3", -3.0f},
        {"1e39", kLargest}, {"-1e39", -kLargest}, {"3.4028234663852886e38", kLargest},
        {"1e-50", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        test::writeFile(path, fileWith(std::string(R"("volume":)") + c.stored));
        Settings first;
        first.settingsPath = path.string();
        first.load();
        EXPECT_EQ(first.volume, c.loaded);
        first.save();
        const std::string written = test::readFile(path);
        EXPECT_EQ(written.find("null"), std::string::npos) << written;

        Settings second;
        second.settingsPath = path.string();
        second.load();
        EXPECT_EQ(second.volume, c.loaded) << written;
    }

    // Values no file can hold, set in memory, are saved as something it can.
    const struct {
        float volume;
        float reloaded;
    } held[] = {{std::numeric_limits<float>::infinity(), kLargest},
                {-std::numeric_limits<float>::infinity(), -kLargest},
                {std::numeric_limits<float>::quiet_NaN(), 0.8f}};
    for (const auto& h : held) {
        SCOPED_TRACE(h.volume);
        Settings settings;
        settings.settingsPath = path.string();
        settings.volume = h.volume;
        settings.save();
        Settings loaded;
        loaded.settingsPath = path.string();
        loaded.volume = 0.25f; // the load must set it, not keep it
        loaded.load();
        EXPECT_EQ(loaded.volume, h.reloaded) << test::readFile(path);
    }
}

TEST_F(SettingsTest, TextThatIsNotUtf8StillSaves)
{
    Settings settings;
    settings.settingsPath = defaultSettingsPath();
    // A name ending in half of "ö", as a value given in another encoding can,
    // and a server in Latin-1.
    const std::string halfCharacter = std::string(31, 'a') + "\xc3";
    // memcpy rather than copyToBuffer, which would cut the half character off. The 33 bytes
    // include the terminator.
    std::memcpy(settings.name, halfCharacter.c_str(), halfCharacter.size() + 1);
    copyToBuffer(settings.server, sizeof settings.server, "ws://caf\xe9/x");
    settings.save();
    const std::string written = test::readFile(path);
    EXPECT_NE(written.find("\"name\": \"" + std::string(31, 'a') + "\","), std::string::npos) << written;
    // The lone 0xe9 byte is written as U+FFFD's UTF-8 bytes, and the dangling 0xc3 in the name is
    // dropped.
    EXPECT_NE(written.find("\"server\": \"ws://caf\xef\xbf\xbd/x\""), std::string::npos) << written;
    EXPECT_EQ(std::string(settings.name), std::string(31, 'a') + "\xc3") << "the record itself is unchanged";

    Settings loaded;
    loaded.settingsPath = defaultSettingsPath();
    loaded.load();
    // The key and code coming back equal shows the file written from bad text still loads.
    EXPECT_EQ(loaded.hostKey, settings.hostKey);
    EXPECT_EQ(loaded.code, settings.code);
}

TEST_F(SettingsTest, InterruptedSaveKeepsTheOldFile)
{
    const Settings first = startUp();
    const std::string before = test::readFile(path);

    // A child whose file size limit stops the write halfway, as a full disk would.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGXFSZ is ignored so that passing the size limit makes the write fail instead of
        // killing the child. The 64-byte limit stops it partway through the file.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child ends with _exit, so gtest's exit handlers and static destructors do not run a
        // second time in the child.
        Settings other;
        other.settingsPath = path.string();
        other.save();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The old text is intact and the folder holds one entry, so the failed save left no partial
    // copy behind.
    EXPECT_EQ(test::readFile(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.prefs()), {}), 1);
}

TEST_F(SettingsTest, NoPreferencesFolderMeansNoFile)
{
    // No folder can be made under /proc, so there is no settings path. startUp must still give the
    // default name.
    test::TempHome::set("XDG_DATA_HOME", "/proc/no-such-folder");
    EXPECT_EQ(defaultSettingsPath(), "");
    Settings settings = startUp();
    EXPECT_STREQ(settings.name, "Player");
}

TEST(Identifiers, RoomCodesAndHostKeysHaveTheirFormAndSpread)
{
    // Ten digit positions times ten digits with 2000 draws expects 200 per cell. codes.size()
    // above 1998 allows at most one repeat.
    constexpr int kDraws = 2000;
    std::array<std::array<int, 10>, 10> digitCounts{};
    std::set<std::string> codes;
    for (int i = 0; i < kDraws; ++i) {
        const std::string code = generateRoomCode();
        ASSERT_EQ(code.size(), 11u);
        ASSERT_EQ(code[5], '-');
        // p walks the string and skips the hyphen at index 5; d counts only digit positions 0 to
        // 9.
        for (size_t p = 0, d = 0; p < code.size(); ++p) {
            if (p == 5)
                continue;
            ASSERT_TRUE(code[p] >= '0' && code[p] <= '9');
            ++digitCounts[d++][static_cast<size_t>(code[p] - '0')];
        }
        codes.insert(code);
    }
    EXPECT_GT(codes.size(), static_cast<size_t>(kDraws - 2));
    // Each position is uniform: 200 expected per digit; 120..280 is far outside chance.
    for (const auto& position : digitCounts)
        for (const int count : position)
            EXPECT_TRUE(count > 120 && count < 280) << count;

    // 500 keys of 64 hex characters make 32000 characters, which is 2000 per nibble value.
    std::array<int, 16> nibbles{};
    std::set<std::string> keys;
    for (int i = 0; i < 500; ++i) {
        const std::string key = generateHostKey();
        ASSERT_EQ(key.size(), 64u);
        ASSERT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
        for (const char c : key)
            ++nibbles[static_cast<size_t>(c <= '9' ? c - '0' : c - 'a' + 10)];
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 500u);
    for (const int count : nibbles) // 2000 expected
        EXPECT_TRUE(count > 1700 && count < 2300) << count;
}

TEST(CopyToBuffer, CutsAtSizeMinusOneOrAtAZero)
{
    // Size 6 keeps at most 5 bytes plus the terminator.
    char buffer[6];
    copyToBuffer(buffer, sizeof buffer, "abcdefgh");
    EXPECT_STREQ(buffer, "abcde");
    // The embedded zero ends the copy at "ab".
    copyToBuffer(buffer, sizeof buffer, std::string("ab\0cd", 5));
    EXPECT_STREQ(buffer, "ab");
    copyToBuffer(buffer, sizeof buffer, "");
    EXPECT_STREQ(buffer, "");
}

// The name buffer holds 32 bytes; a cut there must keep whole characters, or
// the room server can never be sent the name.
TEST(CopyToBuffer, CutsOnlyBetweenCharacters)
{
    // The name buffer keeps 32 bytes and a cut backs off to the start of the character that would
    // cross the end. In the Cyrillic row, x (1 byte) plus ten А (20) plus five Б (10) makes 31
    // bytes; a sixth Б would end at 33, so the cut is at 31. Bytes that are not UTF-8 are cut at
    // the limit itself, as the Latin-1 row shows.
    const std::string a29(29, 'a'), a30(30, 'a'), a31(31, 'a'), a28(28, 'a');
    const struct {
        const char* what;
        std::string text, kept;
    } cases[] = {
        {"ASCII", std::string(40, 'n'), std::string(32, 'n')},
        {"2-byte character fits exactly", a30 + "é", a30 + "é"},
        {"2-byte character across the end", a31 + "é", a31},
        {"3-byte character fits exactly", a29 + "€", a29 + "€"},
        {"3-byte character, one byte over", a30 + "€", a30},
        {"3-byte character, two bytes over", a31 + "€", a31},
        {"4-byte character fits exactly", a28 + "😀", a28 + "😀"},
        {"4-byte character, one byte over", a29 + "😀x", a29},
        {"4-byte character, two bytes over", a30 + "😀", a30},
        {"4-byte character, three bytes over", a31 + "😀", a31},
        {"Cyrillic name of 41 bytes", "xААААААААААБББББББББВ", "xААААААААААБББББ"},
        {"zero byte before the end", std::string("Zo\0ë", 5), "Zo"},
        {"Latin-1 is not UTF-8: cut at the limit", a31 + "\xe9\xe9", a31 + "\xe9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings;
        copyToBuffer(settings.name, sizeof settings.name, c.text);
        EXPECT_EQ(std::string(settings.name), c.kept);
    }
}

} // namespace
} // namespace tn
