// The audio step on a real engine in a real room, with SDL's dummy devices. Where
// a case needs exact byte counts, the test swaps in plain SDL streams that no
// device drains, inside one worker task so no audio step runs in between.

#include "client_access.h"
#include "engine.h"
#include "engine_probe.h"
#include "fixture.h"
#include "temp_home.h"
#include "tn/client.h"
#include "wait.h"

#include <SDL3/SDL_audio.h>
#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tn {
namespace {

using namespace std::chrono_literals;
using test::hasLine;
using test::onWorker;
using test::waitFor;

// Every client admitted through this fixture joins the room under this code, so a host and a guest
// admitted one after the other meet in one room; the many-engines test builds its own codes
// instead.
const std::string roomCode = "12345-67890";
// 64 characters, 40 then 24; admit passes it only for a host, and a guest sends an empty key.
const std::string hostKey = std::string(40, 'f') + std::string(24, '1');
// Signed 16-bit mono at 24000 Hz. A 20 ms frame is 24000 / 50 = 480 samples × 2 bytes = 960 bytes,
// the unit behind the byte counts of the capture cases (9600 bytes is 200 ms, ten frames).
constexpr SDL_AudioSpec kVoice{SDL_AUDIO_S16, 1, 24000};

class AudioTest : public ::testing::Test {
protected:
    // An ASSERT inside this void helper returns only from the helper, so a test that calls it goes
    // on after a failed admission and fails later on its own checks.
    void admit(Client& client, const std::string& name, bool asHost)
    {
        client.connect(room.url(), name, roomCode, asHost, asHost ? hostKey : "");
        ASSERT_TRUE(waitFor(client, [](auto& s) { return s.inRoom; }).inRoom);
        // inRoom shows before the welcome's task has started the audio: wait it out.
        ASSERT_TRUE(onWorker(client, [](Engine&) { return true; }));
    }

    test::TempHome home;
    server::RoomFixture room;
};

// The three settings a SwitchTest case stores on the client before it joins.
struct Switches {
    bool noise, echo, gain;
};

std::string switchesName(const Switches& s)
{
    // {true, false, true} gives "NoiseNoEchoGain"; the same text names the instantiated test and
    // is what PrintTo shows.
    return std::string(s.noise ? "Noise" : "NoNoise") + (s.echo ? "Echo" : "NoEcho") + (s.gain ? "Gain" : "NoGain");
}

// Lets gtest print a parameter by that name rather than as raw bytes.
void PrintTo(const Switches& s, std::ostream* os) { *os << switchesName(s); }

class SwitchTest : public AudioTest, public ::testing::WithParamInterface<Switches> { };

// Set-up stores the opposite of each switch, so the first step applies all three,
// whatever the preprocessor's own defaults (denoise on, gain control off).
TEST_P(SwitchTest, FirstStepAppliesEverySwitch)
{
    const Switches wanted = GetParam();
    Client client;
    // Set before admit, so the stored values are in place when the welcome's task starts the
    // audio.
    client.setNoiseCancellation(wanted.noise);
    client.setEchoCancellation(wanted.echo);
    client.setAutoGainControl(wanted.gain);
    admit(client, "Ana", true);

    struct Applied {
        int denoise, suppress, agc;
        float level;
        bool echoAttached;
    };
    // One step runs on the worker, then each setting is read back from the preprocessor itself
    // rather than from the client's stored flags.
    const auto applied = onWorker(client, [](Engine& e) {
        e.processAudio();
        Applied a{};
        speex_preprocess_ctl(e.preprocessState, SPEEX_PREPROCESS_GET_DENOISE, &a.denoise);
        speex_preprocess_ctl(e.preprocessState, SPEEX_PREPROCESS_GET_NOISE_SUPPRESS, &a.suppress);
        speex_preprocess_ctl(e.preprocessState, SPEEX_PREPROCESS_GET_AGC, &a.agc);
        speex_preprocess_ctl(e.preprocessState, SPEEX_PREPROCESS_GET_AGC_LEVEL, &a.level);
        SpeexEchoState* attached = nullptr;
        speex_preprocess_ctl(e.preprocessState, SPEEX_PREPROCESS_GET_ECHO_STATE, &attached);
        // True only when the preprocessor holds the engine's own echo state, not merely some
        // state.
        a.echoAttached = attached != nullptr && attached == e.echoState;
        return a;
    });
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->denoise, wanted.noise ? 1 : 0);
    // Suppression and the gain target are expected at these fixed values in every case, whatever
    // the switches.
    EXPECT_EQ(applied->suppress, -24);
    EXPECT_EQ(applied->agc, wanted.gain ? 1 : 0);
    EXPECT_FLOAT_EQ(applied->level, 10000.0f);
    EXPECT_EQ(applied->echoAttached, wanted.echo);

