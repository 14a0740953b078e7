#include "signal_analysis.h"
#include "voice_room.h"

#include <gtest/gtest.h>

namespace tn::test::audio {
namespace {

// Cross-correlation is measured at this rate: speech lives below 4 kHz, and it
// keeps the transforms small.
constexpr int kAnalysisRate = 8000;
// An unrelated sound scores below 0.15 against speech; a copy through the
// voice path (resampled twice, denoised, gain-controlled) scores above 0.8.
constexpr double kHeard = 0.5;

struct Heard {
    Match match;
    double seconds = 0;
};

Heard findIn(const Signal& utterance, const std::filesystem::path& speaker)
{
    const Signal played = resample(readRaw(speaker, 2), kDeviceRate, kAnalysisRate);
    Heard heard{bestMatch(resample(utterance, kDeviceRate, kAnalysisRate), played), 0};
    heard.seconds = static_cast<double>(heard.match.lag) / kAnalysisRate;
    return heard;
}

class Voice : public ::testing::Test {
protected:
    void SetUp() override
    {
        utterance = speak(scratch, "one two three four five six seven");
        ASSERT_GT(utterance.size(), static_cast<size_t>(kDeviceRate)) << "espeak-ng and sox make the speech";
        // The speaker's link may open after its microphone does: the utterance
        // is said three times, so whole copies arrive after a slow start too.
        Signal said = silence(0.5);
        for (int i = 0; i < 3; ++i) {
            append(said, utterance);
            append(said, silence(0.4));
        }
        writeRaw(speech, said);
        writeRaw(quiet, {});
        url = server.url();
        ASSERT_FALSE(url.empty()) << server.errors();
    }

    Scratch scratch;
    Signal utterance;
    std::filesystem::path speech = scratch / "speech-mic.raw";
    std::filesystem::path quiet = scratch / "quiet-mic.raw";
    RoomServerProcess server{ROOM_SERVER_PATH, {"--address", "127.0.0.1"}};
    std::string url;
};

// Guest A talks; the host hears A directly, guest B through the host's forwarding.
// Nobody else talks: B sends nothing, the host only what it forwards.
TEST_F(Voice, SpeechOfAGuestIsHeardAtTheHostAndThroughItAtAnotherGuest)
{
    const std::string code = "10101-20202";
    Member host(scratch, "host", quiet, url, code, {"--host"}, 60);
    ASSERT_TRUE(server.lineStartingWith("create ")) << "the host creates the room";
    Member listener(scratch, "listener", quiet, url, code, {}, 60);
    ASSERT_TRUE(server.lineStartingWith("join ")) << "the listening guest joins";
    Member talker(scratch, "talker", speech, url, code, {"--open-mic"}, 10);
    ASSERT_TRUE(server.lineStartingWith("join ")) << "the talking guest joins";

    EXPECT_EQ(talker.finish(), 0) << talker.output();
    host.interrupt();
    listener.interrupt();
    EXPECT_EQ(host.finish(), 0) << host.output();
    EXPECT_EQ(listener.finish(), 0) << listener.output();

    const auto talked = talker.packets();
    ASSERT_TRUE(talked) << talker.output();
    EXPECT_GT(talked->first, 250u) << "a frame every 20 ms while talking";
    for (Member* member : {&host, &listener}) {
        SCOPED_TRACE(member->speaker.filename().string());
        const auto counted = member->packets();
        ASSERT_TRUE(counted) << member->output();
        EXPECT_GT(counted->second, 0u);
        if (member == &host) {
            // Its sent frames are only the talker's, forwarded to the other guest
            // (not those that came before that guest's link opened).
            EXPECT_LE(counted->first, counted->second);
            EXPECT_GT(counted->first, 0u);
        } else {
            EXPECT_EQ(counted->first, 0u) << "a member who never talks sends nothing";
        }
        const Heard heard = findIn(utterance, member->speaker);
        std::printf("%s: correlation peak %.3f at %.3f s of its speaker file\n", member->speaker.filename().c_str(),
                    heard.match.peak, heard.seconds);
        EXPECT_GT(heard.match.peak, kHeard) << "at " << heard.seconds << " s";
    }
}

} // namespace
} // namespace tn::test::audio
