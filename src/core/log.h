#pragma once

#include <cstdio>
#include <string_view>

namespace vvd {

enum class LogLevel { debug, info, warning, error };

// Every entry from now on also appended to this open file, which stays open until the process
// ends (the update process's log beside its plan).
void also_log_to(std::FILE* file);

// A named logger per subsystem, writing one line per entry to standard error.
// Never pass keys, tokens, secrets, passwords, clipboard text or file content.
class Logger {
  public:
    explicit constexpr Logger(std::string_view name) : name_(name) {}
    void debug(std::string_view text) const { write(LogLevel::debug, text); }
    void info(std::string_view text) const { write(LogLevel::info, text); }
    void warning(std::string_view text) const { write(LogLevel::warning, text); }
    void error(std::string_view text) const { write(LogLevel::error, text); }

  private:
    void write(LogLevel level, std::string_view text) const;
    std::string_view name_;
};

}  // namespace vvd
