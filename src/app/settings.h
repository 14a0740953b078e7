#pragma once

#include <cstddef>
#include <string>

namespace tn {

inline constexpr const char* kDefaultServerUrl = "wss://rooms.talvonesku.example/v2";
inline constexpr const char* kOlderDefaultServerUrl = "wss://talvonesku.example/rooms";

// Writes at most size - 1 bytes of text (stopping at a zero byte, and never
// inside a UTF-8 character) and a terminating zero.
void copyToBuffer(char* destination, size_t size, const std::string& text);

std::string generateRoomCode();
std::string generateHostKey();

struct Settings {
    char name[33];
    char server[512];
    char joinCode[32];
    std::string code;
    std::string hostKey;
    std::string settingsPath;
    bool noise = true;
    bool echo = true;
    bool agc = true;
    bool openMic = false;
    float volume = 0.8f;

    Settings();

    void load();
    void repair();
    void save() const;
    // The exact text that save() writes.
    std::string serialise() const;
};

// The settings file inside SDL's per-user folder; empty when there is none.
std::string defaultSettingsPath();

} // namespace tn