    // A later toggle reaches the preprocessor at the next step.
    client.setEchoCancellation(!wanted.echo);
    client.setNoiseCancellation(!wanted.noise);
    const auto toggled = onWorker(client, [](Engine& e) {
        e.processAudio();
        int denoise = -1;
        speex_preprocess_ctl(e.preprocessState, SPEEX_PREPROCESS_GET_DENOISE, &denoise);
        SpeexEchoState* attached = nullptr;
        speex_preprocess_ctl(e.preprocessState, SPEEX_PREPROCESS_GET_ECHO_STATE, &attached);
        return std::pair(denoise, attached != nullptr);
    });
    ASSERT_TRUE(toggled);
    // The flags were flipped, so each expectation is the opposite of the first step's.
    EXPECT_EQ(toggled->first, wanted.noise ? 0 : 1);
    EXPECT_EQ(toggled->second, !wanted.echo);
}

// All off, all on, and a mixed case, so each switch is seen both set and unset against the
// preprocessor's own defaults.
INSTANTIATE_TEST_SUITE_P(Audio, SwitchTest,
                         ::testing::Values(Switches{false, false, false}, Switches{true, true, true},
                                           Switches{true, false, true}),
                         [](const auto& p) { return switchesName(p.param); });

// Bytes put into the microphone and reference streams before one step, frames the step should send
// (the advance of nextSequence), and bytes each stream should still hold afterwards.
struct CaptureCase {
    const char* what;
    bool talking;
    int microphoneBytes;
    int referenceBytes;
    uint32_t framesSent;
    int microphoneLeft;
    int referenceLeft;
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.what; }

class CaptureTest : public AudioTest, public ::testing::WithParamInterface<CaptureCase> { };

