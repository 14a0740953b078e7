#include "audio_trace.h"
#include "engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>

namespace tn {

namespace {

constexpr SDL_AudioSpec kVoiceSpec{SDL_AUDIO_S16, 1, Engine::kSampleRate};

std::string sdlError() { return SDL_GetError(); }

// Where a click begins in a frame, for the trace: the first sample past the
// threshold (an eighth of full scale unless told), or -1.
int onsetIn(std::span<const int16_t> samples, int threshold = 4096)
{
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::abs(samples[i]) >= threshold)
            return static_cast<int>(i);
    return -1;
}

void traceDevice(AudioTrace& trace, const char* what, SDL_AudioDeviceID device)
{
    SDL_AudioSpec spec{};
    int frames = 0;
    if (device != 0 && SDL_GetAudioDeviceFormat(device, &spec, &frames))
        trace.line("%s %d %d %d", what, spec.freq, spec.channels, frames);
}

} // namespace

void Engine::startAudio()
{
    // A welcome naming the own id 0 leaves the engine unadmitted, so the next
    // welcome starts the audio again: what the first one opened goes first.
    releaseAudio();
    echoState = speex_echo_state_init(static_cast<int>(VoiceFrame::kSamples), kEchoFilterSamples);
    preprocessState = speex_preprocess_state_init(static_cast<int>(VoiceFrame::kSamples), kSampleRate);
    if (echoState) {
        int rate = kSampleRate;
        speex_echo_ctl(echoState, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    }
    if (!echoState || !preprocessState)
        addLine("Audio processing unavailable");

    // The opposite of every switch, so the first audio step applies all three.
    appliedNoiseCancellation = !noiseCancellation;
    appliedEchoCancellation = !echoCancellation;
    appliedAutoGainControl = !autoGainControl;

    referenceStream = SDL_CreateAudioStream(&referenceInputSpec, &kVoiceSpec);

    playbackDevice = SDL_OpenAudioDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &kVoiceSpec);
    if (playbackDevice == 0) {
        addLine("Speaker unavailable: " + sdlError());
    } else {
        if (referenceStream)
            SDL_SetAudioPostmixCallback(playbackDevice, &Engine::feedEchoReference, this);
        SDL_ResumeAudioDevice(playbackDevice);
    }

    AudioTrace* const trace = AudioTrace::get();
    microphoneBytesMade = 0;
    microphoneBytesTaken = 0;
    microphoneWakePosted = false;
    microphoneStream
        = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_RECORDING, &kVoiceSpec, &Engine::microphoneArrived, this);
    if (!microphoneStream)
        addLine("Microphone unavailable: " + sdlError());
    else
        SDL_ResumeAudioStreamDevice(microphoneStream);

    if (trace) {
        traceDevice(*trace, "speaker", playbackDevice);
        traceDevice(*trace, "microphone", microphoneStream ? SDL_GetAudioStreamDevice(microphoneStream) : 0);
    }
}

void SDLCALL Engine::microphoneArrived(void* user, SDL_AudioStream* stream, int added, int)
{
    auto* engine = static_cast<Engine*>(user);
    if (AudioTrace* trace = AudioTrace::get()) {
        engine->microphoneBytesMade += static_cast<uint64_t>(added);
        trace->line("mic %llu", static_cast<unsigned long long>(engine->microphoneBytesMade));
    }
    // A whole frame is there: a task ends the worker's wait, so it is sent now
    // rather than when the wait runs out.
    if (SDL_GetAudioStreamAvailable(stream) >= kFrameBytes && !engine->microphoneWakePosted.exchange(true)
        && !engine->push([] {}))
        engine->microphoneWakePosted = false;
}

