#include "ca_bundle.h"
#include "engine.h"
#include "server_json.h"

#include <SDL3/SDL_filesystem.h>
#include <SDL3/SDL_stdinc.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>

namespace tn {

namespace {

std::string writeCaBundle()
{
    char* folder = SDL_GetPrefPath("TalvoNesku", "TalvoNesku");
    if (!folder)
        throw std::runtime_error("Could not access certificate storage");
    std::string path = std::string(folder) + "ca-bundle.pem";
    SDL_free(folder);

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("Could not write trusted CA bundle");
    bool written = true;
    for (size_t i = 0; i < caBundlePieceCount && written; ++i)
        written = std::fputs(caBundlePieces[i], file) >= 0 && std::fputc('\n', file) != EOF;
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("Could not write trusted CA bundle");
    return path;
}

// Written at the first secure open of the run; a failed write leaves the static
// uninitialised, so the next secure open tries again.
const std::string& caBundlePath()
{
    static const std::string path = writeCaBundle();
    return path;
}

// Brackets outside strings, counted without recursion; a text that passes cannot
// parse into anything deeper.
bool nestedDeeperThan(const std::string& text, size_t limit)
{
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string;
            // in {"a":"[["} the brackets inside the string are not counted and depth peaks at 1.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Counted on the way in: with a limit of 64 the 65th opener returns at once, without
            // scanning the rest.
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace

nlohmann::json parseServerText(const std::string& text)
{
    if (nestedDeeperThan(text, kMaxServerJsonDepth))
        throw std::runtime_error("Server message nested too deeply");
    return nlohmann::json::parse(text);
}

void Engine::open()
{
    ++generation;
    renewRelayKeys();
    logConnection(retryCount == 0 ? "Opening room transport" : "Retrying room transport");
    {
        std::lock_guard lock(stateMutex);
        publicState.status = "Connecting to room server...";
    }

    // The callbacks hold only a weak pointer, so the socket does not keep the engine alive, and a
    // failed lock() drops the event.
    const std::weak_ptr<Engine> weak = weak_from_this();
    const uint64_t openGeneration = generation;

    net::WebSocketConfiguration config;
    config.disableTlsVerification = false;
    config.connectionTimeout = std::chrono::milliseconds(12000);
    config.pingInterval = std::chrono::milliseconds(15000);
    config.maxOutstandingPings = 3;
    config.maxMessageSize = kMaxServerText;
    if (server.rfind("wss://", 0) == 0)
        config.caCertificatePemFile = caBundlePath();

    socket = std::make_shared<net::WebSocket>(config);
    socket->onOpen([weak, openGeneration] {
        if (auto engine = weak.lock())
            engine->postFor(openGeneration, [engine] { engine->requestMembership(); });
    });
    socket->onMessage([weak, openGeneration](net::message_variant message) {
        if (auto* received = std::get_if<std::string>(&message)) {
            // Text longer than kMaxServerText is dropped here as well, matching the maxMessageSize
            // set above.
            if (received->size() > kMaxServerText)
                return;
            if (auto engine = weak.lock())
                engine->postFor(openGeneration, [engine, text = std::move(*received)] {
                    engine->handleServerMessage(parseServerText(text));
                });
        } else {
            auto& bytes = std::get<net::binary>(message);
            if (bytes.size() != kRelayPacketSize)
                return;
            if (auto engine = weak.lock())
                engine->postFor(openGeneration,
                                [engine, bytes = std::move(bytes)] { engine->handleRelayPacket(bytes); });
        }
    });
    socket->onClosed([weak, openGeneration] {
        if (auto engine = weak.lock())
            engine->postFor(openGeneration, [engine] { engine->transportLost("Room transport closed"); });
    });
    socket->onError([weak, openGeneration](std::string error) {
        if (auto engine = weak.lock())
            engine->postFor(openGeneration, [engine, error = std::move(error)] {
                engine->addLine("Server: " + error);
                engine->transportLost("Server: " + error);
            });
    });
    socket->open(server);
}

void Engine::closeSocket()
{
    if (!socket)
        return;
    socket->resetCallbacks();
    socket->close();
    socket.reset();
}

void Engine::sendJson(const nlohmann::json& value)
{
    if (!socket || !socket->isOpen())
        return;
    socket->send(value.dump());
}

void Engine::requestMembership()
{
    logConnection("Room transport open; requesting membership");
    if (asHost)
        sendJson({{"type", "create"}, {"name", name}, {"code", code}, {"hostKey", hostKey}});
    else
        sendJson({{"type", "join"}, {"name", name}, {"code", code}});
}

} // namespace tn