TEST_P(CaptureTest, BacklogAndFrameRules)
{
    const CaptureCase c = GetParam();
    Client client;
    client.setTalking(c.talking);
    admit(client, "Ana", true);

    struct Outcome {
        uint32_t sent;
        int microphoneLeft, referenceLeft;
    };
    const auto outcome = onWorker(client, [c](Engine& e) {
        // The device's tap writes into whatever stream is the reference.
        SDL_SetAudioPostmixCallback(e.playbackDevice, nullptr, nullptr);
        // Same format on both sides, so no conversion happens and the bytes put are exactly the
        // bytes available.
        SDL_AudioStream* microphone = SDL_CreateAudioStream(&kVoice, &kVoice);
        SDL_AudioStream* reference = SDL_CreateAudioStream(&kVoice, &kVoice);
        // Sized for the larger put so one filler buffer serves both streams.
        std::vector<std::byte> bytes(std::max(c.microphoneBytes, c.referenceBytes), std::byte{0x11});
        SDL_PutAudioStreamData(microphone, bytes.data(), c.microphoneBytes);
        SDL_PutAudioStreamData(reference, bytes.data(), c.referenceBytes);
        // The engine's own streams wait in the locals while the test streams are in place; the
        // swaps at the end put them back, and the test streams are the ones destroyed.
        std::swap(e.microphoneStream, microphone);
        std::swap(e.referenceStream, reference);

        // Frames sent are counted as the advance of the sequence counter over one step; the
        // unsigned difference is still correct if the counter wraps.
        const uint32_t before = e.nextSequence;
        e.processAudio();
        Outcome o{e.nextSequence - before, SDL_GetAudioStreamAvailable(e.microphoneStream),
                  SDL_GetAudioStreamAvailable(e.referenceStream)};

        std::swap(e.microphoneStream, microphone);
        std::swap(e.referenceStream, reference);
        SDL_DestroyAudioStream(microphone);
        SDL_DestroyAudioStream(reference);
        // Restores the engine's tap, so later steps and the teardown find the device as the engine
        // set it up.
        SDL_SetAudioPostmixCallback(e.playbackDevice, &Engine::feedEchoReference, &e);
        return o;
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->sent, c.framesSent);
    EXPECT_EQ(outcome->microphoneLeft, c.microphoneLeft);
    EXPECT_EQ(outcome->referenceLeft, c.referenceLeft);
}

// Traces: 958 bytes is under a 960-byte frame, so nothing is sent and all 958 stay; 9601 bytes is
// over 200 ms, so the microphone is emptied and the 1920 reference bytes are left untouched; a
// 958-byte reference stays behind one sent frame; a 9601-byte reference backlog is emptied while
// 1920 microphone bytes send two frames.
INSTANTIATE_TEST_SUITE_P(Audio, CaptureTest,
                         ::testing::Values(CaptureCase{"less than a frame waits", true, 958, 0, 0, 958, 0},
                                           CaptureCase{"one frame", true, 960, 960, 1, 0, 0},
                                           CaptureCase{"200 ms is ten frames", true, 9600, 9600, 10, 0, 0},
                                           CaptureCase{"over 200 ms is dropped whole", true, 9601, 1920, 0, 0, 1920},
                                           CaptureCase{"a partial reference is not read", true, 960, 958, 1, 0, 958},
                                           CaptureCase{"a reference backlog is dropped", true, 1920, 9601, 2, 0, 0},
                                           CaptureCase{"silent members drain but send nothing", false, 1920, 960, 0, 0,
                                                       0}),
                         [](const auto& testCase) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names, so "200 ms is ten frames" becomes "200_ms_is_ten_frames".
                             std::string name = testCase.param.what;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

net::binary frameFrom(uint32_t origin, uint32_t sequence)
{
    // The sample pattern is seeded by the sequence, so successive frames carry different audio.
    return VoiceFrame::make(origin, sequence, test::samplePattern(static_cast<int>(sequence)));
}

TEST_F(AudioTest, PlaybackStreamsPerTalkerWithGainCapAndMute)
{
    Client client;
    // Set before joining, so the talker's stream is expected to start at gain 0.5.
    client.setVolume(0.5f);
    admit(client, "Ana", true);

    struct Seen {
        bool bound;
        float gain;
        int queued;
    };
    const auto seen = onWorker(client, [](Engine& e) {
        // Thirty frames from one talker in one task, with no audio step between them to drain the
        // queue.
        for (uint32_t s = 1; s <= 30; ++s)
            e.playVoiceFrame(77, frameFrom(77, s));
        SDL_AudioStream* stream = e.playbackStreams.at(77);
        // Checks that the stream was bound to the engine's playback device and took the stored
        // volume as its gain.
        return Seen{SDL_GetAudioStreamDevice(stream) == e.playbackDevice, SDL_GetAudioStreamGain(stream),
                    SDL_GetAudioStreamQueued(stream)};
    });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->bound);
    EXPECT_FLOAT_EQ(seen->gain, 0.5f);
    // 30 frames given at once: the late ones cut the queue back instead of piling up.
    EXPECT_LE(seen->queued, Engine::kMaxPlaybackQueued + Engine::kFrameBytes);

    client.setSoundMuted(true);
    const auto muted = onWorker(client, [](Engine& e) {
        // The mute is applied at this step, before the new talker's frame arrives.
        e.processAudio();
        e.playVoiceFrame(78, frameFrom(78, 1));
        SDL_AudioStream* stream = e.playbackStreams.at(77);
        return std::tuple(SDL_GetAudioStreamGain(stream), SDL_GetAudioStreamQueued(stream),
                          e.playbackStreams.count(78));
    });
    ASSERT_TRUE(muted);
    // Muting sets the gain to zero and also empties what was queued.
    EXPECT_EQ(std::get<0>(*muted), 0.0f);
    EXPECT_EQ(std::get<1>(*muted), 0);
    EXPECT_EQ(std::get<2>(*muted), 0u) << "a member heard only while muted gets no stream";

    client.setSoundMuted(false);
    client.setVolume(0.25f);
    // Unmuting and the new volume both reach the stream at the next step.
    const auto gain = onWorker(client, [](Engine& e) {
        e.processAudio();
        return SDL_GetAudioStreamGain(e.playbackStreams.at(77));
    });
    EXPECT_EQ(gain, 0.25f);
}

// What waited at every put of a whole window is voice no gap needed: it is
// skipped down to the margin. One moment near empty in the window keeps it.
struct Standing {
    const char* what;
    // Whether one put in the second window finds the stream drained; skipped is the expected
    // outcome.
    bool dipsOnce;
    bool skipped;
};

void PrintTo(const Standing& c, std::ostream* os) { *os << c.what; }

class StandingVoiceTest : public AudioTest, public ::testing::WithParamInterface<Standing> { };

TEST_P(StandingVoiceTest, OnlyVoiceThatStoodAWholeWindowIsSkipped)
{
    const Standing c = GetParam();
    Client client;
    admit(client, "Ana", true);
    constexpr int kBacklog = 3; // frames ahead of the "device"
    constexpr int kWindow = Engine::kSlackWindowFrames;
    // The device is paused and the test pulls a frame's worth before each put,
    // so the queue each put finds is known: two frames once the backlog is in.
    const auto levels = onWorker(client, [&c](Engine& e) {
        // Paused, the device pulls nothing, so only the test's own reads drain the stream and each
        // level found by a put is known.
        SDL_PauseAudioDevice(e.playbackDevice);
        std::vector<int> atPut;
        uint32_t sequence = 0;
        for (; sequence < kBacklog; ++sequence)
            e.playVoiceFrame(77, frameFrom(77, sequence + 1));
        SDL_AudioStream* stream = e.playbackStreams.at(77);
        SDL_AudioSpec in{}, out{};
        SDL_GetAudioStreamFormat(stream, &in, &out);
        // One 20 ms frame in the stream's output format; at 48000 Hz stereo F32 it is 960 × 2 × 4
        // = 7680 bytes.
        const int frameOut = out.freq / 50 * out.channels * static_cast<int>(SDL_AUDIO_BYTESIZE(out.format));
        // Large enough for the largest single pull, the whole backlog.
        std::vector<uint8_t> sink(static_cast<size_t>(frameOut) * kBacklog);
        int owed = 0; // frames pulled early by the dip, not pulled again until made up
        // The first window holds the backlog's own first puts (an empty
        // stream); the second is the one that stood.
        for (int put = kBacklog; put < 2 * kWindow + 2; ++put) {
            int pull = 1;
            // Trace of the dip: the put finds three frames, all are pulled, so it finds none and
            // leaves one; the next two puts pull nothing and find one frame, then two, so the
            // level is back to standing only because of the near-empty moment.
            if (c.dipsOnce && put == kWindow + 10) {
                pull = kBacklog;
                owed = kBacklog - 1;
            } else if (owed > 0) {
                pull = 0;
                --owed;
            }
            if (pull > 0)
                SDL_GetAudioStreamData(stream, sink.data(), frameOut * pull);
            // Recorded before the put, so each entry is the queue that put found.
            atPut.push_back(SDL_GetAudioStreamQueued(stream));
            e.playVoiceFrame(77, frameFrom(77, ++sequence));
        }
        // Resumed so the engine is left with its device running.
        SDL_ResumeAudioDevice(e.playbackDevice);
        return atPut;
    });
    ASSERT_TRUE(levels);
    // Two frames in the engine's frame size: three were queued and one was pulled before each put.
    const int standing = (kBacklog - 1) * Engine::kFrameBytes;
    const int slack = Engine::kFrameBytes / 10; // the converter's own look-ahead
    // Entry i is the level found by put kBacklog + i, so this is put 2 * kWindow - 1, the last put
    // of the second window.
    const int before = levels->at(2 * kWindow - kBacklog - 1);
    EXPECT_NEAR(before, standing, slack) << c.what << ": the window's last put found the backlog";
    // The level found by put 2 * kWindow + 1, after the second window has closed.
    const int after = levels->back();
    if (c.skipped)
        EXPECT_NEAR(after, Engine::kPlaybackMargin, slack) << c.what;
    else
        EXPECT_NEAR(after, standing, slack) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Playback, StandingVoiceTest,
                         ::testing::Values(Standing{"two frames stood at every put", false, true},
                                           Standing{"the stream was near empty once", true, false}));

TEST_F(AudioTest, DepartedTalkerLosesStreamAndNumberingButSilentOneKeepsIt)
{
    Client client;
    admit(client, "Ana", true);
    const auto left = onWorker(client, [](Engine& e) {
        e.playVoiceFrame(77, frameFrom(77, 1));
        // Numbering is set directly; 78 gets a sequence but no stream.
        e.lastSequence[77] = 1;
        e.lastSequence[78] = 5; // heard while muted: no stream
        // A roster of Ana alone; the test expects 77's stream and numbering to go, while 78's
        // numbering stays although 78 is not listed either.
        e.applyRoster(nlohmann::json::array({{{"id", e.selfId}, {"name", "Ana"}}}));
        return std::tuple(e.playbackStreams.count(77), e.lastSequence.count(77), e.lastSequence.count(78));
    });
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::tuple(size_t{0}, size_t{0}, size_t{1}));
}

