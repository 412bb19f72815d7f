// Windows: every name beneath a folder is opened relative to the handle of the folder before
// it, and a symbolic link or junction is opened as itself and resolved by the walk, never
// followed by the system: one that leads outside the folder is refused. The final path of what
// was opened is then checked to lie below the folder's own, so a link the walk cannot see (Wine
// shows Unix links as the items they lead to) or a rename on the way cannot lead outside either.
#include <windows.h>
// After windows.h, whose types they use.
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_access/file_access.h"
#include "platform/file_access/names_win.h"
#include "platform/windows_text/windows_text.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID,
                                               PIO_STATUS_BLOCK, PVOID, ULONG,
                                               FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING,
                                               BOOLEAN);

namespace vvd::files {

namespace {

namespace fs = std::filesystem;
using windows::FullPath;
using windows::LinkTarget;

constexpr NTSTATUS NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003AL);

// As the system's own resolution counts them.
constexpr int MAX_LINKS = 63;

[[noreturn]] void fail(DWORD error) {
    throw std::system_error(static_cast<int>(error), std::system_category());
}

[[noreturn]] void fail_last() {
    fail(::GetLastError());
}

[[noreturn]] void fail_nt(NTSTATUS status) {
    fail(::RtlNtStatusToDosError(status));
}

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

// One name beneath `folder`. A reparse point is opened as itself unless `follow` says
// otherwise; nothing is ever created or replaced but by `disposition`.
NTSTATUS open_beneath(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG disposition,
                      ULONG options, Handle& out, bool follow = false) {
    if (name.size() > 32'767) return static_cast<NTSTATUS>(0xC0000033L);  // name invalid
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.data());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    options |= FILE_SYNCHRONOUS_IO_NONALERT;
    if (!follow) options |= FILE_OPEN_REPARSE_POINT;
    NTSTATUS status = ::NtCreateFile(
        &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition, options, nullptr, 0);
    if (NT_SUCCESS(status)) out = Handle(handle);
    return status;
}

struct Info {
    bool directory = false;
    bool reparse = false;
    DWORD tag = 0;
    std::uint64_t size = 0;
};

Info info_of(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        fail_last();
    }
    Info info;
    info.directory = standard.Directory || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    info.reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    info.tag = tag.ReparseTag;
    info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    return info;
}

bool is_link(const Info& info) {
    return info.reparse && IsReparseTagNameSurrogate(info.tag);
}

Kind kind_of(HANDLE handle, const Info& info) {
    if (is_link(info)) return Kind::link;
    if (info.directory) return Kind::directory;
    return ::GetFileType(handle) == FILE_TYPE_DISK ? Kind::regular : Kind::other;
}

std::wstring final_path(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) fail_last();
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n);
    }
}

LinkTarget read_link(HANDLE handle) {
    std::vector<std::uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                           static_cast<DWORD>(data.size()), &got, nullptr)) {
        fail_last();
    }
    auto target = windows::link_target(std::span(data.data(), got));
    // A kind of link this walk cannot resolve is not followed blindly.
    if (!target) fail(ERROR_CANT_ACCESS_FILE);
    return *target;
}

