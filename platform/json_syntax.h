// JSON that people write (registry files, handset profiles, scenarios): a
// syntax error said the way an editor shows it, by line and column, and
// any other fault of the parser library, without its internal error codes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace platform {

// "line 3, column 14: syntax error while parsing object key - unexpected '}';
// expected string literal"; "type must be number, but is string".
std::string JsonErrorText(const nlohmann::json::exception& error);

} // namespace platform
