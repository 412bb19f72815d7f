#include "remote/command_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/error.h"

namespace vvd {
namespace {

constexpr auto INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr auto INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?, and nothing else (no spaces,
// no "inf" or "nan"). Parsed without the locale, which the window toolkit may have changed.
std::optional<double> parse_decimal(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t mantissa = i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    const std::size_t mantissa_end = i;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        if (i == text.size()) return std::nullopt;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0;
    std::string_view unsigned_text = text.substr(mantissa);
    auto [end, ec] =
        std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value,
                        std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow by the place of the first significant digit.
        long long magnitude = exponent;
        long long place = static_cast<long long>(int_digits);
        for (std::size_t k = mantissa; k < mantissa_end; ++k) {
            if (text[k] == '.') continue;
            if (text[k] != '0') break;
            --place;
        }
        magnitude += place;
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> parse_whole(std::string_view text) {
    bool negative = false;
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k) {
        if (!is_digit(text[k])) return std::nullopt;
    }
    // Parsed with the sign so that the most negative value still fits.
    std::string digits = (negative ? "-" : "") + std::string(text.substr(i));
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return negative ? INT64_MIN_VALUE : INT64_MAX_VALUE;
    if (ec != std::errc()) return std::nullopt;
    return value;
}

const boost::json::value& member(const boost::json::object& data, std::string_view name,
                                 std::string_view kind) {
    const boost::json::value* value = data.if_contains(name);
    if (value == nullptr) throw Error("Missing " + std::string(kind) + ": " + std::string(name));
    return *value;
}

}  // namespace

double read_real(const boost::json::object& data, std::string_view name) {
    const boost::json::value& value = member(data, name, "number");
    switch (value.kind()) {
        case boost::json::kind::double_:
            return value.get_double();
        case boost::json::kind::int64:
            return static_cast<double>(value.get_int64());
        case boost::json::kind::uint64:
            return static_cast<double>(value.get_uint64());
        case boost::json::kind::bool_:
            return value.get_bool() ? 1.0 : 0.0;
        case boost::json::kind::string:
            if (auto parsed = parse_decimal(value.get_string())) return *parsed;
            break;
        default:
            break;
    }
    throw Error("Invalid number: " + std::string(name));
}

std::int64_t read_whole(const boost::json::object& data, std::string_view name) {
    const boost::json::value& value = member(data, name, "whole number");
    switch (value.kind()) {
        case boost::json::kind::int64:
            return value.get_int64();
        case boost::json::kind::uint64:
            return value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX_VALUE)
                       ? INT64_MAX_VALUE
                       : static_cast<std::int64_t>(value.get_uint64());
        case boost::json::kind::bool_:
            return value.get_bool() ? 1 : 0;
        case boost::json::kind::double_: {
            double d = value.get_double();
            if (!std::isfinite(d)) break;
            d = std::trunc(d);
            // 2^63 is the first double beyond the range; every smaller one converts exactly.
            if (d >= 9223372036854775808.0) return INT64_MAX_VALUE;
            if (d < -9223372036854775808.0) return INT64_MIN_VALUE;
            return static_cast<std::int64_t>(d);
        }
        case boost::json::kind::string:
            if (auto parsed = parse_whole(value.get_string())) return *parsed;
            break;
        default:
            break;
    }
    throw Error("Invalid whole number: " + std::string(name));
}

bool truthy(const boost::json::value* value) {
    if (value == nullptr) return false;
    switch (value->kind()) {
        case boost::json::kind::null:
            return false;
        case boost::json::kind::bool_:
            return value->get_bool();
        case boost::json::kind::int64:
            return value->get_int64() != 0;
        case boost::json::kind::uint64:
            return value->get_uint64() != 0;
        case boost::json::kind::double_:
            return value->get_double() != 0.0;  // NaN counts as true
        case boost::json::kind::string:
            return !value->get_string().empty();
        case boost::json::kind::array:
            return !value->get_array().empty();
        case boost::json::kind::object:
            return !value->get_object().empty();
    }
    return false;
}

bool truthy(const boost::json::object& data, std::string_view name) {
    return truthy(data.if_contains(name));
}

}  // namespace vvd
