/*
 * Keeps credentials in a map and lets a test choose which operations throw, then inspect what was
 * stored or removed.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "platform/credential_store/credential_store.h"

namespace vvd::test {

// An in-memory store whose operations can be made to fail with a given text.
class FakeCredentialStore : public CredentialStore {
  public:
    std::map<std::pair<std::string, std::string>, std::string> entries;
    bool usable = true;
    // While one of these is set, its operation throws an Error with that text and leaves entries
    // unchanged.
    std::optional<std::string> fail_get, fail_set, fail_remove;
    int removes = 0;

    // Only reports the flag; the other operations work regardless of it.
    bool available() override { return usable; }
    void set(const std::string& service, const std::string& user,
             const std::string& value) override {
        if (fail_set) throw Error(*fail_set);
        entries[{service, user}] = value;
    }
    std::optional<std::string> get(const std::string& service, const std::string& user) override {
        if (fail_get) throw Error(*fail_get);
        auto it = entries.find({service, user});
        // A missing entry is an empty result, not an error.
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    void remove(const std::string& service, const std::string& user) override {
        // Counted before the failure check, so failed attempts count as well, as do removals of
        // entries that do not exist.
        ++removes;
        if (fail_remove) throw Error(*fail_remove);
        entries.erase({service, user});
    }
};

}  // namespace vvd::test
