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

} // namespace tn::test