// Only ever given the folder's own final path, which lies on the folder's volume.
std::optional<std::wstring> short_path(const std::wstring& path) {
    std::wstring shorter(MAX_PATH, L'\0');
    for (;;) {
        DWORD n =
            ::GetShortPathNameW(path.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
        if (n == 0) return std::nullopt;
        if (n < shorter.size()) {
            shorter.resize(n);
            return shorter;
        }
        shorter.resize(n);
    }
}

// One plain name of a folder, as the callers of create and the like give it.
std::wstring child_name(const std::string& name) {
    std::wstring wide_name = vvd::wide(name);
    if (!windows::plain_name(wide_name)) fail(ERROR_INVALID_NAME);
    return wide_name;
}

class WinFile : public File {
  public:
    explicit WinFile(Handle handle) : handle_(std::move(handle)) {}

    std::size_t read(std::span<std::uint8_t> into) override {
        std::size_t done = 0;
        while (done < into.size()) {
            DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, 1u << 30));
            DWORD got = 0;
            if (!::ReadFile(handle_.get(), into.data() + done, want, &got, nullptr)) fail_last();
            if (got == 0) break;
            done += got;
        }
        return done;
    }

    void write(std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
            DWORD put = 0;
            if (!::WriteFile(handle_.get(), data.data() + done, want, &put, nullptr)) fail_last();
            done += put;
        }
    }

    void sync() override {
        if (!::FlushFileBuffers(handle_.get())) fail_last();
    }

    std::uint64_t size() override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle_.get(), &size)) fail_last();
        return static_cast<std::uint64_t>(size.QuadPart);
    }

    std::string name() override {
        return vvd::narrow(fs::path(final_path(handle_.get())).filename().wstring());
    }

    void close() override {
        HANDLE handle = handle_.release();
        if (handle != nullptr && !::CloseHandle(handle)) fail_last();
    }

  private:
    Handle handle_;
};

// What a walk reached: `item` when it is below the folder, else the folder's own handle.
struct Found {
    Handle item;
    HANDLE handle = nullptr;
};

class WinFolder : public Folder {
  public:
    WinFolder(Handle handle, FullPath path) : handle_(std::move(handle)), path_(std::move(path)) {}

    Status status(const fs::path& relative) override {
        Found found = find(relative, FILE_READ_ATTRIBUTES);
        Info info = info_of(found.handle);
        Status status;
        status.kind = kind_of(found.handle, info);
        status.size = status.kind == Kind::regular ? info.size : 0;
        return status;
    }

