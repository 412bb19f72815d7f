#pragma once

#include <filesystem>

namespace vvd {

// The three options of the window, all on until the settings file says otherwise.
struct Options {
    bool unattended = true;
    bool autostart = true;
    bool auto_update = true;
};

inline constexpr const char* SETTINGS_FILE = "settings.json";

// Applies "settings.json" to `options` in the order unattended, autostart, auto_update.
// A missing file changes nothing. A file that cannot be read or parsed, or a value that is not
// a JSON boolean, throws; options set before that point keep their new values.
void load_settings(const std::filesystem::path& data_dir, Options& options);

// Writes the whole file through "settings.new" and one rename, creating the folder first.
void save_settings(const std::filesystem::path& data_dir, const Options& options);

}  // namespace vvd
