#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace tn::net {

using binary = std::vector<std::byte>;
// A received or sent message: binary bytes or text.
using message_variant = std::variant<binary, std::string>;

} // namespace tn::net
