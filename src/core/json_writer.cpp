#include "core/json_writer.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "core/error.h"
#include "core/utf8.h"

namespace vvd {
namespace {

void append_escape(std::string& out, unsigned unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// Python's float repr: shortest round trip, always with a fraction or an exponent.
void append_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, end - buf);
    out += text;
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const boost::json::value& v, bool compact) {
    const char* member_sep = compact ? "," : ", ";
    const char* key_sep = compact ? ":" : ": ";
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case boost::json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case boost::json::kind::double_:
            append_double(out, v.get_double());
            break;
        case boost::json::kind::string:
            append_json_string(out, v.get_string());
            break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.get_array()) {
                if (!first) out += member_sep;
                first = false;
                append_value(out, item, compact);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : v.get_object()) {
                if (!first) out += member_sep;
                first = false;
                append_json_string(out, member.key());
                out += key_sep;
                append_value(out, member.value(), compact);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
    out += '"';
    for (char32_t cp : utf8::code_points(utf8)) {
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
            char32_t v = cp - 0x10000;
            append_escape(out, 0xD800 + (v >> 10));
            append_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_escape(out, cp);
        }
    }
    out += '"';
}

std::string write_json(const boost::json::value& value, bool compact) {
    std::string out;
    append_value(out, value, compact);
    return out;
}

}  // namespace vvd