// The tap follows the device's mix format and caps its float backlog at 200 ms.
TEST_F(AudioTest, EchoReferenceFollowsTheMixFormat)
{
    Client client;
    admit(client, "Ana", true);
    const auto tapped = onWorker(client, [](Engine& e) {
        // The device's own tap would race this one.
        SDL_SetAudioPostmixCallback(e.playbackDevice, nullptr, nullptr);
        // Cleared so the queued count holds only the two mixes fed below.
        SDL_ClearAudioStream(e.referenceStream);
        // At 48000 Hz stereo F32, 200 ms is 9600 frames × 2 channels × 4 bytes = 76800 bytes, the
        // cap named above.
        const SDL_AudioSpec mix{SDL_AUDIO_F32, 2, 48000};
        std::vector<float> buffer(20000, 0.25f); // 80000 bytes: above the 76800-byte cap
        const int bytes = static_cast<int>(buffer.size() * sizeof(float));
        Engine::feedEchoReference(&e, &mix, buffer.data(), bytes);
        // The second feed finds the first 80000 bytes over the cap; keeping both would queue
        // 160000.
        Engine::feedEchoReference(&e, &mix, buffer.data(), bytes);
        const SDL_AudioSpec input = e.referenceInputSpec;
        SDL_AudioSpec streamInput{};
        SDL_GetAudioStreamFormat(e.referenceStream, &streamInput, nullptr);
        const int queued = SDL_GetAudioStreamQueued(e.referenceStream);
        return std::tuple(input.channels, input.freq, streamInput.channels, streamInput.freq, queued);
    });
    ASSERT_TRUE(tapped);
    const auto [channels, rate, streamChannels, streamRate, queued] = *tapped;
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(streamChannels, 2);
    EXPECT_EQ(streamRate, 48000);
    EXPECT_LE(queued, 80000) << "the second mix should have found the first one over the cap";
}

