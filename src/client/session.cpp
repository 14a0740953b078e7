/*
 * Runs the room connection's life cycle. transportLost tears a live session down and schedules a
 * retry after a growing delay, and reconnectCheck opens again once that delay has passed.
 * endSession stops for good, so no retry follows. Both teardown paths bump generation, close the
 * socket and then share resetSession, which closes every peer, releases audio and clears the
 * published state under stateMutex.
 */
#include "engine.h"

#include <algorithm>

namespace tn {

void Engine::reconnectCheck()
{
    if (!reconnectPending || sessionEnded || std::chrono::steady_clock::now() < reconnectDeadline)
        return;
    reconnectPending = false;
    try {
        open();
    } catch (const std::exception& e) {
        transportLost(e.what());
    }
}

void Engine::transportLost(const std::string& reason)
{
    if (sessionEnded || !running)
        return;
    logConnection("Transport lost: " + reason);
    ++generation;
    closeSocket();
    resetSession(reason);

    const uint32_t losses = retryCount++;
    // retryCount is read before it is incremented, so losses 0 to 4 wait 1, 2, 4, 8 and then 15
    // seconds (16 is capped by min). Every later loss waits 15, and the losses > 4 test keeps the
    // shift small.
    const long delaySeconds = losses > 4 ? 15 : std::min(1L << losses, 15L);
    reconnectPending = true;
    reconnectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(delaySeconds);
    {
        std::lock_guard lock(stateMutex);
        publicState.reconnecting = true;
    }
    const std::string status = "Reconnecting in " + std::to_string(delaySeconds) + "s: " + reason;
    std::lock_guard lock(stateMutex);
    publicState.status = status;
}

void Engine::endSession(const std::string& reason)
{
    sessionEnded = true;
    reconnectPending = false;
    logConnection("Session ended: " + reason);
    ++generation;
    closeSocket();
    resetSession(reason);
    std::lock_guard lock(stateMutex);
    publicState.reconnecting = false;
}

void Engine::resetSession(const std::string& reason)
{
    while (!peers.empty())
        closePeer(peers.begin()->first);
    releaseAudio();
    selfId = 0;
    hostId = 0;
    talkAnnounced = false;
    std::lock_guard lock(stateMutex);
    publicState.inRoom = false;
    publicState.isHost = false;
    publicState.roster.clear();
    publicState.status = reason;
    publicState.detail = reason;
}

} // namespace tn
