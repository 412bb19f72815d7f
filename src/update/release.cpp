#include "update/release.h"

#include <array>
#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <regex>

#include "core/error.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "release_key.h"
#include "update/version.h"

namespace vvd::updater {
namespace {

const boost::json::value& member(const boost::json::value& value, const char* key,
                                 const char* owner) {
    const boost::json::object* object = value.if_object();
    if (object == nullptr) throw Error(std::string(owner) + " is not a JSON object");
    auto it = object->find(key);
    if (it == object->end()) throw Error(std::string(owner) + " has no \"" + key + "\"");
    return it->value();
}

std::string text(const boost::json::value& value, const char* key, const char* owner) {
    const boost::json::value& field = member(value, key, owner);
    if (!field.is_string())
        throw Error(std::string("\"") + key + "\" of the " + owner + " is not text");
    return std::string(field.get_string());
}

double number(const boost::json::value& value, const char* key, const char* owner) {
    const boost::json::value& field = member(value, key, owner);
    if (!field.is_number())
        throw Error(std::string("\"") + key + "\" of the " + owner + " is not a number");
    return field.to_number<double>();
}

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    return crypto::to_hex(crypto::sha256(crypto::byte_view(bytes)));
}

bool matches(std::string_view bytes, const Artifact& artifact) {
    return static_cast<std::int64_t>(bytes.size()) == artifact.size &&
           sha256_hex(bytes) == artifact.sha256;
}

bool file_matches(const std::filesystem::path& file, const Artifact& artifact) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    crypto::Sha256 hash;
    std::int64_t size = 0;
    std::array<char, 65'536> piece;
    while (in.read(piece.data(), piece.size()) || in.gcount() > 0) {
        hash.update(crypto::byte_view(
            std::string_view(piece.data(), static_cast<std::size_t>(in.gcount()))));
        size += in.gcount();
        if (size > artifact.size) return false;
    }
    return !in.bad() && size == artifact.size && crypto::to_hex(hash.finish()) == artifact.sha256;
}

std::string_view public_key() {
    return build::PUBLIC_KEY;
}

Release verify(const boost::json::value& envelope, InstallForm platform,
               std::optional<std::int64_t> now, std::string_view key) {
    crypto::Bytes payload = crypto::decode(text(envelope, "payload", "release envelope"));
    crypto::Bytes signature = crypto::decode(text(envelope, "signature", "release envelope"));
    if (!crypto::ed25519_verify(crypto::decode(key), payload, signature)) {
        throw Error("Invalid release signature");
    }

    boost::json::value document = boost::json::parse(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    const char* owner = "release document";
    version(member(document, "version", owner));
    std::int64_t at = now ? *now : now_seconds();
    double issued = number(document, "issued", owner);
    double expires = number(document, "expires", owner);
    if (!(issued - 300 <= static_cast<double>(at) && static_cast<double>(at) <= expires)) {
        throw Error("Release metadata is expired or not yet valid");
    }

    const boost::json::value& artifacts = member(document, "artifacts", owner);
    const boost::json::value& entry =
        member(artifacts, std::string(form_name(platform)).c_str(), "release's \"artifacts\"");
    Artifact artifact;
    // "." and ".." pass the character rule but would name the stage directory or its parent.
    static const std::regex file_rule("[A-Za-z0-9_.-]+");
    artifact.file = text(entry, "file", "artifact");
    if (!std::regex_match(artifact.file, file_rule) || artifact.file == "." ||
        artifact.file == "..") {
        throw Error("Invalid update filename");
    }
    static const std::regex digest_rule("[0-9a-f]{64}");
    artifact.sha256 = text(entry, "sha256", "artifact");
    if (!std::regex_match(artifact.sha256, digest_rule)) throw Error("Invalid update checksum");
    const boost::json::value& size = member(entry, "size", "artifact");
    if (size.is_int64() && size.get_int64() > 0 && size.get_int64() <= MAX_ARTIFACT_SIZE) {
        artifact.size = size.get_int64();
    } else if (size.is_uint64() &&
               size.get_uint64() <= static_cast<std::uint64_t>(MAX_ARTIFACT_SIZE)) {
        artifact.size = static_cast<std::int64_t>(size.get_uint64());
    } else {
        throw Error("Invalid update size");
    }

    Release release;
    release.version = std::string(member(document, "version", owner).get_string());
    release.artifact = std::move(artifact);
    release.document = std::move(document.as_object());
    return release;
}

}  // namespace vvd::updater
