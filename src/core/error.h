#pragma once

#include <stdexcept>
#include <string>

namespace vvd {

// A failure with a short user-readable text; the boundary that catches it decides who sees it.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& text) : std::runtime_error(text) {}
};

// A wait that ran out of time. Its text is empty by convention.
class Timeout : public Error {
  public:
    Timeout() : Error("") {}
};

}  // namespace vvd
