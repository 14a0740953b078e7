// The engine's handling of the room server's text messages: the parse and the
// dispatch that the transport's message task runs, with the worker's task
// boundary around it, on an engine without a worker or a socket. The engine
// counts as running, as under its worker, so a lost transport resets the
// session and a later welcome takes the reconnection's path; each input ends
// with the worker's own last step, which must leave nothing of the session.
//
// Input: byte 0 chooses the role (odd: the engine hosts), then lines, each one
// text message as the server would send it.

#include "engine.h"
#include "server_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

std::filesystem::path home;

void require(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored); // abort() skips the atexit clean-up
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The connection log goes to SDL's preferences folder: a private one under
    // TMPDIR, which scripts/fuzz puts in memory, as every log line opens the file.
    home = std::filesystem::temp_directory_path() / ("tn-fuzz-engine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto engine = tn::Engine::create();
    engine->running.exchange(true);
    engine->asHost = (data[0] & 1) != 0;
    engine->name = "Bo";
    engine->code = "12345-67890";
    engine->hostKey = engine->asHost ? std::string(64, 'a') : "";

    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string text(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        if (text.size() > tn::Engine::kMaxServerText)
            continue;
        try {
            engine->handleServerMessage(tn::parseServerText(text));
        } catch (const std::exception& e) {
            engine->addLine(std::string("Network: ") + e.what());
        }
        std::lock_guard lock(engine->stateMutex);
        const tn::ClientStatus& s = engine->publicState;
        require(s.roster.size() <= tn::Engine::kMaxRosterSize, "roster longer than a room holds");
        require(s.lines.size() <= tn::Engine::kMaxLines, "more message lines than kept");
        require(s.isHost == (s.inRoom && s.selfId == s.hostId), "host flag does not follow the ids");
    }

    engine->stop();
    engine->finishRun();
    require(engine->peers.empty(), "links left after the session ended");
    require(!engine->echoState && !engine->preprocessState && !engine->microphoneStream && !engine->referenceStream
                && engine->playbackStreams.empty() && engine->playbackDevice == 0,
            "audio left after the session ended");
    std::lock_guard lock(engine->queueMutex);
    require(engine->tasks.empty(), "tasks left after the session ended");
    return 0;
}
