// JSON faults for people: the parser's message without its error code, a
// syntax error's position as line and column.
#include "platform/json_syntax.h"

#include <string_view>

namespace platform {

std::string JsonErrorText(const nlohmann::json::exception& error)
{
    // The library's message reads "[json.exception.parse_error.101] parse
    // error at line 3, column 14: <what was wrong>", or "... at byte 7: ...";
    // other faults "[json.exception.type_error.302] <what was wrong>".
    std::string_view text = error.what();
    if (const auto code = text.find("] "); text.starts_with("[json.exception.") && code != std::string_view::npos) {
        text.remove_prefix(code + 2);
    }
    for (std::string_view lead : {"parse error at ", "parse error: ", "parse error"}) {
        if (text.starts_with(lead)) {
            text.remove_prefix(lead.size());
            break;
        }
    }
    return std::string(text);
}

} // namespace platform
