/*
 * Keeps at most one Engine behind a mutex and mirrors every user setting in a cache, so a new
 * engine starts with the current values. connect stops the old engine and starts a fresh one;
 * disconnect and the destructor stop and drop it. poll copies the engine's public state for the
 * window each frame, and chat text is cut to a byte limit, then sent from the engine's worker.
 */
#include "tn/client.h"

#include "client_access.h"
#include "engine.h"
#include "tn/text.h"

#include <nlohmann/json.hpp>

namespace tn {

namespace {

// Byte limit handed to utf8CutLength when chat text is cut.
constexpr size_t kMaxChatBytes = 1000;

// Every setter keeps the value for later engines and hands it to the current one.
template <typename T>
void store(std::mutex& mutex, T& cached, const std::shared_ptr<Engine>& engine, std::atomic<T> Engine::*live, T value)
{
    // connect copies the cache under this same lock, so a value set meanwhile either reaches the
    // cache before the copy or reaches the new engine after it.
    std::lock_guard lock(mutex);
    cached = value;
    if (engine)
        ((*engine).*live).exchange(value);
}

} // namespace

// The defaults match the Engine's own atomics.
struct Client::Impl {
    std::mutex mutex;
    std::shared_ptr<Engine> engine;
    bool talking = false;
    bool micMuted = false;
    bool soundMuted = false;
    float volume = 0.8f;
    bool noiseCancellation = true;
    bool echoCancellation = true;
    bool autoGainControl = true;
};

std::shared_ptr<Engine> ClientAccess::engine(Client& client)
{
    // A copy of the pointer is returned, so the caller keeps the engine alive even if disconnect
    // drops it meanwhile.
    std::lock_guard lock(client.impl->mutex);
    return client.impl->engine;
}

Client::Client() : impl(std::make_unique<Impl>())
{
    // The first peer link of a process would otherwise wait for plugins and a DTLS
    // certificate: they are made in the background from the start.
    net::preload();
}

Client::~Client()
{
    {
        std::lock_guard lock(impl->mutex);
        if (impl->engine) {
            // stop joins the worker unless called on it, so the engine is finished before the
            // reference goes.
            impl->engine->stop();
            impl->engine.reset();
        }
    }
}

void Client::connect(const std::string& server, const std::string& name, const std::string& code, bool asHost,
                     const std::string& hostKey)
{
    // Held for the whole call, so poll and the setters wait until the new engine is in place.
    std::lock_guard lock(impl->mutex);
    if (impl->engine)
        impl->engine->stop();

    auto engine = Engine::create();
    engine->server = server;
    engine->name = name;
    engine->code = code;
    engine->asHost = asHost;
    engine->hostKey = hostKey;
    // The cached settings go in before begin, so the worker's first audio step already sees them.
    engine->talking.exchange(impl->talking);
    engine->micMuted.exchange(impl->micMuted);
    engine->soundMuted.exchange(impl->soundMuted);
    engine->volume.exchange(impl->volume);
    engine->noiseCancellation.exchange(impl->noiseCancellation);
    engine->echoCancellation.exchange(impl->echoCancellation);
    engine->autoGainControl.exchange(impl->autoGainControl);

    impl->engine = engine; // the old engine, already joined, is destroyed here
    // Set before begin: the worker's loop runs only while it is true, and push refuses tasks until
    // then.
    engine->running.exchange(true);
    engine->begin();
}

void Client::disconnect()
{
    std::lock_guard lock(impl->mutex);
    if (!impl->engine)
        return;
    impl->engine->stop();
    impl->engine.reset();
}

ClientStatus Client::poll()
{
    std::lock_guard lock(impl->mutex);
    // Without an engine the window gets a default status.
    if (!impl->engine)
        return {};
    std::shared_ptr<Engine> engine = impl->engine;
    // Nested inside the client's mutex; the order is client mutex, then state mutex.
    std::lock_guard stateLock(engine->stateMutex);
    return engine->publicState;
}

void Client::setTalking(bool talking) { store(impl->mutex, impl->talking, impl->engine, &Engine::talking, talking); }

void Client::setMicMuted(bool muted) { store(impl->mutex, impl->micMuted, impl->engine, &Engine::micMuted, muted); }

void Client::setSoundMuted(bool muted)
{
    store(impl->mutex, impl->soundMuted, impl->engine, &Engine::soundMuted, muted);
}

// A value of 1.3 is stored as 1.0, and -0.2 as 0.
void Client::setVolume(float volume)
{
    // NaN fails both comparisons and passes through unchanged, as callers expect.
    if (volume < 0.0f)
        volume = 0.0f;
    else if (volume > 1.0f)
        volume = 1.0f;
    store(impl->mutex, impl->volume, impl->engine, &Engine::volume, volume);
}

void Client::setNoiseCancellation(bool enabled)
{
    store(impl->mutex, impl->noiseCancellation, impl->engine, &Engine::noiseCancellation, enabled);
}

void Client::setEchoCancellation(bool enabled)
{
    store(impl->mutex, impl->echoCancellation, impl->engine, &Engine::echoCancellation, enabled);
}

void Client::setAutoGainControl(bool enabled)
{
    store(impl->mutex, impl->autoGainControl, impl->engine, &Engine::autoGainControl, enabled);
}

void Client::sendChat(const std::string& text)
{
    std::lock_guard lock(impl->mutex);
    if (!impl->engine)
        return;
    std::shared_ptr<Engine> engine = impl->engine;
    // The lambda holds a strong reference, so the engine outlives the queued task. Empty text is
    // dropped on the worker; push's result is ignored, so a full or stopped queue loses the
    // message.
    std::string cut = text.substr(0, utf8CutLength(text, kMaxChatBytes));
    engine->push([engine, cut = std::move(cut)] {
        if (!cut.empty())
            engine->sendJson({{"type", "chat"}, {"text", cut}});
    });
}

} // namespace tn
