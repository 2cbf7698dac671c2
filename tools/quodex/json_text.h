// Texts from the store in JSON: a path need not be valid UTF-8 (a card's
// folder names come from whatever wrote them), so it is kept twice, readable
// and exact.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quodex::cli {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// Sets object[key] to the readable form and, when the bytes are not valid
// UTF-8, object[key + "_bytes"] to their exact hex.
void PutPath(nlohmann::json& object, const std::string& key, std::string_view path);

// Serialises without ever throwing on invalid UTF-8 (replaced by U+FFFD).
std::string DumpJson(const nlohmann::json& value, int indent = 2);

}  // namespace quodex::cli
