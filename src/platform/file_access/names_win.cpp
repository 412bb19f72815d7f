/*
 * Judges Windows names and link targets from text and raw bytes, without opening anything.
 * link_target turns reparse data into a path and its form; split_full cuts a full path into volume
 * and names, and names_below holds those against a folder to find what is left to walk. Volumes
 * and folder names are compared through same_name, so case does not matter. No state is kept
 * between calls.
 */
#include "platform/file_access/names_win.h"

#include <windows.h>

#include <array>
#include <cstring>

namespace vvd::files::windows {

namespace {

constexpr std::uint32_t TAG_MOUNT_POINT = 0xA0000003;
constexpr std::uint32_t TAG_SYMLINK = 0xA000000C;
constexpr std::uint32_t SYMLINK_RELATIVE = 1;

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Copied with memcpy because the field may lie unaligned. Nothing is checked here: the caller must
// know that `at` + 4 is within the data.
std::uint32_t read_u32(std::span<const std::uint8_t> data, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, data.data() + at, 4);
    return value;
}

std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, data.data() + at, 2);
    return value;
}

bool device_name(std::wstring_view name) {
    // The system takes the part before the first dot, blanks at its end ignored.
    std::wstring_view stem = name.substr(0, name.find(L'.'));
    while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
    static constexpr std::array<std::wstring_view, 6> WHOLE = {L"CON", L"PRN",    L"AUX",
                                                               L"NUL", L"CONIN$", L"CONOUT$"};
    for (std::wstring_view device : WHOLE) {
        if (same_name(stem, device)) return true;
    }
    // Exactly four characters: "com1.log" has the stem "com1" and is a device, while "COM10" has
    // five and is an ordinary name.
    if (stem.size() == 4 &&
        (same_name(stem.substr(0, 3), L"COM") || same_name(stem.substr(0, 3), L"LPT"))) {
        const wchar_t n = stem[3];
        // Superscript one, two and three count as digits here.
        return (n >= L'0' && n <= L'9') || n == L'\u00B9' || n == L'\u00B2' || n == L'\u00B3';
    }
    return false;
}

}  // namespace

bool same_name(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, which must not reach the system call.
    if (a.empty()) return true;
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool plain_name(std::wstring_view name) {
    if (name.empty() || name.back() == L'.' || name.back() == L' ') return false;
    for (wchar_t c : name) {
        if (c < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) {
            return false;
        }
    }
    return !device_name(name);
}

std::vector<std::wstring> split_names(std::wstring_view path) {
    std::vector<std::wstring> names;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end])) ++end;
        if (end > at) names.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// "\\?\UNC\srv\pub\x" gives the volume "UNC\srv\pub" and the name "x"; "C:\x" gives "C:" and "x".
// "." and ".." are kept as names.
std::optional<FullPath> split_full(std::wstring_view path) {
    for (std::wstring_view prefix : {L"\\\\?\\", L"\\??\\"}) {
        if (path.starts_with(prefix)) {
            path.remove_prefix(prefix.size());
            break;
        }
    }
    std::vector<std::wstring> names = split_names(path);
    FullPath full;
    std::size_t first = 0;
    if (names.size() >= 3 && same_name(names[0], L"UNC")) {
        full.volume = names[0] + L"\\" + names[1] + L"\\" + names[2];
        first = 3;
    } else if (!names.empty() && !is_separator(path.front()) &&
               ((names[0].size() == 2 && names[0][1] == L':') ||
                names[0].starts_with(L"Volume{"))) {
        full.volume = names[0];
        first = 1;
    } else {
        // With a separator still in front, "\C:\x" ends here: split_names drops that separator, so
        // without the test it would pass for "C:\x".
        return std::nullopt;
    }
    full.names.assign(names.begin() + static_cast<std::ptrdiff_t>(first), names.end());
    return full;
}

std::wstring full_text(const FullPath& path) {
    std::wstring text = L"\\\\?\\" + path.volume;
    for (const std::wstring& name : path.names) text += L"\\" + name;
    // The bare volume needs its last backslash: "\\?\C:\" is the root folder, "\\?\C:" the volume
    // itself.
    if (path.names.empty()) text += L"\\";
    return text;
}

