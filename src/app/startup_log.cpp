/*
 * Describes a start-up failure as text and appends it, with time and version, to a log in the data
 * directory.
 */
#include "app/startup_log.h"

#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "core/local_time.h"
#include "core/version.h"

namespace vvd {

void write_startup_error(const std::filesystem::path& data_dir, const std::string& report,
                         std::time_t now) {
    std::filesystem::create_directories(data_dir);
    std::filesystem::path log = data_dir / "host-startup-error.log";
    std::error_code ec;
    // Checked before appending, so the last report may carry the file over the limit. The next
    // call then moves it aside, replacing the previous old log.
    if (std::filesystem::exists(log, ec) && std::filesystem::file_size(log) > STARTUP_LOG_LIMIT) {
        std::filesystem::rename(log, data_dir / "host-startup-error.previous.log");
    }
    std::tm local = local_time(now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << stamp << " Vivavivodo " << VERSION << "\n" << report;
    if (!report.empty() && report.back() != '\n') out << "\n";
    // Closing first lets the check see errors from the final flush.
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), log.string());
}

std::string failure_report(const std::exception& failure) {
    // The reference has a polymorphic type, so typeid names the class actually thrown.
    const char* mangled = typeid(failure).name();
    int status = 0;
    // The result is allocated with malloc, hence free as its deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    // "St13runtime_error" becomes "std::runtime_error"; if decoding fails, the raw name is used.
    std::string kind = status == 0 && demangled ? demangled.get() : mangled;
    return "Uncaught failure in the start-up sequence\n" + kind + ": " + failure.what() + "\n";
}

}  // namespace vvd
