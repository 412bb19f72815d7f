#include "app/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_paths.h"

namespace vvd {
namespace {

struct SettingsCase {
    const char* name;
    const char* content;  // nullptr: no file at all
    Options expected;
    bool throws;
};

// Options keep their initial value (on) unless the file sets them; "unattended" and
// "autostart" default to off, "auto_update" to on when the key is missing.
const SettingsCase CASES[] = {
    {"no file", nullptr, {true, true, true}, false},
    {"empty object", "{}", {false, false, true}, false},
    {"all set",
     R"({"unattended": false, "autostart": true, "auto_update": false})",
     {false, true, false},
     false},
    {"only unattended", R"({"unattended": true})", {true, false, true}, false},
    {"not JSON", "{unattended", {true, true, true}, true},
    {"not an object", "[true]", {true, true, true}, true},
    {"text value stops there",
     R"({"unattended": false, "autostart": "yes", "auto_update": false})",
     {false, true, true},
     true},
    {"number is not a boolean", R"({"unattended": 1})", {true, true, true}, true},
};

TEST(Settings, LoadsByTheFileRules) {
    for (const auto& c : CASES) {
        auto dir = test::make_temp_dir("settings");
        if (c.content) std::ofstream(dir / SETTINGS_FILE) << c.content;
        Options options;
        if (c.throws) {
            EXPECT_ANY_THROW(load_settings(dir, options)) << c.name;
        } else {
            EXPECT_NO_THROW(load_settings(dir, options)) << c.name;
        }
        EXPECT_EQ(options.unattended, c.expected.unattended) << c.name;
        EXPECT_EQ(options.autostart, c.expected.autostart) << c.name;
        EXPECT_EQ(options.auto_update, c.expected.auto_update) << c.name;
    }
}

TEST(Settings, SaveWritesTheWholeFileThroughARename) {
    auto dir = test::make_temp_dir("settings") / "nested" / "data";
    save_settings(dir, Options{false, true, false});
    EXPECT_EQ(test::read_file(dir / SETTINGS_FILE),
              R"({"unattended": false, "autostart": true, "auto_update": false})");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.new"));

    Options loaded;
    load_settings(dir, loaded);
    EXPECT_FALSE(loaded.unattended);
    EXPECT_TRUE(loaded.autostart);
    EXPECT_FALSE(loaded.auto_update);
}

TEST(Settings, SaveFailsWhenTheFolderCannotBeMade) {
    auto blocker = test::make_temp_dir("settings") / "file";
    std::ofstream(blocker) << "x";
    EXPECT_ANY_THROW(save_settings(blocker / "data", Options{}));
}

}  // namespace
}  // namespace vvd
