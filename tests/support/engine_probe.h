#pragma once

// Reaches behind a Client to its engine's worker: feeds own voice frames the way
// the audio step will, and reads the link table, which only the worker may touch.

#include "client_access.h"
#include "engine.h"

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tn::test {

// Runs `work` on the client's worker and returns its result; nullopt when the
// engine is gone or the worker did not get to it in time.
template <typename Work>
auto onWorker(Client& client, Work work, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    -> std::optional<decltype(work(std::declval<Engine&>()))>
{
    using Result = decltype(work(std::declval<Engine&>()));
    const std::shared_ptr<Engine> engine = ClientAccess::engine(client);
    if (!engine)
        return std::nullopt;
    // Shared with the task, which may run after a timed-out wait gave up.
    auto result = std::make_shared<std::promise<Result>>();
    auto future = result->get_future();
    if (!engine->push([engine, result, work] { result->set_value(work(*engine)); }))
        return std::nullopt;
    if (future.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// Links whose voice channel is open.
inline size_t openLinks(Client& client)
{
    return onWorker(client,
                    [](Engine& e) {
                        size_t open = 0;
                        for (const auto& [id, peer] : e.peers)
                            open += peer.channel && peer.channel->isOpen();
                        return open;
                    })
        .value_or(0);
}

inline std::vector<uint32_t> linkedIds(Client& client)
{
    return onWorker(client,
                    [](Engine& e) {
                        std::vector<uint32_t> ids;
                        for (const auto& [id, peer] : e.peers)
                            ids.push_back(id);
                        return ids;
                    })
        .value_or(std::vector<uint32_t>{});
}

inline std::array<int16_t, VoiceFrame::kSamples> samplePattern(int seed)
{
    std::array<int16_t, VoiceFrame::kSamples> samples{};
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(seed * 131 + static_cast<int>(i) * 67 - 16000);
    return samples;
}

// Sends `count` own frames at the talking pace of one per 20 ms.
inline void talk(Client& client, int count, int seed = 0)
{
    for (int i = 0; i < count; ++i) {
        onWorker(client, [samples = samplePattern(seed + i)](Engine& e) {
            e.sendOwnFrame(samples);
            return true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Polls until `done` holds or the time is up; returns the last answer.
template <typename Done> bool eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace tn::test
