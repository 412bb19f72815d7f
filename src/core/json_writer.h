#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace vvd {

// The one JSON output form of the system: ", " and ": " separators (or "," and ":" when compact),
// everything outside space..tilde as \u escapes with lowercase hex (surrogate pairs above U+FFFF),
// the usual short escapes, "/" unescaped, no line feed. Object members keep their order.
std::string write_json(const boost::json::value& value, bool compact = false);

// Appends one JSON string literal in that form.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace vvd
