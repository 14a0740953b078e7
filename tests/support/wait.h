#pragma once

#include "tn/client.h"

#include <chrono>
#include <thread>

namespace tn::test {

// Polls the client until the predicate holds or the time is up; returns the last status.
template <typename Predicate>
ClientStatus waitFor(Client& client, Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    ClientStatus status = client.poll();
    while (!predicate(status) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = client.poll();
    }
    return status;
}

inline bool hasLine(const ClientStatus& status, const std::string& line)
{
    for (const std::string& l : status.lines)
        if (l == line)
            return true;
    return false;
}

// A retry is scheduled and shown: a loss sets the flag a moment before the
// status that names the delay, and a poll between the two sees the bare reason.
inline bool retrying(const ClientStatus& status)
{
    return status.reconnecting && status.status.rfind("Reconnecting in ", 0) == 0;
}

} // namespace tn::test
