/*
 * Loads and saves the window's three options as one JSON object. Loading checks every value it
 * finds, and saving replaces the whole file, so keys it does not know are dropped.
 */
#include "app/settings.h"

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error.h"
#include "core/json_writer.h"
#include "platform/files/files.h"

namespace vvd {
namespace {

// `missing` stands in for an absent key only; a value such as 1 or "true" throws.
bool read_flag(const boost::json::object& object, const char* key, bool missing) {
    auto it = object.find(key);
    if (it == object.end()) return missing;
    if (!it->value().is_bool())
        throw Error(std::string("Setting \"") + key + "\" is not true or false");
    return it->value().get_bool();
}

}  // namespace

void load_settings(const std::filesystem::path& data_dir, Options& options) {
    std::filesystem::path file = data_dir / SETTINGS_FILE;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), file.string());
    std::ostringstream text;
    text << in.rdbuf();
    boost::json::value parsed = boost::json::parse(text.str());
    if (!parsed.is_object()) throw Error("Settings file is not a JSON object");
    const auto& object = parsed.get_object();
    // Absent keys have their own defaults, which differ from those of Options: {"autostart": true}
    // gives unattended false, autostart true and auto_update true. Assigning one by one keeps the
    // earlier results if a later value throws.
    options.unattended = read_flag(object, "unattended", false);
    options.autostart = read_flag(object, "autostart", false);
    options.auto_update = read_flag(object, "auto_update", true);
}

void save_settings(const std::filesystem::path& data_dir, const Options& options) {
    std::filesystem::create_directories(data_dir);
    boost::json::object object;
    object["unattended"] = options.unattended;
    object["autostart"] = options.autostart;
    object["auto_update"] = options.auto_update;
    // Beside, flushed and renamed: a crash never leaves half a settings file.
    write_replacing(data_dir / SETTINGS_FILE, write_json(object));
}

}  // namespace vvd