void Engine::processAudio()
{
    const bool talkingNow = selfId != 0 && microphoneStream && talking && !micMuted;

    if (selfId != 0 && talkingNow != talkAnnounced) {
        talkAnnounced = talkingNow;
        sendJson({{"type", "talk"}, {"active", talkingNow}});
        std::lock_guard lock(stateMutex);
        for (RosterEntry& entry : publicState.roster)
            if (entry.id == selfId)
                entry.talking = talkingNow;
    }

    const bool muted = soundMuted;
    const float gain = muted ? 0.0f : volume.load();
    for (const auto& [id, stream] : playbackStreams) {
        SDL_SetAudioStreamGain(stream, gain);
        // Nothing stale is left to play when sound comes back.
        if (muted)
            SDL_ClearAudioStream(stream);
    }

    if (preprocessState) {
        const bool denoise = noiseCancellation;
        const bool echo = echoCancellation;
        const bool gainControl = autoGainControl;
        if (denoise != appliedNoiseCancellation) {
            int on = denoise ? 1 : 0;
            int suppressDb = -24;
            speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_DENOISE, &on);
            speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppressDb);
            appliedNoiseCancellation = denoise;
        }
        if (gainControl != appliedAutoGainControl) {
            int on = gainControl ? 1 : 0;
            float level = 10000.0f;
            speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC, &on);
            speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
            appliedAutoGainControl = gainControl;
        }
        if (echo != appliedEchoCancellation) {
            // What the canceller learnt while it was off no longer fits the room.
            if (echoState)
                speex_echo_state_reset(echoState);
            speex_preprocess_ctl(preprocessState, SPEEX_PREPROCESS_SET_ECHO_STATE, echo ? echoState : nullptr);
            appliedEchoCancellation = echo;
        }
    }

    // Capture runs while silent too, so the echo canceller keeps adapting.
    if (!microphoneStream)
        return;
    AudioTrace* const trace = AudioTrace::get();
    microphoneWakePosted = false;
    if (const int backlog = SDL_GetAudioStreamAvailable(microphoneStream); backlog > kMaxCaptureBacklog) {
        SDL_ClearAudioStream(microphoneStream);
        if (trace)
            microphoneBytesTaken += static_cast<uint64_t>(backlog);
        return;
    }
    if (referenceStream && SDL_GetAudioStreamAvailable(referenceStream) > kMaxCaptureBacklog)
        SDL_ClearAudioStream(referenceStream);

    std::array<int16_t, VoiceFrame::kSamples> captured;
    std::array<int16_t, VoiceFrame::kSamples> reference;
    std::array<int16_t, VoiceFrame::kSamples> processed;
    for (int frame = 0; frame < kMaxFramesPerStep; ++frame) {
        if (SDL_GetAudioStreamAvailable(microphoneStream) < kFrameBytes)
            break;
        captured.fill(0);
        reference.fill(0);
        processed.fill(0);
        if (SDL_GetAudioStreamData(microphoneStream, captured.data(), kFrameBytes) != kFrameBytes)
            break;
        // A partial reference is worse than none: it would shift the echo's timing.
        if (referenceStream && SDL_GetAudioStreamAvailable(referenceStream) >= kFrameBytes)
            SDL_GetAudioStreamData(referenceStream, reference.data(), kFrameBytes);
        if (echoState && echoCancellation)
            speex_echo_cancellation(echoState, captured.data(), reference.data(), processed.data());
        else
            processed = captured;
        if (preprocessState)
            speex_preprocess_run(preprocessState, processed.data());
        const uint32_t sequence = nextSequence;
        if (talkingNow)
            sendOwnFrame(processed);
        if (trace) {
            trace->line("frame %llu %d %lld %d", static_cast<unsigned long long>(microphoneBytesTaken / kFrameBytes),
                        onsetIn(captured), talkingNow ? static_cast<long long>(sequence) : -1LL,
                        onsetIn(processed, 328)); // a hundredth of full scale
            microphoneBytesTaken += kFrameBytes;
        }
    }
}

void Engine::playVoiceFrame(uint32_t origin, const net::binary& frame)
{
    if (playbackDevice == 0 || soundMuted)
        return;
    auto it = playbackStreams.find(origin);
    if (it == playbackStreams.end()) {
        SDL_AudioStream* stream = SDL_CreateAudioStream(&kVoiceSpec, &kVoiceSpec);
        if (!stream)
            return;
        if (!SDL_BindAudioStream(playbackDevice, stream)) {
            SDL_DestroyAudioStream(stream);
            return;
        }
        it = playbackStreams.emplace(origin, stream).first;
    }
    SDL_AudioStream* stream = it->second;
    SDL_SetAudioStreamGain(stream, volume);
    int queued = SDL_GetAudioStreamQueued(stream);
    // A voice running late is cut back rather than played ever later.
    if (queued > kMaxPlaybackQueued) {
        SDL_ClearAudioStream(stream);
        queued = 0;
    }
    queued -= trimPlayback(origin, stream, queued);
    SDL_PutAudioStreamData(stream, frame.data() + VoiceFrame::kSamplesOffset, kFrameBytes);
    if (AudioTrace* trace = AudioTrace::get())
        trace->line("play %u %u %d", origin, VoiceFrame::sequence(frame), queued);
}