// The own marker and the room's copy of it follow the talking state, and a muted
// microphone is never talking.
TEST_F(AudioTest, TalkingIsAnnouncedAtEachChange)
{
    Client host, guest;
    admit(host, "Ana", true);
    admit(guest, "Bo", false);
    // Read from the guest's own status, so both clients look for the same id.
    const uint32_t guestId = guest.poll().selfId;
    // Waits until the guest's entry in c's roster shows want; while the guest is not yet listed
    // the wait keeps going.
    auto talkingAt = [guestId](Client& c, bool want) {
        return waitFor(c, [&](auto& s) {
            for (const auto& entry : s.roster)
                if (entry.id == guestId)
                    return entry.talking == want;
            return false;
        });
    };
    // Both members must be listed before any talking state can be seen.
    ASSERT_TRUE(waitFor(host, [](auto& s) { return s.roster.size() == 2; }).roster.size() == 2);

    guest.setTalking(true);
    EXPECT_TRUE(talkingAt(host, true).roster.size() == 2);
    const ClientStatus own = talkingAt(guest, true);
    bool ownTalking = false;
    for (const auto& entry : own.roster)
        ownTalking = ownTalking || (entry.id == guestId && entry.talking);
    EXPECT_TRUE(ownTalking);

    // The talking flag stays set; the microphone mute alone is expected to clear it in the host's
    // roster.
    guest.setMicMuted(true);
    const ClientStatus quiet = talkingAt(host, false);
    for (const auto& entry : quiet.roster)
        EXPECT_FALSE(entry.id == guestId && entry.talking);
}

