#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tn {

struct RosterEntry {
    uint32_t id = 0;
    std::string name;
    bool talking = false;
};

// A copy of the engine's public state; shares nothing with the engine.
struct ClientStatus {
    bool inRoom = false;
    bool isHost = false;
    bool reconnecting = false;
    uint32_t selfId = 0;
    uint32_t hostId = 0;
    std::string roomCode;
    std::string status = "Disconnected";
    std::string detail;
    std::vector<RosterEntry> roster;
    std::vector<std::string> lines;
    uint64_t voicePacketsSent = 0;
    uint64_t voicePacketsReceived = 0;
    uint64_t relayPacketsSent = 0;
    uint64_t relayPacketsReceived = 0;
    // Every line ever added to `lines`, trimmed ones included: tells a reader
    // which lines of a new copy it has seen, also when texts repeat.
    uint64_t linesAdded = 0;
};

// The one door into the voice engine. No call reports an error: outcomes show
// in the next poll(). Every call is safe from any thread.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void connect(const std::string& server, const std::string& name, const std::string& code, bool asHost,
                 const std::string& hostKey);
    void disconnect();
    ClientStatus poll();

    void setTalking(bool talking);
    void setMicMuted(bool muted);
    void setSoundMuted(bool muted);
    void setVolume(float volume);
    void setNoiseCancellation(bool enabled);
    void setEchoCancellation(bool enabled);
    void setAutoGainControl(bool enabled);

    void sendChat(const std::string& text);

private:
    friend struct ClientAccess;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace tn
