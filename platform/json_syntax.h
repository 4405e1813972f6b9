// JSON that people write (registry files, handset profiles, scenarios): a
// syntax error said the way an editor shows it, by line and column, without
// the parser library's internal error codes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace platform {

// "line 3, column 14: syntax error while parsing object key - unexpected '}';
// expected string literal".
std::string JsonSyntaxError(const nlohmann::json::parse_error& error);

} // namespace platform