// A device that cannot be opened costs only its own half of the audio.
struct DeviceFailure {
    const char* what;
    const char* driver; // nullptr: audio not started at all
    bool speakerFails;
    bool microphoneFails;
};

void PrintTo(const DeviceFailure& c, std::ostream* os) { *os << c.what; }

class DeviceFailureTest : public AudioTest, public ::testing::WithParamInterface<DeviceFailure> { };

TEST_P(DeviceFailureTest, BecomesLinesAndTheRestWorks)
{
    const DeviceFailure f = GetParam();
    // Stopped first so the next start reads the hints below; with no driver, audio stays stopped
    // for the whole case.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (f.driver) {
        // Hints, not the environment: SDL reads its own copy of that, made when it started.
        SDL_SetHint(SDL_HINT_AUDIO_DISK_INPUT_FILE, (home.root / "no-such-microphone.raw").c_str());
        SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, (home.root / "speaker.raw").c_str());
        // Override priority makes this driver win over any lower-priority setting already made.
        SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, f.driver, SDL_HINT_OVERRIDE);
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
    }

    Client client;
    // Talking is on, so a working microphone would announce it; that is why talkAnnounced must
    // stay false.
    client.setTalking(true);
    admit(client, "Ana", true);
    const ClientStatus s = client.poll();
    // A match needs text after the prefix, so the line must carry a reason and not only the label.
    auto startsWith = [&s](const std::string& prefix) {
        for (const std::string& line : s.lines)
            if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size())
                return true;
        return false;
    };
    EXPECT_EQ(startsWith("Speaker unavailable: "), f.speakerFails);
    EXPECT_EQ(startsWith("Microphone unavailable: "), f.microphoneFails);
    // Losing a device must not also cost the processing half of the audio.
    EXPECT_FALSE(hasLine(s, "Audio processing unavailable"));

    const auto state = onWorker(client, [](Engine& e) {
        e.processAudio();
        e.playVoiceFrame(77, frameFrom(77, 1));
        return std::pair(e.talkAnnounced, e.playbackStreams.count(77));
    });
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->first) << "without a microphone nobody is talking";
    EXPECT_EQ(state->second, f.speakerFails ? 0u : 1u) << "playback goes on without a microphone";

    // Puts SDL back on the dummy driver with default hints, so later tests in this process start
    // audio as usual.
    client.disconnect();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_ResetHint(SDL_HINT_AUDIO_DRIVER);
    SDL_ResetHint(SDL_HINT_AUDIO_DISK_INPUT_FILE);
    SDL_ResetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE);
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, "dummy", SDL_HINT_DEFAULT);
    SDL_InitSubSystem(SDL_INIT_AUDIO);
}