int Engine::trimPlayback(uint32_t origin, SDL_AudioStream* stream, int queued)
{
    // A burst of late frames, or a speaker slower than the sender's
    // microphone, leaves voice waiting that no gap ever needed: what waited at
    // every put of a whole window, beyond a margin, is skipped from the front.
    PlaybackSlack& slack = playbackSlack[origin];
    slack.least = std::min(slack.least, queued);
    if (++slack.puts < kSlackWindowFrames)
        return 0;
    const int excess = (slack.least - kPlaybackMargin) & ~1;
    slack = {};
    if (excess < kLeastSkip)
        return 0;
    // A bound stream gives out the device's format: the skip is counted in that.
    SDL_AudioSpec in{}, out{};
    if (!SDL_GetAudioStreamFormat(stream, &in, &out) || in.freq <= 0)
        return 0;
    const int outFrameBytes = out.channels * static_cast<int>(SDL_AUDIO_BYTESIZE(out.format));
    if (outFrameBytes <= 0)
        return 0;
    int left = static_cast<int>(static_cast<int64_t>(excess / 2) * out.freq / in.freq) * outFrameBytes;
    std::array<uint8_t, 4096> skipped;
    while (left > 0) {
        const int got = SDL_GetAudioStreamData(
            stream, skipped.data(), std::min(left, static_cast<int>(skipped.size()) / outFrameBytes * outFrameBytes));
        if (got <= 0)
            break;
        left -= got;
    }
    return left > 0 ? 0 : excess;
}

void SDLCALL Engine::feedEchoReference(void* user, const SDL_AudioSpec* spec, float* buffer, int length)
{
    auto* engine = static_cast<Engine*>(user);
    SDL_AudioSpec& input = engine->referenceInputSpec;
    if (spec->channels != input.channels || spec->freq != input.freq) {
        input = SDL_AudioSpec{SDL_AUDIO_F32, spec->channels, spec->freq};
        SDL_SetAudioStreamFormat(engine->referenceStream, &input, nullptr);
    }
    if (SDL_GetAudioStreamQueued(engine->referenceStream) > spec->channels * spec->freq * 4 / 5)
        SDL_ClearAudioStream(engine->referenceStream);
    SDL_PutAudioStreamData(engine->referenceStream, buffer, length);
    // The moment the device takes a buffer is when its sound leaves the program.
    if (AudioTrace* trace = AudioTrace::get()) {
        const int samples = length / static_cast<int>(sizeof(float));
        int loud = 0;
        while (loud < samples && std::fabs(buffer[loud]) < 0.01f)
            ++loud;
        trace->line("mix %d", loud < samples ? loud / spec->channels : -1);
    }
}

void Engine::releaseDepartedPlayback(const std::vector<RosterEntry>& roster)
{
    for (auto it = playbackStreams.begin(); it != playbackStreams.end();) {
        const uint32_t id = it->first;
        if (std::any_of(roster.begin(), roster.end(), [id](const RosterEntry& e) { return e.id == id; })) {
            ++it;
            continue;
        }
        SDL_DestroyAudioStream(it->second);
        lastSequence.erase(id);
        playbackSlack.erase(id);
        it = playbackStreams.erase(it);
    }
}

void Engine::releaseAudio()
{
    // The tap writes into the reference stream: it goes before any stream does.
    if (playbackDevice != 0)
        SDL_SetAudioPostmixCallback(playbackDevice, nullptr, nullptr);
    if (microphoneStream) {
        SDL_DestroyAudioStream(microphoneStream);
        microphoneStream = nullptr;
    }
    if (referenceStream) {
        SDL_DestroyAudioStream(referenceStream);
        referenceStream = nullptr;
    }
    // The preprocessor may point at the echo state, so it goes first.
    if (preprocessState) {
        speex_preprocess_state_destroy(preprocessState);
        preprocessState = nullptr;
    }
    if (echoState) {
        speex_echo_state_destroy(echoState);
        echoState = nullptr;
    }
    for (const auto& [id, stream] : playbackStreams)
        SDL_DestroyAudioStream(stream);
    playbackStreams.clear();
    playbackSlack.clear();
    // A new session starts every origin's numbering afresh.
    lastSequence.clear();
    if (playbackDevice != 0) {
        SDL_CloseAudioDevice(playbackDevice);
        playbackDevice = 0;
    }
    if (AudioTrace* trace = AudioTrace::get())
        trace->flush();
}

} // namespace tn
