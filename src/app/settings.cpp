#include "settings.h"

#include "tn/text.h"

#include <SDL3/SDL_filesystem.h>
#include <SDL3/SDL_stdinc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tn {

namespace {

std::random_device randomDevice;

uint32_t draw() { return static_cast<uint32_t>(randomDevice()); }

// Length of a trailing sequence that a byte-counting cut left incomplete: a lead
// byte whose continuation bytes all stand at the end but are too few.
size_t incompleteTailLength(const std::string& text)
{
    const size_t size = text.size();
    for (size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue;
        size_t needed = 0;
        if (byte >= 0xC2 && byte <= 0xDF)
            needed = 2;
        else if (byte >= 0xE0 && byte <= 0xEF)
            needed = 3;
        else if (byte >= 0xF0 && byte <= 0xF4)
            needed = 4;
        return needed > back ? back : 0;
    }
    return 0;
}

// Keeps as much of a stored text as can be written: an incomplete last character
// is dropped, any other invalid byte becomes U+FFFD when serialised.
std::string writable(const std::string& text) { return text.substr(0, text.size() - incompleteTailLength(text)); }

// JSON has no infinity: a volume beyond float range would be written as null
// and lost at the next load, so it saturates at the largest finite float.
float storableVolume(double value)
{
    if (std::isnan(value))
        return 0.8f;
    constexpr double kLargest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -kLargest, kLargest));
}

bool writeWhole(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

void copyToBuffer(char* destination, size_t size, const std::string& text)
{
    if (size == 0)
        return;
    // Whole characters only: a name cut inside one is not UTF-8, and the room
    // server could never be sent it.
    const std::string_view whole(text.c_str(), std::strlen(text.c_str()));
    const size_t length = utf8CutLength(whole, size - 1);
    std::memcpy(destination, text.data(), length);
    destination[length] = '\0';
}

std::string generateRoomCode()
{
    std::string code;
    for (int digit = 0; digit < 10; ++digit) {
        uint64_t product = 0;
        do {
            product = uint64_t{draw()} * 10;
        } while (static_cast<uint32_t>(product) < 6);
        code += static_cast<char>('0' + (product >> 32));
        if (digit == 4)
            code += '-';
    }
    return code;
}

std::string generateHostKey()
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 64; ++i)
        key += digits[draw() >> 28];
    return key;
}

Settings::Settings() : code(generateRoomCode()), hostKey(generateHostKey())
{
    copyToBuffer(name, sizeof name, "Player");
    copyToBuffer(server, sizeof server, kDefaultServerUrl);
    copyToBuffer(joinCode, sizeof joinCode, "");
}

std::string defaultSettingsPath()
{
    char* folder = SDL_GetPrefPath("TalvoNesku", "TalvoNesku");
    if (!folder)
        return {};
    std::string path = std::string(folder) + "settings.json";
    SDL_free(folder);
    return path;
}

void Settings::load()
{
    if (settingsPath.empty())
        return;
    nlohmann::json root;
    try {
        std::ifstream in(settingsPath, std::ios::binary);
        if (!in)
            return;
        std::stringstream content;
        content << in.rdbuf();
        root = nlohmann::json::parse(content.str());
    } catch (const std::exception&) {
        return;
    }
    if (!root.is_object())
        return;

    // A member of the wrong type ends the load there; earlier members stay loaded.
    auto text = [&root](const char* key, auto&& store, auto&& absent) {
        const auto it = root.find(key);
        if (it == root.end()) {
            absent();
            return true;
        }
        if (!it->is_string())
            return false;
        store(it->template get_ref<const std::string&>());
        return true;
    };
    auto flag = [&root](const char* key, bool& field) {
        const auto it = root.find(key);
        if (it == root.end()) {
            field = true;
            return true;
        }
        if (!it->is_boolean())
            return false;
        field = it->template get<bool>();
        return true;
    };

    if (!text(
            "name", [this](const std::string& v) { copyToBuffer(name, sizeof name, v); },
            [this] { copyToBuffer(name, sizeof name, "Player"); }))
        return;
    if (!text(
            "server", [this](const std::string& v) { copyToBuffer(server, sizeof server, v); },
            [this] { copyToBuffer(server, sizeof server, kDefaultServerUrl); }))
        return;
    if (!text(
            "code", [this](const std::string& v) { code = v; }, [] {}))
        return;
    if (!text(
            "hostKey", [this](const std::string& v) { hostKey = v; }, [] {}))
        return;
    if (!flag("noise", noise) || !flag("echo", echo) || !flag("agc", agc))
        return;

    const auto it = root.find("volume");
    if (it == root.end())
        volume = 0.8f;
    else if (it->is_boolean())
        volume = it->get<bool>() ? 1.0f : 0.0f;
    else if (it->is_number()) {
        volume = storableVolume(it->get<double>());
    }
}

void Settings::repair()
{
    if (std::strcmp(server, kOlderDefaultServerUrl) == 0)
        copyToBuffer(server, sizeof server, kDefaultServerUrl);
    if (code.size() != 11 || code[5] != '-' || code.find_first_not_of("0123456789-") != std::string::npos)
        code = generateRoomCode();
    if (hostKey.size() != 64)
        hostKey = generateHostKey();
}

std::string Settings::serialise() const
{
    const nlohmann::json root = {
        {"agc", agc},
        {"code", writable(code)},
        {"echo", echo},
        {"hostKey", writable(hostKey)},
        {"name", writable(name)},
        {"noise", noise},
        {"server", writable(server)},
        {"volume", static_cast<double>(storableVolume(volume))},
    };
    return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Settings::save() const
{
    if (settingsPath.empty())
        return;
    try {
        const std::string text = serialise();
        // The file holds the host key: owner-only, and replaced whole so that an
        // interrupted save never leaves a truncated file behind.
        std::string temporary = settingsPath + ".XXXXXX";
        const int fd = ::mkstemp(temporary.data());
        if (fd < 0)
            return;
        const bool written = ::fchmod(fd, 0600) == 0 && writeWhole(fd, text) && ::fsync(fd) == 0;
        if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), settingsPath.c_str()) != 0)
            ::unlink(temporary.c_str());
    } catch (const std::exception&) {
        // Settings are best effort; the record in memory stays as it is.
    }
}

} // namespace tn
