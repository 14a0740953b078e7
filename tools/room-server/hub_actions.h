#pragma once

#include "room.h"
#include "ws_server.h"

#include <string>
#include <utility>
#include <vector>

namespace tn::server {

// Carries out the hub's answers in order; a connection the hub ends is closed
// as a policy violation (1008) with `closeReason`.
inline void applyActions(WsServer& server, std::vector<Action> actions, const std::string& closeReason = {})
{
    for (auto& a : actions) {
        switch (a.kind) {
        case Action::Kind::sendText:
            server.sendText(a.connection, std::move(a.text));
            break;
        case Action::Kind::sendBinary:
            server.sendBinary(a.connection, std::move(a.bytes));
            break;
        case Action::Kind::close:
            server.close(a.connection, 1008, closeReason);
            break;
        }
    }
}

} // namespace tn::server
