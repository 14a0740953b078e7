#pragma once

#include "net/rtc/rtc.h"
#include "net/websocket/websocket.h"
#include "tn/client.h"

#include <SDL3/SDL_audio.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <nlohmann/json_fwd.hpp>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tn {

// The engine's record of one linked member.
struct Peer {
    std::shared_ptr<net::PeerConnection> connection;
    std::shared_ptr<net::DataChannel> channel;
    bool remoteDescriptionSet = false;
    // Remote candidates that came before the remote description.
    std::vector<net::Candidate> pendingCandidates;
    std::chrono::steady_clock::time_point createdAt{};
    std::array<unsigned char, 32> sharedKey{};
    std::string remoteRelayKey;
    bool relayReady = false;
};

// One 20 ms block of a member's voice as it travels: origin member id and that
// member's sequence number, both little-endian, then 480 samples of 16 bits.
struct VoiceFrame {
    static constexpr size_t kSize = 968;
    static constexpr size_t kSamples = 480;
    static constexpr size_t kSamplesOffset = 8;

    static net::binary make(uint32_t origin, uint32_t sequence, std::span<const int16_t, kSamples> samples);
    static uint32_t origin(const net::binary& frame);
    static uint32_t sequence(const net::binary& frame);
};

// Everything behind the facade for one connection lifetime. Shared-owned; library
// callbacks hold only weak references and reach the engine through postFor.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    static constexpr size_t kMaxQueuedTasks = 512;
    static constexpr auto kMaxIdleWait = std::chrono::milliseconds(5);
    static constexpr size_t kMaxLines = 150;
    static constexpr size_t kLinesDroppedAtOnce = 25;
    static constexpr size_t kMaxServerText = 65536;
    static constexpr size_t kRelayPacketSize = 1000;
    static constexpr size_t kMaxRosterSize = 8;
    // Everyone in a full room but this member.
    static constexpr size_t kMaxPeers = kMaxRosterSize - 1;
    static constexpr size_t kMaxPendingCandidates = 64;
    // Fewer than five whole frames may wait in a channel; beyond that a frame is dropped.
    static constexpr size_t kMaxChannelBacklog = 4839;
    static constexpr size_t kMaxSocketBacklog = 10000;
    // How long a new link gets to open before its frames may take the relay.
    static constexpr auto kDirectLinkGrace = std::chrono::seconds(3);
    // Voice is S16 mono at 24 kHz: a frame is 480 samples, 960 bytes, 20 ms.
    static constexpr int kSampleRate = 24000;
    static constexpr int kFrameBytes = 960;
    static constexpr int kEchoFilterSamples = 4800;
    // Beyond 200 ms of waiting microphone or reference audio, the backlog goes.
    static constexpr int kMaxCaptureBacklog = 9600;
    // Beyond 180 ms queued on a member's playback stream, it is emptied.
    static constexpr int kMaxPlaybackQueued = 8640;
    static constexpr int kMaxFramesPerStep = 10;
    // Voice that waited on a member's stream at every put for this many frames
    // was never needed against gaps: beyond a 10 ms margin it is skipped, if
    // there are 2 ms or more of it.
    static constexpr int kSlackWindowFrames = 50;
    static constexpr int kPlaybackMargin = 480;
    static constexpr int kLeastSkip = 96;

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // How owners make an engine. Tasks hold strong references, so the last one
    // may be dropped on the worker itself; such an engine is destroyed by its
    // worker once the worker's loop and teardown are over, never under them.
    static std::shared_ptr<Engine> create();

    void begin();
    // Clears the running flag and wakes the worker, then joins it; on the worker
    // itself it only signals, and the loop ends after the current cycle.
    void stop();
    // True on this engine's worker thread.
    bool onWorker() const;

    // Queues a task that runs on the worker only while the connection generation
    // still equals `generation`. Drops it silently when stopped or full.
    void postFor(uint64_t generation, std::function<void()> task);
    // Queues a task that runs whatever the generation; false when it was dropped.
    bool push(std::function<void()> task);

    void logConnection(std::string text);
    void addLine(const std::string& text);

    void run();
    // The worker's last step once its loop is over: the session ends as on a
    // disconnect and whatever is still queued is dropped.
    void finishRun();
    void reconnectCheck();
    void processAudio();

    void open();
    void sendJson(const nlohmann::json& value);
    void requestMembership();
    void handleServerMessage(const nlohmann::json& message);
    void applyRoster(const nlohmann::json& members);
    void closePeer(uint32_t id);
    bool isMember(uint32_t id);

    // Links to other members (links.cpp).
    void createPeer(uint32_t id, bool offerer);
    void attach(uint32_t id, const std::shared_ptr<net::DataChannel>& channel);
    void channelOpened();
    void channelClosed(uint32_t id);
    void connectionFailed(uint32_t id);

    // Signalling through the room server (signalling.cpp).
    void sendDescription(uint32_t id, const net::Description& description);
    void sendCandidate(uint32_t id, const net::Candidate& candidate);
    void handleSignal(const nlohmann::json& message);

    // The secure relay through the room server (relay.cpp).
    void takeRelayKey(Peer& peer, const nlohmann::json& key);
    bool sendRelayFrame(uint32_t id, const Peer& peer, const net::binary& frame);
    void handleRelayPacket(const net::binary& packet);

    // Voice frames (voice.cpp).
    void sendOwnFrame(std::span<const int16_t, VoiceFrame::kSamples> samples);
    void sendFrameTo(uint32_t id, Peer& peer, const net::binary& frame);
    void handleVoiceFrame(uint32_t linkId, const net::binary& frame);
    void playVoiceFrame(uint32_t origin, const net::binary& frame);
    // Skips standing voice from the front of a member's stream; returns the bytes skipped.
    int trimPlayback(uint32_t origin, SDL_AudioStream* stream, int queued);

    // Microphone, speaker and their processing (audio.cpp).
    void startAudio();
    void releaseAudio();
    void releaseDepartedPlayback(const std::vector<RosterEntry>& roster);
    static void SDLCALL feedEchoReference(void* engine, const SDL_AudioSpec* spec, float* buffer, int length);
    static void SDLCALL microphoneArrived(void* engine, SDL_AudioStream* stream, int added, int total);
    void renewRelayKeys();
    void closeSocket();
    void transportLost(const std::string& reason);
    void endSession(const std::string& reason);
    void resetSession(const std::string& reason);

    std::atomic<bool> running{false};
    std::atomic<bool> talking{false};
    std::atomic<bool> micMuted{false};
    std::atomic<bool> soundMuted{false};
    std::atomic<float> volume{0.8f};
    std::atomic<bool> noiseCancellation{true};
    std::atomic<bool> echoCancellation{true};
    std::atomic<bool> autoGainControl{true};
    std::mutex stateMutex;
    ClientStatus publicState;
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<std::function<void()>> tasks;
    std::thread worker;
    std::shared_ptr<net::WebSocket> socket;
    net::Configuration peerConfiguration;
    std::map<uint32_t, Peer> peers;
    // Own frames are numbered for the engine's whole life, across reconnections.
    uint32_t nextSequence = 0;
    // Per origin, the sequence number of the last frame taken from it.
    std::unordered_map<uint32_t, uint32_t> lastSequence;
    SDL_AudioDeviceID playbackDevice = 0;
    std::unordered_map<uint32_t, SDL_AudioStream*> playbackStreams;
    // Per member, the least queued at a put over the current window of puts.
    struct PlaybackSlack {
        int least = kMaxPlaybackQueued;
        int puts = 0;
    };
    std::unordered_map<uint32_t, PlaybackSlack> playbackSlack;
    SDL_AudioStream* microphoneStream = nullptr;
    SDL_AudioStream* referenceStream = nullptr;
    // Written by the post-mix tap while the device plays; kept across sessions.
    SDL_AudioSpec referenceInputSpec{SDL_AUDIO_F32, 1, 24000};
    // Bytes the microphone stream has made available and those taken from it
    // since set-up; counted only while the audio path is traced.
    uint64_t microphoneBytesMade = 0;
    uint64_t microphoneBytesTaken = 0;
    // Set by the microphone's put callback when it posted a wake-up for a whole
    // frame; cleared by the audio step before it drains the microphone.
    std::atomic<bool> microphoneWakePosted{false};
    SpeexEchoState* echoState = nullptr;
    SpeexPreprocessState* preprocessState = nullptr;
    bool appliedNoiseCancellation = false;
    bool appliedEchoCancellation = false;
    bool appliedAutoGainControl = false;
    bool talkAnnounced = false;
    uint32_t selfId = 0;
    uint32_t hostId = 0;
    std::string server;
    std::string name;
    std::string code;
    std::string hostKey;
    bool asHost = false;
    bool relayAvailable = false;
    bool relayOnly = false;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ecp_group keyGroup;
    mbedtls_mpi privateKey;
    mbedtls_ecp_point publicKey;
    std::string relayPublicKey;
    uint64_t generation = 0;
    bool sessionEnded = false;
    bool welcomedOnce = false;
    bool reconnectPending = false;
    bool drbgSeeded = false;
    uint32_t retryCount = 0;
    std::chrono::steady_clock::time_point reconnectDeadline{};
    // Set on the worker when the last reference went while it still ran.
    bool releasedOnWorker = false;
};

} // namespace tn
