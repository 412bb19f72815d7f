#pragma once

// The naming rules of Windows file access, apart from the handles, so that they can be tested
// with data the test system cannot make (reparse points under Wine, for one).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vvd::files::windows {

// A name that Windows would not take for a plain item of a folder: a device name (with or
// without extension), an alternate data stream, a name that ends in a dot or a blank (which the
// system's own path handling strips), or one with a reserved character.
bool plain_name(std::wstring_view name);

// As the file system compares names: ignoring case.
bool same_name(std::wstring_view a, std::wstring_view b);

// A full path in its parts: the volume ("C:", "UNC\server\share", "Volume{...}") and the names
// below it. Takes the forms "\\?\C:\...", "\??\C:\..." and "C:\...".
struct FullPath {
    std::wstring volume;
    std::vector<std::wstring> names;
};
std::optional<FullPath> split_full(std::wstring_view path);

// The names of a path, without empty ones; "." and ".." stay for the walk to apply.
std::vector<std::wstring> split_names(std::wstring_view path);

// "\\?\" and the volume and names of `path`, as the system takes a full path.
std::wstring full_text(const FullPath& path);

// Asks the system about a full path: the same path in another form, or nothing.
using LookUp = std::function<std::optional<std::wstring>(const std::wstring& path)>;

// Where a link whose target is the full path `target` leads against `folder`, the folder's own
// final path: the names below the folder to walk on, or nothing when it lies elsewhere (on
// another volume, or not through the folder). Judged by the names; nothing but the folder's own
// path is ever looked up, through `short_path` (its short 8.3 form), and only when a name
// differs from the folder's as written.
std::optional<std::vector<std::wstring>> names_below(const FullPath& target, const FullPath& folder,
                                                     const LookUp& short_path);

// Where a symbolic link or junction leads, from its reparse data.
struct LinkTarget {
    enum class Form {
        relative,       // beside the link
        volume_rooted,  // "\dir\...": from the top of the link's volume
        full,           // a full path (split_full)
    };
    Form form = Form::relative;
    std::wstring path;
};
// Nothing for another kind of reparse point or for data that does not hold together.
std::optional<LinkTarget> link_target(std::span<const std::uint8_t> reparse_data);

// Seconds since 1970 from a file time (100 ns units since 1601).
std::int64_t unix_seconds(std::int64_t file_time);

}  // namespace vvd::files::windows
