// Our JSON writer against Boost.JSON: any document Boost.JSON parses, written in both layouts,
// must parse again to the same value. Non-finite numbers are the one exception: they are written
// as NaN / Infinity, which no strict parser reads back. Boost.JSON 1.81 reads long decimals to
// within an ulp only, so doubles are compared exactly through std::from_chars and loosely
// through Boost.JSON.
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_writer.h"

namespace {

bool finite_throughout(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::double_:
            return std::isfinite(v.get_double());
        case boost::json::kind::array:
            for (const auto& item : v.get_array())
                if (!finite_throughout(item)) return false;
            return true;
        case boost::json::kind::object:
            for (const auto& member : v.get_object())
                if (!finite_throughout(member.value())) return false;
            return true;
        default:
            return true;
    }
}

bool pure_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

// The writer is exact: its text of every double reads back as that double.
void check_exact_doubles(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::double_: {
            std::string text = vvd::write_json(v);
            double back = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
            if (ec != std::errc() || end != text.data() + text.size() || back != v.get_double())
                std::abort();
            break;
        }
        case boost::json::kind::array:
            for (const auto& item : v.get_array()) check_exact_doubles(item);
            break;
        case boost::json::kind::object:
            for (const auto& member : v.get_object()) check_exact_doubles(member.value());
            break;
        default:
            break;
    }
}

bool near(double a, double b) {
    return a == b || std::nextafter(a, b) == b || std::nextafter(std::nextafter(a, b), b) == b;
}

// Equal values, with doubles allowed to differ by Boost.JSON's reading error.
bool same(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() || b.is_double()) {
        return a.is_double() && b.is_double() && near(a.get_double(), b.get_double());
    }
    if (a.is_array() && b.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i])) return false;
        return true;
    }
    if (a.is_object() && b.is_object()) {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->key() != j->key() || !same(i->value(), j->value())) return false;
        return true;
    }
    return a == b;
}

void round_trip(const boost::json::value& value, bool compact) {
    std::string text = vvd::write_json(value, compact);
    if (!pure_ascii(text)) std::abort();
    boost::system::error_code ec;
    boost::json::value again = boost::json::parse(text, ec);
    if (ec || !same(again, value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(input, ec);
    if (ec || !finite_throughout(value)) return 0;
    check_exact_doubles(value);
    round_trip(value, false);
    round_trip(value, true);
    return 0;
}
