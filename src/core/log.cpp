/*
 * Writes timestamped log lines to standard error and, once also_log_to has supplied a file, to
 * that file as well. Logger's level methods all end in write, which drops entries below a
 * threshold taken from the environment, formats the local time and prints under one mutex. That
 * mutex also guards the copy pointer, so the file can be set while other threads are logging.
 */
#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "core/local_time.h"

namespace vvd {
namespace {

LogLevel threshold() {
    // Read from VVD_LOG once, on first use, so changing the variable later has no effect. Unset or
    // unrecognised text means info.
    static const LogLevel level = [] {
        const char* value = std::getenv("VVD_LOG");
        std::string text = value ? value : "";
        if (text == "debug") return LogLevel::debug;
        if (text == "warning") return LogLevel::warning;
        if (text == "error") return LogLevel::error;
        return LogLevel::info;
    }();
    return level;
}

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
    }
    return "?";
}

std::mutex& log_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::FILE* log_copy = nullptr;  // guarded by log_mutex()

}  // namespace

void also_log_to(std::FILE* file) {
    std::lock_guard lock(log_mutex());
    log_copy = file;
}

void Logger::write(LogLevel level, std::string_view text) const {
    // Relies on LogLevel being declared from least to most severe.
    if (level < threshold()) return;
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm local = local_time(seconds);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard lock(log_mutex());
    for (std::FILE* out : {stderr, log_copy}) {
        if (out == nullptr) continue;
        std::fprintf(out, "%s.%03d %s [%.*s] %.*s\n", stamp, millis, level_name(level),
                     static_cast<int>(name_.size()), name_.data(), static_cast<int>(text.size()),
                     text.data());
        std::fflush(out);
    }
}

}  // namespace vvd