// With the folder C:\data\in, the target C:\data\..\data\in\f goes down, up and down again and
// gives "f", while C:\data\x\..\in gives nothing, because "x" is not one of the folder's names.
std::optional<std::vector<std::wstring>> names_below(const FullPath& target, const FullPath& folder,
                                                     const LookUp& short_path) {
    // Before anything is looked up: a target elsewhere may be a server's share, and looking it
    // up would hand the server the user's credentials, or wait for it.
    if (!same_name(target.volume, folder.volume)) return std::nullopt;
    // The folder's own names in their short (8.3) form, asked for only where a name differs.
    std::optional<std::vector<std::wstring>> short_names;
    auto folders_name = [&](std::size_t level, const std::wstring& name) {
        if (same_name(name, folder.names[level])) return true;
        if (!short_names) {
            // Set before the lookup, so that a failed one leaves an empty list and is not tried
            // again.
            short_names.emplace();
            if (std::optional<std::wstring> path = short_path(full_text(folder))) {
                if (std::optional<FullPath> split = split_full(*path)) {
                    // Names are matched by level, so a short path of another depth is of no use.
                    if (split->names.size() == folder.names.size()) {
                        short_names = std::move(split->names);
                    }
                }
            }
        }
        return level < short_names->size() && same_name(name, (*short_names)[level]);
    };
    // Above the folder, the only way on is down through the folder's own names.
    std::size_t level = 0;
    for (std::size_t at = 0; at < target.names.size(); ++at) {
        // Tested before "." and "..": once the folder is reached, the rest is handed back
        // untouched, and a ".." in it is left for the caller to apply.
        if (level == folder.names.size()) {
            return std::vector<std::wstring>(target.names.begin() + static_cast<std::ptrdiff_t>(at),
                                             target.names.end());
        }
        const std::wstring& name = target.names[at];
        if (name == L".") continue;
        if (name == L"..") {
            if (level > 0) --level;
            continue;
        }
        if (!folders_name(level, name)) return std::nullopt;
        ++level;
    }
    // The target ended above the folder. An empty list, by contrast, means the folder itself.
    if (level < folder.names.size()) return std::nullopt;
    return std::vector<std::wstring>();
}

std::optional<LinkTarget> link_target(std::span<const std::uint8_t> data) {
    if (data.size() < 8) return std::nullopt;
    const std::uint32_t tag = read_u32(data, 0);
    const std::size_t length = read_u16(data, 4);
    if (8 + length > data.size()) return std::nullopt;
    std::size_t buffer = 0;
    std::uint32_t flags = 0;
    if (tag == TAG_SYMLINK) {
        // Twelve bytes after the header reach to 20, which covers the flags at 16 and the two
        // fields read further down.
        if (length < 12) return std::nullopt;
        flags = read_u32(data, 16);
        buffer = 20;
    } else if (tag == TAG_MOUNT_POINT) {
        if (length < 8) return std::nullopt;
        buffer = 16;
    } else {
        return std::nullopt;
    }
    const std::size_t offset = read_u16(data, 8);
    const std::size_t size = read_u16(data, 10);
    // The path must end within the stated length, not merely within the data: a mount point with
    // offset 0 and size 14 ends at 16 + 14 = 30, so its length must be at least 22. Refusing size
    // 0 also lets front() be called below.
    if (size == 0 || size % 2 != 0 || buffer + offset + size > 8 + length) return std::nullopt;
    LinkTarget target;
    target.path.resize(size / 2);
    std::memcpy(target.path.data(), data.data() + buffer + offset, size);
    if (tag == TAG_SYMLINK && (flags & SYMLINK_RELATIVE) != 0) {
        target.form = is_separator(target.path.front()) ? LinkTarget::Form::volume_rooted
                                                        : LinkTarget::Form::relative;
    } else {
        target.form = LinkTarget::Form::full;
    }
    return target;
}

std::int64_t unix_seconds(std::int64_t file_time) {
    constexpr std::int64_t EPOCH = 116'444'736'000'000'000;  // 1970 in 100 ns units since 1601
    constexpr std::int64_t UNITS = 10'000'000;
    // One unit before 1970 gives since = -1 and -((1 + 9,999,999) / 10,000,000) = -1, where plain
    // division would give 0.
    std::int64_t since = file_time - EPOCH;
    // Whole seconds, rounded down as the system's own seconds are for times before 1970.
    return since >= 0 ? since / UNITS : -((-since + UNITS - 1) / UNITS);
}

}  // namespace vvd::files::windows
