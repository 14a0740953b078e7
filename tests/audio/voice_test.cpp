#include "signal_analysis.h"
#include "voice_room.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tn::test::audio {
namespace {

class Voice : public SpeechRoom { };

// Guest A talks; the host hears A directly, guest B through the host's forwarding.
// Nobody else talks: B sends nothing, the host only what it forwards.
TEST_F(Voice, SpeechOfAGuestIsHeardAtTheHostAndThroughItAtAnotherGuest)
{
    const std::string code = "10101-20202";
    Member host(scratch, "host", quiet, url, code, {"--host"}, 60);
    ASSERT_TRUE(server.lineStartingWith("create ")) << "the host creates the room";
    Member listener(scratch, "listener", quiet, url, code, {}, 60);
    ASSERT_TRUE(server.lineStartingWith("join ")) << "the listening guest joins";
    // Said over and over until both have heard it: on a busy machine the
    // talker's link may open late, and a frame here and there may be lost.
    Signal said = silence(0.5);
    for (int i = 0; i < 20; ++i) {
        append(said, utterance);
        append(said, silence(0.4));
    }
    writeRaw(scratch / "speeches-mic.raw", said);
    Member talker(scratch, "talker", scratch / "speeches-mic.raw", url, code, {"--open-mic"}, 600);
    ASSERT_TRUE(server.lineStartingWith("join ")) << "the talking guest joins";
    const auto heardBy
        = [this](const Member& m) { return std::filesystem::exists(m.speaker) && find(m.speaker).match.peak > kHeard; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(heardBy(host) && heardBy(listener)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::seconds(1));

    talker.interrupt();
    EXPECT_EQ(talker.finish(), 0) << talker.output();
    host.interrupt();
    listener.interrupt();
    EXPECT_EQ(host.finish(), 0) << host.output();
    EXPECT_EQ(listener.finish(), 0) << listener.output();

    const auto talked = talker.packets();
    ASSERT_TRUE(talked) << talker.output();
    EXPECT_GT(talked->first, 0u) << "the talker sends";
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
        const Heard heard = find(member->speaker);
        std::printf("%s: correlation peak %.3f at %.3f s of its speaker file\n", member->speaker.filename().c_str(),
                    heard.match.peak, heard.seconds);
        EXPECT_GT(heard.match.peak, kHeard) << "at " << heard.seconds << " s";
    }
}

} // namespace
} // namespace tn::test::audio
