#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string_view>

// How viewer commands' fields are read where the viewer may send numbers, booleans or texts.
namespace vvd {

// A JSON number as it is, true as 1, false as 0, or a text that spells a decimal number
// ("0.5", "-1", "2e-1"). Anything else, a missing member included, throws vvd::Error.
double read_real(const boost::json::object& data, std::string_view name);

// As read_real, but a whole number: JSON numbers are truncated toward zero, texts must spell
// a whole number with an optional sign; NaN, infinities and fractional texts throw. Values
// beyond the 64-bit range saturate.
std::int64_t read_whole(const boost::json::object& data, std::string_view name);

// true, a number other than 0, a non-empty text, array or object. A missing member is false.
bool truthy(const boost::json::value* value);
bool truthy(const boost::json::object& data, std::string_view name);

}  // namespace vvd
