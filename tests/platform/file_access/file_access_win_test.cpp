/*
 * Checks on Windows, and under Wine, that a folder handle opens just plain names inside its root
 * and follows links no further than that root. Some tests go through open_folder on a real scratch
 * tree, mostly the one Home builds, and compare outcomes as text. Others call the windows::
 * helpers directly with made-up names, reparse data, paths and file times, so these rules are
 * checked even where no link can be made. The link helpers report whether the system made the
 * link, and the tests that need one skip themselves where it cannot. Unix links made under Wine
 * are removed through Unix again by the destructor of UnixLinks.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_access/file_access.h"
#include "platform/file_access/names_win.h"
#include "platform/windows_text/windows_text.h"
#include "support/win_test_util.h"

namespace vvd::files {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t TAG_MOUNT_POINT = 0xA0000003;
// Stored low byte first, as 0C 00 00 A0: the four bytes of the "too short" row in
// ReadsLinkTargets, which is a valid tag with nothing after it.
constexpr std::uint32_t TAG_SYMLINK = 0xA000000C;

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Reads through an ordinary stream and not through Folder, so the disk is checked independently of
// the code under test. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_all(File& file) {
    std::string content;
    std::array<std::uint8_t, 64> buffer{};
    // Ends at a read of 0 bytes; just the `got` bytes of this round are appended, as the rest of
    // the buffer may be stale.
    while (std::size_t got = file.read(buffer))
        content.append(buffer.begin(), buffer.begin() + got);
    return content;
}

// What one path gives, as text for a table: the content of the file opened, "escapes",
// "not regular" or the system's error.
std::string outcome_of(Folder& folder, const fs::path& relative) {
    // Handlers are tried in order, so the two refusals of the folder itself are told apart before
    // the general system error is looked at.
    try {
        return read_all(*folder.open_regular(relative));
    } catch (const EscapesFolder&) {
        return "escapes";
    } catch (const NotRegular&) {
        return "not regular";
    } catch (const std::system_error& e) {
        switch (e.code().value()) {
            case ERROR_FILE_NOT_FOUND:
                return "not found";
            case ERROR_PATH_NOT_FOUND:
                return "path not found";
            case ERROR_INVALID_NAME:
                return "invalid name";
            case ERROR_CANT_RESOLVE_FILENAME:
                return "loop";
            default:
                // An unexpected code comes back as its message, which matches no row and shows up
                // in the failure.
                return e.what();
        }
    }
}

// Reparse data as the file system keeps it for a junction or a symbolic link.
std::vector<std::uint8_t> reparse_data(std::uint32_t tag, const std::wstring& substitute,
                                       const std::wstring& print, std::uint32_t flags = 0) {
    // Both kinds start with four 16-bit fields, 8 bytes: offset and length of the substitute name,
    // then of the print name. A symbolic link has 4 bytes of flags after them, which makes 12.
    const std::size_t header = tag == TAG_SYMLINK ? 12 : 8;
    // The 2 is one terminating null for each name. For "abcdef" twice this gives (6 + 6 + 2) * 2 =
    // 28 bytes, and the whole symbolic link takes 8 + 12 + 28 = 48.
    const std::size_t names = (substitute.size() + print.size() + 2) * sizeof(wchar_t);
    // Zero-filled, so the reserved field at 6 and both terminators need no writing.
    std::vector<std::uint8_t> data(8 + header + names, 0);
    auto put16 = [&](std::size_t at, std::size_t value) {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(data.data() + at, &v, 2);
    };
    std::memcpy(data.data(), &tag, 4);
    // The length leaves out the first 8 bytes, the tag, this length and the reserved field: 40 of
    // the 48 in the example above.
    put16(4, header + names);
    // Offsets and lengths are in bytes, and offsets count from the start of the names, not of the
    // data. For "abcdef" twice: substitute at 0 with length 12, print name at 14 with length 12,
    // the terminators left out of the lengths.
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    if (tag == TAG_SYMLINK) std::memcpy(data.data() + 16, &flags, 4);
    // The names begin at byte 16 for a junction and at 20 for a symbolic link.
    std::uint8_t* buffer = data.data() + 8 + header;
    std::memcpy(buffer, substitute.data(), substitute.size() * sizeof(wchar_t));
    std::memcpy(buffer + (substitute.size() + 1) * sizeof(wchar_t), print.data(),
                print.size() * sizeof(wchar_t));
    return data;
}

// A junction at `at` to the folder `target`; false where the system cannot make one (Wine).
bool make_junction(const fs::path& at, const fs::path& target) {
    // A junction is an empty folder that carries reparse data, so the folder has to exist first.
    if (!::CreateDirectoryW(at.c_str(), nullptr)) return false;
    // Backup semantics are what lets CreateFileW open a folder at all; the reparse flag opens the
    // item itself instead of what it might lead to.
    HANDLE handle =
        ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (handle != INVALID_HANDLE_VALUE) {
        std::vector<std::uint8_t> data =
            reparse_data(TAG_MOUNT_POINT, L"\\??\\" + target.wstring(), target.wstring());
        DWORD got = 0;
        // The byte count is of no interest, but the call requires a place for it when it is given
        // no OVERLAPPED.
        made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(),
                                 static_cast<DWORD>(data.size()), nullptr, 0, &got, nullptr);
        ::CloseHandle(handle);
    }
    // Takes back the plain folder, so that a failure leaves nothing under this name.
    if (!made) ::RemoveDirectoryW(at.c_str());
    return made;
}

// A symbolic link; false where the system cannot make one. Wine 8 reports success and makes
// nothing, so the link is looked for afterwards.
bool make_symlink(const fs::path& at, const std::wstring& target, bool directory) {
    // Lets an account without the symbolic link privilege make links where the system is in
    // developer mode.
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // Windows keeps file links and folder links apart, and the target may not exist yet, so the
    // caller has to say which it is.
    if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!::CreateSymbolicLinkW(at.c_str(), target.c_str(), flags)) return false;
    // These are the attributes of the link itself, not of its target, so a dangling link counts as
    // made too.
    DWORD attributes = ::GetFileAttributesW(at.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Under Wine: the Unix path of a Windows one, or nothing on Windows itself.
std::optional<std::string> unix_path(const fs::path& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    // Looked up at run time, because Windows has no such export: a null pointer here is how the
    // tests tell Windows from Wine.
    auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) return std::nullopt;
    char* unix = to_unix(path.c_str());
    if (unix == nullptr) return std::nullopt;
    // Copied before the buffer, which belongs to the process heap, is freed.
    std::string result(unix);
    ::HeapFree(::GetProcessHeap(), 0, unix);
    return result;
}

// Runs a Unix shell command under Wine and returns once the file `done` appears, which the
// command writes last: Wine starts a Unix program as it starts a Windows one, but does not wait
// for it.
bool run_unix(const std::string& command, const fs::path& done) {
    std::optional<std::string> done_unix = unix_path(done);
    if (!done_unix) return false;
    // The command stands inside double quotes and the paths inside single ones, so neither may
    // contain the quotes around it. The && makes the marker depend on success: a command that
    // fails never creates `done`.
    std::wstring line = L"sh -c \"" + vvd::wide(command + " && touch '" + *done_unix + "'") + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
    // constant.
    if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // A bound for a stuck shell only; on any machine the file is there long before.
    for (int i = 0; i < 6'000 && ::GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES;
         ++i) {
        ::Sleep(10);
    }
    // The marker is both the answer and litter. Deleting it succeeds just when it appeared, and
    // frees the name: a leftover would make a later wait on it end too early. After a failed
    // command the loop above runs out, 6,000 times 10 ms or about a minute, and this gives false.
    return ::DeleteFileW(done.c_str()) != 0;
}

// Under Wine: Unix symbolic links (target, then where), which Wine shows as the items they lead
// to. Removed again by Unix itself when the test ends: anything of Windows that removed them
// would go through them and remove what they lead to.
class UnixLinks {
  public:
    explicit UnixLinks(fs::path scratch) : scratch_(std::move(scratch)) {}
    UnixLinks(const UnixLinks&) = delete;
    UnixLinks& operator=(const UnixLinks&) = delete;
    // made_ begins with a space before each quoted path, so it can follow "rm -f" directly. With
    // nothing made, no shell is started.
    ~UnixLinks() {
        if (!made_.empty()) run_unix("rm -f" + made_, scratch_ / "links-removed");
    }

    bool make(const std::vector<std::pair<std::string, fs::path>>& links) {
        // A command that does nothing but succeed, so that each link can be added with the same
        // "&&" in front.
        std::string command = "true";
        for (const auto& [target, at] : links) {
            std::optional<std::string> at_unix = unix_path(at);
            if (!at_unix) return false;
            command += " && ln -s '" + target + "' '" + *at_unix + "'";
            // Noted before the command has run: if it fails halfway, the links already made are
            // still removed, and "rm -f" does not mind those that never came to be.
            made_ += " '" + *at_unix + "'";
        }
        if (!run_unix(command, scratch_ / "links-made")) return false;
        // The shell's success is not enough: each link must also be visible from the Windows side,
        // or the tests would judge paths that are not there.
        return std::all_of(links.begin(), links.end(), [](const auto& link) {
            return ::GetFileAttributesW(link.second.c_str()) != INVALID_FILE_ATTRIBUTES;
        });
    }

  private:
    fs::path scratch_;
    std::string made_;
};

// A home folder with a Documents root, a folder beside it and a file in each.
struct Home {
    // Has to stay the first member: members are initialised in the order of declaration, and the
    // next two are built from this one.
    fs::path home = test::make_temp_dir("home");
    fs::path root = home / "Documents";
    fs::path outside = home / "outside";
    // The three contents differ, so the text an open gives tells which file was reached.
    // write_file makes the folders on the way.
    Home() {
        write_file(root / "dir" / "in.txt", "in");
        write_file(root / "a.txt", "a");
        write_file(outside / "secret.txt", "secret");
    }
};

TEST(FileAccessWin, NamesWindowsWouldNotTakeAsPlainAreRefused) {
    // The rows show how a device name is recognised: in any case, by what stands before the first
    // dot, with spaces at its end ignored, so "nul.tar.gz" and "AUX .txt" are devices. "x.CON" is
    // plain because the word comes after the dot, and "COM10" because a port has one digit, for
    // which a superscript one also counts.
    struct Case {
        const wchar_t* name;
        bool plain;
    } cases[] = {
        {L"report.pdf", true},
        {L"CON", false},
        {L"con", false},
        {L"Con.txt", false},
        {L"NUL", false},
        {L"nul.tar.gz", false},
        {L"PRN", false},
        {L"AUX ", false},
        {L"AUX .txt", false},
        {L"COM1", false},
        {L"lpt9.log", false},
        {L"COM\u00B9", false},
        {L"CONIN$", false},
        {L"COM10", true},
        {L"CONSOLE", true},
        {L"x.CON", true},
        {L"a.txt:evil", false},
        {L"a.txt::$DATA", false},
        {L"a.txt.", false},
        {L"a.txt ", false},
        {L".", false},
        {L"..", false},
        {L".hidden", true},
        {L"a<b", false},
        {L"a|b", false},
        {L"a?", false},
        {L"a*", false},
        {L"tab\there", false},
        {L"caf\u00E9 \u00FCber", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows::plain_name(c.name), c.plain) << vvd::narrow(c.name);
    }
}

// Win32 would strip "a.txt." to "a.txt" and open "CON" as the console; here neither is ever
// opened, whatever is on the disk.
TEST(FileAccessWin, OpensNoDeviceStreamOrStrippedName) {
    Home h;
    // Made and removed through the form of path that Win32 takes as written: removed by the
    // usual form, "CON" would be the console.
    struct Odd {
        // The destructor also runs when an ASSERT below returns early, so the files made up to
        // then are removed in any case.
        std::vector<std::wstring> paths;
        ~Odd() {
            for (const std::wstring& path : paths) ::DeleteFileW(path.c_str());
        }
    } odd;
    // These files really exist, so a refusal below comes from the name and not from a missing
    // file.
    for (const wchar_t* name : {L"CON", L"trail.", L"blank "}) {
        const std::wstring path = L"\\\\?\\" + (h.root / name).wstring();
        HANDLE file =
            ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << vvd::narrow(name);
        ::CloseHandle(file);
        odd.paths.push_back(path);
    }
    auto folder = open_folder(h.root);
    for (const char* path :
         {"a.txt.", "a.txt ", "a.txt:evil", "a.txt::$DATA", "CON", "con", "trail.", "blank ",
          "nul.txt", "dir/COM1", "AUX/in.txt", "dir./in.txt"}) {
        // One bad name anywhere refuses the whole path: "AUX/in.txt" and "dir./in.txt" have it in
        // the place of a folder, "dir/COM1" at the end.
        EXPECT_EQ(outcome_of(*folder, path), "invalid name") << path;
        EXPECT_THROW(folder->status(path), std::system_error) << path;
    }
    // Case alone is no reason to refuse: the name still finds a.txt.
    EXPECT_EQ(outcome_of(*folder, "A.TXT"), "a");
    for (const char* name : {"NUL", "new.txt.", "new.txt:evil", "new.txt ", "..", "x/y"}) {
        // Caught by hand because the code matters: the name itself must be refused, not some later
        // step that happens to fail.
        try {
            folder->create(name);
            ADD_FAILURE() << name << " was created";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ERROR_INVALID_NAME) << name;
        }
        EXPECT_THROW(folder->check_name(name), std::system_error) << name;
    }
    // The device word is just the tail of a longer name here, so the name is accepted.
    folder->check_name("20250101-120000-0123abcd-CON");
    EXPECT_THROW(folder->check_name(std::string(folder->name_max() + 1, 'n')), std::system_error);
    EXPECT_THROW(folder->publish("a.txt", "PRN"), std::system_error);
    EXPECT_THROW(folder->open_child("CON"), std::system_error);
    // The refused publication has neither moved nor changed its source.
    EXPECT_EQ(read_file(h.root / "a.txt"), "a");

    // Listed as what they are to this folder: items it never opens.
    std::vector<std::pair<std::string, Kind>> items;
    folder->list("", [&](const Item& item) {
        items.emplace_back(item.name, item.kind);
        return true;
    });
    // Sorted by bytes, so capitals come first: "CON" stands before "a.txt".
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, Kind>>{{"CON", Kind::other},
                                                                {"a.txt", Kind::regular},
                                                                {"blank ", Kind::other},
                                                                {"dir", Kind::directory},
                                                                {"trail.", Kind::other}}));
}

TEST(FileAccessWin, FailuresCarryTheSystemsOwnText) {
    Home h;
    auto folder = open_folder(h.root);
    EXPECT_EQ(outcome_of(*folder, "missing.txt"), "not found");
    // When the last name is missing the answer is "not found"; when an earlier one is missing, or
    // is a file as in the next line, it is "path not found".
    EXPECT_EQ(outcome_of(*folder, "missing/in.txt"), "path not found");
    EXPECT_EQ(outcome_of(*folder, "a.txt/in.txt"), "path not found");
    EXPECT_EQ(outcome_of(*folder, "dir"), "not regular");
    // The empty path means the folder itself, which exists but is no regular file.
    EXPECT_EQ(outcome_of(*folder, ""), "not regular");
    try {
        folder->open_regular("missing.txt");
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        // Compares the category as well as the number, so a code translated into a generic errno
        // value would fail.
        EXPECT_EQ(e.code(), std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
        // The system's message (the standard library drops its final full stop).
        EXPECT_FALSE(std::string(e.what()).empty());
        EXPECT_TRUE(vvd::system_error_text(ERROR_FILE_NOT_FOUND).starts_with(e.what())) << e.what();
    }
    EXPECT_THROW(open_folder(h.home / "missing"), std::system_error);
    // The path exists but is a file, and a folder can be opened on a folder alone.
    EXPECT_THROW(open_folder(h.root / "a.txt"), std::system_error);
}

TEST(FileAccessWin, ListsKindsSizesAndTimes) {
    Home h;
    write_file(h.root / "dir" / L"caf\u00E9.txt", "12345");
    fs::create_directory(h.root / "dir" / "sub");
    // 2001-09-09 01:46:40 UTC: 1,000,000,000 seconds after 1970.
    constexpr std::int64_t SECONDS = 1'000'000'000;
    // File times count steps of 100 ns from 1601, so a second is 10,000,000 steps and the added
    // constant is 1970 in those steps. The sum is 126,444,736,000,000,000.
    const std::int64_t stamp = SECONDS * 10'000'000 + 116'444'736'000'000'000;
    FILETIME time{static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
    // Set after the file has been written and closed, since writing would change the time again.
    HANDLE file = ::CreateFileW((h.root / "dir" / L"caf\u00E9.txt").c_str(), FILE_WRITE_ATTRIBUTES,
                                0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The third time is the last write; the two null pointers leave the creation and access times
    // as they are.
    ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &time));
    ::CloseHandle(file);

    auto folder = open_folder(h.root);
    std::vector<Item> items;
    folder->list("dir", [&](const Item& item) {
        items.push_back(item);
        return true;
    });
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    ASSERT_EQ(items.size(), 3u);
    // The name is wide on disk and comes out as UTF-8, where the accented letter takes two bytes.
    EXPECT_EQ(items[0].name, "caf\xC3\xA9.txt");  // UTF-8
    EXPECT_EQ(items[0].kind, Kind::regular);
    EXPECT_EQ(items[0].size, 5u);
    EXPECT_EQ(items[0].modified, SECONDS);
    EXPECT_EQ(items[1].name, "in.txt");
    EXPECT_EQ(items[2].name, "sub");
    EXPECT_EQ(items[2].kind, Kind::directory);

    int calls = 0;
    // The callback answers whether to go on: true at the first item, false at the second. The
    // folder holds three, so a count of 3 would mean that the answer was ignored.
    folder->list("dir", [&](const Item&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(folder->list("a.txt", [](const Item&) { return true; }), std::system_error);

    EXPECT_EQ(folder->status("").kind, Kind::directory);
    EXPECT_EQ(folder->status("dir/sub").kind, Kind::directory);
    // A wide path with a backslash is taken as well as the narrow ones with a slash.
    Status status = folder->status(fs::path(L"dir\\caf\u00E9.txt"));
    EXPECT_EQ(status.kind, Kind::regular);
    EXPECT_EQ(status.size, 5u);
    // The name is the one on disk, not the spelling that was asked for.
    EXPECT_EQ(folder->open_regular("DIR/In.TXT")->name(), "in.txt");
    EXPECT_EQ(folder->open_regular("dir/../a.txt")->size(), 1u);
}

TEST(FileAccessWin, CreatesAndPublishesOnlyNewNames) {
    const fs::path dir = test::make_temp_dir("excl");
    write_file(dir / "taken", "old");
    auto folder = open_folder(dir);
    EXPECT_THROW(folder->create("taken"), std::system_error);
    // Names that differ in case alone are the same name here, so this one is taken too.
    EXPECT_THROW(folder->create("TAKEN"), std::system_error);
    EXPECT_THROW(folder->open_child("missing"), std::system_error);
    // Removing a missing name is no error, while opening one, just above, is.
    folder->remove("not-there");

    auto part = folder->create(".part");
    const std::string data = "new content";
    part->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    part->sync();
    EXPECT_EQ(part->size(), data.size());
    part->close();
    // The unpublished file can be opened under its own name once the writer has closed it.
    EXPECT_EQ(read_all(*folder->open_child(".part")), data);
    // Every refusal must leave ".part" as it was, since it is published as "final" below. "Taken"
    // collides by case alone, and the last two try to leave the folder or go down into another
    // with either separator.
    for (const char* name : {"taken", "Taken", "../escape", "sub\\escape"}) {
        EXPECT_THROW(folder->publish(".part", name), std::system_error) << name;
    }
    EXPECT_EQ(read_file(dir / "taken"), "old");
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
    folder->publish(".part", "final");
    EXPECT_EQ(read_file(dir / "final"), data);
    // The old name should be gone by now; as a missing name is accepted, this line passes either
    // way.
    folder->remove(".part");
    folder->remove("final");
    EXPECT_FALSE(fs::exists(dir / "final"));
    EXPECT_EQ(read_file(dir / "taken"), "old");
    fs::create_directory(dir / "folder");
    // remove takes files alone, so a folder is refused even when it is empty.
    EXPECT_THROW(folder->remove("folder"), std::system_error);
    EXPECT_THROW(folder->open_child("folder"), NotRegular);
    EXPECT_GE(folder->name_max(), 255u);
}

// Windows' own links. Wine 8 makes neither junctions nor symbolic links, so there this test
// is skipped and the reparse data it would meet is read by ReadsLinkTargets below.
TEST(FileAccessWin, FollowsWindowsLinksOnlyWhileTheyStayInside) {
    Home h;
    // The first link of each kind doubles as the probe: where it cannot be made the test skips.
    // Later links use ASSERT, because by then the system has shown that it can make both.
    if (!make_junction(h.root / "j-out", h.outside)) {
        GTEST_SKIP() << "this system cannot make junctions (FSCTL_SET_REPARSE_POINT)";
    }
    if (!make_symlink(h.root / "s-out", L"..\\outside", true)) {
        GTEST_SKIP() << "this system cannot make symbolic links (CreateSymbolicLinkW)";
    }
    ASSERT_TRUE(make_junction(h.root / "j-in", h.root / "dir"));
    ASSERT_TRUE(make_symlink(h.root / "s-out-abs", (h.outside / "secret.txt").wstring(), false));
    ASSERT_TRUE(make_symlink(h.root / "s-rel", L"dir\\in.txt", false));
    ASSERT_TRUE(make_symlink(h.root / "s-abs", (h.root / "dir" / "in.txt").wstring(), false));
    // Read from Documents, where the link lies: up to home, back down into Documents, then
    // dir\in.txt. It leaves the root by name and still ends inside.
    ASSERT_TRUE(make_symlink(h.root / "s-back-in", L"..\\Documents\\dir\\in.txt", false));
    // Read from dir: up to Documents, up to home, then Documents\a.txt, which holds "a".
    ASSERT_TRUE(make_symlink(h.root / "dir" / "s-up", L"..\\..\\Documents\\a.txt", false));
    ASSERT_TRUE(make_symlink(h.root / "s-chain", L"s-rel", false));
    ASSERT_TRUE(make_symlink(h.root / "s-loop-a", L"s-loop-b", false));
    ASSERT_TRUE(make_symlink(h.root / "s-loop-b", L"s-loop-a", false));
    ASSERT_TRUE(make_symlink(h.root / "s-dangling", L"missing", false));
    // A lone backslash is the root of the volume, far above the folder, so every path through this
    // link escapes.
    ASSERT_TRUE(make_symlink(h.root / "s-rooted", L"\\", true));
    auto folder = open_folder(h.root);

    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"j-in/in.txt", "in"},
        {"j-in/../a.txt", "a"},
        {"j-out/secret.txt", "escapes"},
        {"s-out/secret.txt", "escapes"},
        {"s-out-abs", "escapes"},
        {"s-rooted/Windows/win.ini", "escapes"},
        {"s-rel", "in"},
        {"s-abs", "in"},
        {"s-back-in", "in"},
        {"dir/s-up", "a"},
        {"s-chain", "in"},
        {"s-loop-a", "loop"},
        {"s-dangling", "not found"},
        {"j-in", "not regular"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome_of(*folder, c.path), c.expected) << c.path;
    // status and list follow links as an open does, so they have to refuse in the same way.
    EXPECT_THROW(folder->status("j-out"), EscapesFolder);
    EXPECT_THROW(folder->list("s-out", [](const Item&) { return true; }), EscapesFolder);
    EXPECT_EQ(folder->open_regular("s-abs")->name(), "in.txt");

    std::vector<std::pair<std::string, Kind>> kinds;
    folder->list("", [&](const Item& item) {
        kinds.emplace_back(item.name, item.kind);
        return true;
    });
    for (const auto& [name, kind] : kinds) {
        if (name.starts_with("j-") || name.starts_with("s-")) {
            // A listing does not follow what it lists: even j-in, which leads to a folder inside,
            // is shown as a link. The other items of Home are passed over.
            EXPECT_EQ(kind, Kind::link) << name;
        }
    }
}

// Wine shows a Unix link as the item it leads to, so the walk cannot see it; the final path
// of what was opened still tells inside from outside.
TEST(FileAccessWin, JudgesWhatALinkTheWalkCannotSeeLeadsTo) {
    Home h;
    std::optional<std::string> outside = unix_path(h.outside);
    if (!outside) GTEST_SKIP() << "Unix links exist only under Wine";
    // Only links that lead to folders of this test: under Wine, a link to "/" or to "." would
    // be walked into by anything that removes folders.
    UnixLinks links(h.home);
    // A relative target is read from the folder that holds the link, here the root. The last one
    // leaves through ".." and returns by the name "Documents", so it counts as inside.
    ASSERT_TRUE(links.make({
        {"../outside", h.root / "u-out"},
        {*outside + "/secret.txt", h.root / "u-out-abs"},
        {"dir/in.txt", h.root / "u-in"},
        {"../Documents/dir", h.root / "u-back-in"},
    }));
    auto folder = open_folder(h.root);

    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"u-out/secret.txt", "escapes"},
        {"u-out-abs", "escapes"},
        {"u-in", "in"},
        {"u-back-in/in.txt", "in"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome_of(*folder, c.path), c.expected) << c.path;
    EXPECT_THROW(folder->status("u-out"), EscapesFolder);
    EXPECT_THROW(folder->list("u-out", [](const Item&) { return true; }), EscapesFolder);
    // Refusing every such link would be wrong too: this one ends inside and is seen as the folder
    // it leads to.
    EXPECT_EQ(folder->status("u-back-in").kind, Kind::directory);
    // A child of the folder itself, as the delivery folder opens its files.
    EXPECT_THROW(folder->open_child("u-out-abs"), EscapesFolder);
}

TEST(FileAccessWin, ReadsLinkTargets) {
    using Form = windows::LinkTarget::Form;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        std::optional<Form> form;
        std::wstring path;
    } cases[] = {
        {"junction", reparse_data(TAG_MOUNT_POINT, L"\\??\\C:\\Users\\u\\x", L"C:\\Users\\u\\x"),
         Form::full, L"\\??\\C:\\Users\\u\\x"},
        {"absolute link", reparse_data(TAG_SYMLINK, L"\\??\\D:\\data", L"D:\\data", 0), Form::full,
         L"\\??\\D:\\data"},
        {"relative link", reparse_data(TAG_SYMLINK, L"..\\dir\\f.txt", L"..\\dir\\f.txt", 1),
         Form::relative, L"..\\dir\\f.txt"},
        {"rooted link", reparse_data(TAG_SYMLINK, L"\\Users", L"\\Users", 1), Form::volume_rooted,
         L"\\Users"},
        {"another kind", reparse_data(0x9000001A, L"x", L"x"), std::nullopt, L""},
        {"empty target", reparse_data(TAG_SYMLINK, L"", L"", 1), std::nullopt, L""},
        {"too short", {0x0C, 0x00, 0x00, 0xA0}, std::nullopt, L""},
    };
    for (const Case& c : cases) {
        auto target = windows::link_target(c.data);
        // Stops the test on a mismatch, because the lines below read the target and the form
        // without asking again.
        ASSERT_EQ(target.has_value(), c.form.has_value()) << c.what;
        if (!target) continue;
        EXPECT_EQ(target->form, *c.form) << c.what;
        EXPECT_EQ(target->path, c.path) << c.what;
    }
    // Names that run past the data are refused, not read.
    std::vector<std::uint8_t> cut = reparse_data(TAG_SYMLINK, L"abcdef", L"abcdef", 1);
    // Byte 10 is the low byte of the substitute name's length. It turns 12 into 255, while all the
    // names together take 28 bytes.
    cut[10] = 0xFF;
    EXPECT_FALSE(windows::link_target(cut));
    cut = reparse_data(TAG_SYMLINK, L"abcdef", L"abcdef", 1);
    // Here the fields are right and the data is short: of the 28 bytes of names 24 remain, but the
    // print name starts at 14 and is 12 long, so it would end at 26.
    cut.resize(cut.size() - 4);
    EXPECT_FALSE(windows::link_target(cut));
}

TEST(FileAccessWin, SplitsFullPathsIntoVolumeAndNames) {
    // The prefix is dropped and the volume keeps its case, as in "c:". For a server the volume
    // includes the share. Slashes of both kinds part the names, and doubled or final ones add no
    // empty name. Without a volume there is no result.
    struct Case {
        const wchar_t* path;
        std::optional<std::wstring> volume;
        std::vector<std::wstring> names;
    } cases[] = {
        {L"\\\\?\\C:\\Users\\u\\Documents", L"C:", {L"Users", L"u", L"Documents"}},
        {L"\\??\\c:\\", L"c:", {}},
        {L"C:/a//b\\", L"C:", {L"a", L"b"}},
        {L"\\\\?\\UNC\\server\\share\\d", L"UNC\\server\\share", {L"d"}},
        {L"\\??\\Volume{0123}\\x", L"Volume{0123}", {L"x"}},
        {L"relative\\x", std::nullopt, {}},
        {L"\\rooted", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        auto full = windows::split_full(c.path);
        ASSERT_EQ(full.has_value(), c.volume.has_value()) << vvd::narrow(c.path);
        if (!full) continue;
        EXPECT_EQ(full->volume, *c.volume) << vvd::narrow(c.path);
        EXPECT_EQ(full->names, c.names) << vvd::narrow(c.path);
    }
    EXPECT_TRUE(windows::same_name(L"Documents", L"DOCUMENTS"));
    // Case is ignored for accented letters as well, not just for ASCII.
    EXPECT_TRUE(windows::same_name(L"\u00E9T\u00E9", L"\u00C9T\u00C9"));
    // Names must match as a whole; a name that is the beginning of another is a different one.
    EXPECT_FALSE(windows::same_name(L"Documents", L"Document"));
}

// Wine cannot make links, so the walk's judgement of where a link leads is checked here with
// the system's look-ups recorded: a target on a server must be refused before anything of it is
// looked up (a look-up would send the user's credentials to that server, and may block). The
// folder's own path is the only one ever looked up, for its short (8.3) names.
TEST(FileAccessWin, JudgesALinksFullTargetLookingUpNothingOutside) {
    using windows::FullPath;
    const FullPath folder =
        *windows::split_full(L"\\\\?\\C:\\Users\\Jos\u00E9 M\u00FCller\\Documents");
    const std::wstring folder_text = windows::full_text(folder);
    using Names = std::vector<std::wstring>;
    const std::vector<std::wstring> nothing;
    const std::vector<std::wstring> the_folder = {folder_text};
    // `below` is what remains of the target under the folder: an empty list is the folder itself,
    // nothing means it lies elsewhere. `looked_up` is the exact list of paths asked about. Another
    // volume or too few names settle the matter without asking, and so does a match of the long
    // names; short names are fetched when names on the same volume differ. A ".." after the
    // folder's part is kept as written, but one before it never matches, so that target is
    // refused.
    struct Case {
        const wchar_t* target;
        std::optional<Names> below;
        std::vector<std::wstring> looked_up;
    } cases[] = {
        {L"\\??\\UNC\\server\\share\\Users\\Jos\u00E9 M\u00FCller\\Documents\\x", std::nullopt,
         nothing},
        {L"\\\\?\\UNC\\server\\share", std::nullopt, nothing},
        {L"\\??\\D:\\Users\\Jos\u00E9 M\u00FCller\\Documents", std::nullopt, nothing},
        {L"\\??\\Volume{0123}\\x", std::nullopt, nothing},
        {L"\\??\\C:\\Users\\Jos\u00E9 M\u00FCller\\Documents\\dir\\in.txt",
         Names{L"dir", L"in.txt"}, nothing},
        {L"\\??\\c:\\USERS\\JOS\u00C9 M\u00DCLLER\\documents", Names{}, nothing},
        {L"\\??\\C:\\Users\\Jos\u00E9 M\u00FCller\\Documents\\..\\Documents\\a",
         Names{L"..", L"Documents", L"a"}, nothing},
        {L"\\??\\C:\\Users\\Jos\u00E9 M\u00FCller", std::nullopt, nothing},
        {L"\\??\\C:\\Users\\JOSM~1\\Documents\\a.txt", Names{L"a.txt"}, the_folder},
        {L"\\??\\C:\\Users\\josm~1\\DOCUME~1", Names{}, the_folder},
        {L"\\??\\C:\\Users\\.\\x\\..\\Jos\u00E9 M\u00FCller\\Documents", std::nullopt, the_folder},
        {L"\\??\\C:\\Users\\JOSM~1\\..\\..\\Windows\\win.ini", std::nullopt, the_folder},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> looked_up;
        // The system's answer: the folder's path with its short names.
        windows::LookUp short_path = [&](const std::wstring& path) -> std::optional<std::wstring> {
            // Noted before answering, so that a look-up of any path shows in the comparison below,
            // whatever answer it gets.
            looked_up.push_back(path);
            if (path == folder_text) return L"\\\\?\\C:\\Users\\JOSM~1\\DOCUME~1";
            return path;
        };
        std::optional<FullPath> target = windows::split_full(c.target);
        ASSERT_TRUE(target) << vvd::narrow(c.target);
        EXPECT_EQ(windows::names_below(*target, folder, short_path), c.below)
            << vvd::narrow(c.target);
        // The right verdict is not enough: one look-up too many fails the case as well.
        EXPECT_EQ(looked_up, c.looked_up) << vvd::narrow(c.target);
    }
}

TEST(FileAccessWin, CountsFileTimesInSecondsSince1970) {
    constexpr std::int64_t EPOCH = 116'444'736'000'000'000;
    // Seconds are rounded down, not towards zero: one step before 1970 is already -1, and
    // 10,000,001 steps before it are -2, where plain integer division would give 0 and -1. File
    // time 0 is 116,444,736,000,000,000 steps before 1970, which divided by 10,000,000 gives the
    // last row.
    struct Case {
        std::int64_t file_time;
        std::int64_t seconds;
    } cases[] = {
        {EPOCH, 0},           {EPOCH + 9'999'999, 0},   {EPOCH + 10'000'000, 1},
        {EPOCH - 1, -1},      {EPOCH - 10'000'000, -1}, {EPOCH - 10'000'001, -2},
        {0, -11'644'473'600},
    };
    for (const Case& c : cases) EXPECT_EQ(windows::unix_seconds(c.file_time), c.seconds);
}

}  // namespace
}  // namespace vvd::files
