#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

namespace vvd::test {

// A throwaway Ed25519 publisher: signs release documents the way the release side does.
class ReleaseSigner {
  public:
    ReleaseSigner();
    ~ReleaseSigner();
    ReleaseSigner(const ReleaseSigner&) = delete;
    ReleaseSigner& operator=(const ReleaseSigner&) = delete;

    // 44 characters of Base64.
    const std::string& public_key() const { return public_key_; }
    std::string signature(const std::string& payload) const;
    // {"payload": Base64(payload), "signature": Base64(signature over payload)}.
    boost::json::value envelope(const std::string& payload) const;

  private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string public_key_;
};

// A release document for one artifact under "mac-source", serialised compactly.
std::string release_document(const std::string& version, long long issued, long long expires,
                             const std::string& file, const std::string& sha256, long long size);

}  // namespace vvd::test
