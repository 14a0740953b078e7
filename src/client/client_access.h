#pragma once

#include "tn/client.h"

#include <memory>

namespace tn {

class Engine;

// Lets the engine's own tests look behind the facade.
struct ClientAccess {
    static std::shared_ptr<Engine> engine(Client& client);
};

} // namespace tn