    void list(const fs::path& relative, const std::function<bool(const Item&)>& each) override {
        Found found = find(relative, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
        if (!info_of(found.handle).directory) fail(ERROR_DIRECTORY);
        std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
        for (BOOLEAN restart = TRUE;; restart = FALSE) {
            IO_STATUS_BLOCK io{};
            NTSTATUS status =
                ::NtQueryDirectoryFile(found.handle, nullptr, nullptr, nullptr, &io, buffer.data(),
                                       static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)),
                                       FileFullDirectoryInformation, FALSE, nullptr, restart);
            if (status == NO_MORE_FILES) return;
            if (!NT_SUCCESS(status)) fail_nt(status);
            if (io.Information == 0) return;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
            for (std::size_t at = 0;;) {
                const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(bytes + at);
                std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
                if (name != L"." && name != L"..") {
                    if (!each(item_of(*entry, name))) return;
                }
                if (entry->NextEntryOffset == 0) break;
                at += entry->NextEntryOffset;
            }
        }
    }

    std::unique_ptr<File> open_regular(const fs::path& relative) override {
        // Opening a file for reading blocks on nothing here, so the type is read from the handle
        // that will read; nothing is read before it is known to be a regular file.
        Found found = find(relative, FILE_READ_DATA | FILE_READ_ATTRIBUTES);
        if (kind_of(found.handle, info_of(found.handle)) != Kind::regular) throw NotRegular();
        return std::make_unique<WinFile>(std::move(found.item));
    }

    std::unique_ptr<File> create(const std::string& name) override {
        Handle file;
        NTSTATUS status =
            open_beneath(handle_.get(), child_name(name), FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                         FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
        if (!NT_SUCCESS(status)) fail_nt(status);
        return std::make_unique<WinFile>(std::move(file));
    }

    std::unique_ptr<File> open_child(const std::string& name) override {
        Handle file;
        NTSTATUS status =
            open_beneath(handle_.get(), child_name(name), FILE_GENERIC_READ, FILE_OPEN, 0, file);
        if (!NT_SUCCESS(status)) fail_nt(status);
        Info info = info_of(file.get());
        if (info.reparse) fail(ERROR_CANT_ACCESS_FILE);
        if (kind_of(file.get(), info) != Kind::regular) throw NotRegular();
        contain(file.get());
        return std::make_unique<WinFile>(std::move(file));
    }

    void remove(const std::string& name) override {
        Handle file;
        NTSTATUS status = open_beneath(handle_.get(), child_name(name), DELETE, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE, file);
        if (status == NAME_NOT_FOUND || status == PATH_NOT_FOUND) return;
        if (!NT_SUCCESS(status)) fail_nt(status);
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                          sizeof disposition)) {
            fail_last();
        }
    }

    void publish(const std::string& from, const std::string& to) override {
        const std::wstring target = child_name(to);
        Handle file;
        NTSTATUS status = open_beneath(handle_.get(), child_name(from), DELETE, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE, file);
        if (!NT_SUCCESS(status)) fail_nt(status);
        // A rename that never replaces: the name `to` must not exist in any form.
        std::vector<std::uint8_t> data(sizeof(FILE_RENAME_INFORMATION) +
                                       target.size() * sizeof(wchar_t));
        auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(data.data());
        rename->ReplaceIfExists = FALSE;
        rename->RootDirectory = handle_.get();
        rename->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
        std::copy(target.begin(), target.end(), rename->FileName);
        IO_STATUS_BLOCK io{};
        status = ::NtSetInformationFile(file.get(), &io, rename, static_cast<ULONG>(data.size()),
                                        FileRenameInformation);
        if (!NT_SUCCESS(status)) fail_nt(status);
    }

    std::size_t name_max() override {
        DWORD longest = 0;
        DWORD flags = 0;
        // Counted in UTF-16 units, which a name never has more of than it has UTF-8 bytes.
        if (!::GetVolumeInformationByHandleW(handle_.get(), nullptr, 0, nullptr, &longest, &flags,
                                             nullptr, 0) ||
            longest == 0) {
            return 255;
        }
        return longest;
    }

    void check_name(const std::string& name) override {
        if (child_name(name).size() > name_max()) fail(ERROR_FILENAME_EXCED_RANGE);
    }

  private:
    Item item_of(const FILE_FULL_DIR_INFORMATION& entry, std::wstring_view name) const {
        Item item;
        item.name = vvd::narrow(std::wstring(name));
        item.modified = windows::unix_seconds(entry.LastWriteTime.QuadPart);
        const bool reparse = (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // With the reparse attribute the entry's EA size holds the reparse tag.
        if (reparse && IsReparseTagNameSurrogate(entry.EaSize)) {
            item.kind = Kind::link;
        } else if (!windows::plain_name(name)) {
            // Never opened beneath a folder, so never offered as a file or folder.
            item.kind = Kind::other;
        } else if (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            item.kind = Kind::directory;
        } else {
            item.kind = Kind::regular;
            item.size = static_cast<std::uint64_t>(entry.EndOfFile.QuadPart);
        }
        return item;
    }

    // Opens what `relative` leads to with `access`, links inside the folder resolved here.
    // Where the walk stands: depth > 0 is that many folders below the folder, all held open; 0
    // is the folder; below 0 is one of its own ancestors, known only by name, from which the
    // only way on is back down towards the folder (a link that leaves and comes back in).
    Found find(const fs::path& relative, ACCESS_MASK access) {
        if (relative.has_root_name() || relative.has_root_directory()) throw EscapesFolder();
        std::deque<std::wstring> todo;
        for (const fs::path& part : relative) todo.push_back(part.wstring());
        std::vector<Handle> held;
        int depth = 0;
        int links = 0;
        const int top = -static_cast<int>(path_.names.size());
        auto only_dots_left = [&] {
            return std::all_of(todo.begin(), todo.end(), [](const std::wstring& part) {
                return part.empty() || part == L".";
            });
        };

        while (!todo.empty()) {
            std::wstring part = std::move(todo.front());
            todo.pop_front();
            if (part.empty() || part == L".") continue;
            if (part == L"..") {
                if (depth > 0) held.pop_back();
                depth = std::max(depth - 1, top);
                continue;
            }
            if (depth < 0) {
                const std::size_t index = path_.names.size() + static_cast<std::size_t>(depth);
                if (!windows::same_name(part, path_.names[index])) throw EscapesFolder();
                ++depth;
                continue;
            }
            if (!windows::plain_name(part)) fail(ERROR_INVALID_NAME);
            const HANDLE folder = depth == 0 ? handle_.get() : held.back().get();
            const bool last = only_dots_left();
            const ACCESS_MASK wanted =
                last ? access : FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
            Handle item;
            NTSTATUS status = open_beneath(folder, part, wanted, FILE_OPEN, 0, item);
            // As the system words it: a missing folder on the way is a path not found.
            if (status == NAME_NOT_FOUND && !last) fail(ERROR_PATH_NOT_FOUND);
            if (!NT_SUCCESS(status)) fail_nt(status);
            Info info = info_of(item.get());
            if (is_link(info)) {
                if (++links > MAX_LINKS) fail(ERROR_CANT_RESOLVE_FILENAME);
                LinkTarget target = read_link(item.get());
                std::vector<std::wstring> names;
                if (target.form == LinkTarget::Form::relative) {
                    names = windows::split_names(target.path);
                } else {
                    std::optional<FullPath> full =
                        target.form == LinkTarget::Form::full
                            ? windows::split_full(target.path)
                            : FullPath{path_.volume, windows::split_names(target.path)};
                    std::optional<std::vector<std::wstring>> below;
                    if (full) below = windows::names_below(*full, path_, &short_path);
                    if (!below) throw EscapesFolder();
                    names = std::move(*below);
                    held.clear();
                    depth = 0;
                }
                todo.insert(todo.begin(), names.begin(), names.end());
                continue;
            }
            if (info.reparse) {
                // Another kind of reparse point (a file kept in the cloud, say) stands for the
                // item itself: the system opens it, and its final path decides.
                status = open_beneath(folder, part, wanted, FILE_OPEN, 0, item, true);
                if (!NT_SUCCESS(status)) fail_nt(status);
                info = info_of(item.get());
            }
            if (last) {
                // "name\" and "name\." name a folder.
                if (!todo.empty() && !info.directory) fail(ERROR_PATH_NOT_FOUND);
                contain(item.get());
                Found found;
                found.handle = item.get();
                found.item = std::move(item);
                return found;
            }
            if (!info.directory) fail(ERROR_PATH_NOT_FOUND);
            held.push_back(std::move(item));
            ++depth;
        }
        if (depth < 0) throw EscapesFolder();
        Found found;
        if (depth == 0) {
            found.handle = handle_.get();
            return found;
        }
        contain(held.back().get());
        found.item = std::move(held.back());
        found.handle = found.item.get();
        return found;
    }

    // The opened item's final path is the folder's or below it, compared ignoring case.
    void contain(HANDLE item) const {
        std::optional<FullPath> where = windows::split_full(final_path(item));
        if (!where || !windows::same_name(where->volume, path_.volume) ||
            where->names.size() < path_.names.size()) {
            throw EscapesFolder();
        }
        for (std::size_t i = 0; i < path_.names.size(); ++i) {
            if (!windows::same_name(where->names[i], path_.names[i])) throw EscapesFolder();
        }
    }

    Handle handle_;
    FullPath path_;  // final when opened
};

}  // namespace

std::unique_ptr<Folder> open_folder(const fs::path& path) {
    // The folder's own path is the caller's and may lead through links.
    Handle folder(::CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder.get() == INVALID_HANDLE_VALUE) {
        folder.release();
        fail_last();
    }
    if (!info_of(folder.get()).directory) fail(ERROR_DIRECTORY);
    std::optional<FullPath> where = windows::split_full(final_path(folder.get()));
    if (!where) fail(ERROR_BAD_PATHNAME);
    return std::make_unique<WinFolder>(std::move(folder), std::move(*where));
}

// The walk above is already the portable form's: each name opened beneath the one before.
std::unique_ptr<Folder> open_folder_walking(const fs::path& path) {
    return open_folder(path);
}

}  // namespace vvd::files
