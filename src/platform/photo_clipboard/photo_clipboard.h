#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vvd {

// The system's side of pasting and opening a received photo: only the OS calls. Which of them
// a platform uses, and with what, is decided in remote/photo_paste.cpp. Session worker only.
class PhotoClipboard {
  public:
    virtual ~PhotoClipboard() = default;

    // Windows: makes `dib` (a packed device-independent bitmap) the clipboard's only content.
    virtual void set_dib(std::span<const std::uint8_t> dib) = 0;
    // Runs a program with its output discarded and waits for it. Fails on a non-zero exit, or
    // after `limit`, when the program is killed (vvd::Timeout).
    virtual void run(const std::vector<std::string>& command, std::chrono::milliseconds limit) = 0;
    // Starts a program without waiting for it.
    virtual void start(const std::vector<std::string>& command) = 0;
    // Windows: opens `file` with its default application.
    virtual void shell_open(const std::filesystem::path& file) = 0;
};

std::unique_ptr<PhotoClipboard> make_photo_clipboard();

}  // namespace vvd