// No audio at all loses both halves; the disk driver opens the speaker file but finds no
// microphone file.
INSTANTIATE_TEST_SUITE_P(Audio, DeviceFailureTest,
                         ::testing::Values(DeviceFailure{"NoAudio", nullptr, true, true},
                                           DeviceFailure{"MissingMicrophoneFile", "disk", false, true}),
                         [](const auto& testCase) { return std::string(testCase.param.what); });

// Every reset releases the devices and the tap while SDL's audio thread mixes,
// and the next welcome starts them again.
TEST_F(AudioTest, ReconnectionReleasesAndRestartsAudio)
{
    Client host;
    admit(host, "Ana", true);
    // True only when all five pieces of the audio are in place.
    auto audioComplete = [&host] {
        return onWorker(host, [](Engine& e) {
            return e.playbackDevice != 0 && e.microphoneStream && e.referenceStream && e.echoState && e.preprocessState;
        });
    };
    for (int round = 0; round < 3; ++round) {
        // A stream is playing each round, so its release happens while it is live.
        ASSERT_TRUE(onWorker(host, [](Engine& e) {
            e.playVoiceFrame(77, frameFrom(77, 1));
            return true;
        }));
        // Stopping the server puts the client into reconnecting, which is where the audio is
        // released.
        room.stop();
        ASSERT_TRUE(waitFor(host, [](auto& s) { return s.reconnecting; }).reconnecting);
        const auto released = onWorker(host, [](Engine& e) {
            return e.playbackDevice == 0 && !e.microphoneStream && !e.referenceStream && !e.echoState
                && !e.preprocessState && e.playbackStreams.empty() && !e.talkAnnounced;
        });
        // Compared as an optional, so a worker that did not answer fails too.
        EXPECT_EQ(released, std::optional(true)) << "round " << round;
        room.restart();
        // A longer wait than the default, since reconnection waits for the restarted server.
        ASSERT_TRUE(waitFor(
                        host, [](auto& s) { return s.inRoom; }, 30s)
                        .inRoom);
        EXPECT_EQ(audioComplete(), std::optional(true)) << "round " << round;
    }
}

// Engines on several threads start and end sessions with streams playing; a
// release racing SDL's mixing thread shows here (under the sanitizers best).
TEST_F(AudioTest, ManyEnginesEndWhileTheirDevicesMix)
{
    std::vector<std::thread> threads;
    std::atomic<int> admitted{0};
    // 4 threads × 4 sessions = 16 admissions expected.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                Client client;
                client.setTalking(true);
                // t = 2, i = 3 gives "10002-00003", so each session hosts a room of its own.
                client.connect(room.url(), "Ana", "1000" + std::to_string(t) + "-0000" + std::to_string(i), true,
                               hostKey);
                if (waitFor(client, [](auto& s) { return s.inRoom; }).inRoom)
                    ++admitted;
                onWorker(client, [](Engine& e) {
                    for (uint32_t s = 1; s <= 5; ++s)
                        e.playVoiceFrame(77, frameFrom(77, s));
                    return true;
                });
                // Alternates between an explicit disconnect and the destructor, so both endings
                // run while the device mixes.
                if (i % 2 == 0)
                    client.disconnect(); // else the destructor ends it
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(admitted, 16);
}

} // namespace
} // namespace tn
