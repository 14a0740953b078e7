// The relay's key step: a member's announced key text, then a second
// announcement, taken by one engine whose key pair stays for the whole run.
//
// Input: the first key text, optionally a newline and the second one.

#include "engine.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

// One engine serves all inputs, so the key pair made at initialisation is reused; the test resets
// the per-input state itself.
std::shared_ptr<tn::Engine> engine;

void require(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

// A peer is either fully accepted (key text of exactly 44 characters and a non-zero shared key) or
// left untouched (empty text and an all-zero key); any mix of the two aborts.
void requireConsistent(const tn::Peer& peer)
{
    const bool zero = peer.sharedKey == std::array<unsigned char, 32>{};
    if (peer.relayReady) {
        require(peer.remoteRelayKey.size() == 44, "accepted key text is not 44 characters");
        require(!zero, "accepted key is all zero");
    } else {
        require(peer.remoteRelayKey.empty(), "key text kept without a key");
        require(zero, "key written without being accepted");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    engine = tn::Engine::create();
    engine->renewRelayKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string first(input.substr(0, split));

    // The line list persists across inputs, so it is cleared here to count only the lines this
    // input adds.
    engine->publicState.lines.clear();
    tn::Peer peer;
    // The key text is passed in as a JSON string value.
    engine->takeRelayKey(peer, nlohmann::json(first));
    requireConsistent(peer);
    require(engine->publicState.lines.empty(), "a first key added a line");
    // Without a newline, the whole input was the first key and nothing more is tested.
    if (split == std::string_view::npos)
        return 0;

    const std::string second(input.substr(split + 1));
    const tn::Peer before = peer;
    engine->takeRelayKey(peer, nlohmann::json(second));
    requireConsistent(peer);
    // An accepted key is never replaced. A different second text adds exactly one line and the
    // same text adds none; "K" followed by "K" gives 0 lines.
    if (before.relayReady) {
        require(peer.sharedKey == before.sharedKey && peer.remoteRelayKey == before.remoteRelayKey,
                "an accepted key was replaced");
        require(engine->publicState.lines.size() == (second != first ? 1u : 0u), "changed key line");
    } else {
        // After a rejected first key, the second may or may not be accepted, but either way it
        // adds no line.
        require(engine->publicState.lines.empty(), "a line before any key was accepted");
    }
    return 0;
}
