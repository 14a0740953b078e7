#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tn {

// Deepest nesting of arrays and objects taken from the room server; its own
// messages need four levels.
inline constexpr size_t kMaxServerJsonDepth = 64;

// Parses one text message from the room server. Text that is not JSON throws the
// JSON library's parse error; JSON nested deeper than maxServerJsonDepth throws
// std::runtime_error before any of it is built, because copying, writing and
// comparing a value recurse through it.
nlohmann::json parseServerText(const std::string& text);

// A member id as the room server writes it: a number or a boolean, converted as the
// JSON library converts to a 32-bit unsigned integer.
uint32_t readMemberId(const nlohmann::json& value);

} // namespace tn
