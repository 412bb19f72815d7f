#include "remote/file_transfer.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/primitives.h"
#include "remote/delivery.h"
#include "support/test_paths.h"

namespace vvd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::seconds;

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string sha256_hex(std::string_view content) {
    return crypto::to_hex(crypto::sha256(crypto::byte_view(content)));
}

json::object parse(std::string_view text) {
    return json::parse(text).as_object();
}

asio::awaitable<void> record(std::vector<json::object>* sent, json::object message) {
    sent->push_back(std::move(message));
    co_return;
}

// A recording fake over the real file access: every step is told to `note` first ("open
// <path>", "status <relative>", "write <name>", ...), which may record it or end the process.
using Note = std::function<void(const std::string&)>;

class WatchedFile : public files::File {
  public:
    WatchedFile(std::unique_ptr<files::File> inner, std::string name, Note note)
        : inner_(std::move(inner)), name_(std::move(name)), note_(std::move(note)) {}
    std::size_t read(std::span<std::uint8_t> into) override {
        note_("read " + name_);
        return inner_->read(into);
    }
    void write(std::span<const std::uint8_t> data) override {
        note_("write " + name_);
        inner_->write(data);
    }
    void sync() override {
        note_("sync " + name_);
        inner_->sync();
    }
    std::uint64_t size() override { return inner_->size(); }
    std::string name() override { return inner_->name(); }
    void close() override {
        note_("close " + name_);
        inner_->close();
    }

  private:
    std::unique_ptr<files::File> inner_;
    std::string name_;
    Note note_;
};

class WatchedFolder : public files::Folder {
  public:
    WatchedFolder(std::unique_ptr<files::Folder> inner, Note note)
        : inner_(std::move(inner)), note_(std::move(note)) {}
    files::Status status(const fs::path& relative) override {
        note_("status " + relative.string());
        return inner_->status(relative);
    }
    void list(const fs::path& relative,
              const std::function<bool(const files::Item&)>& each) override {
        note_("list " + relative.string());
        inner_->list(relative, each);
    }
    std::unique_ptr<files::File> open_regular(const fs::path& relative) override {
        note_("open_regular " + relative.string());
        return watched(inner_->open_regular(relative), relative.string());
    }
    std::unique_ptr<files::File> create(const std::string& name) override {
        note_("create " + name);
        return watched(inner_->create(name), name);
    }
    std::unique_ptr<files::File> open_child(const std::string& name) override {
        note_("open_child " + name);
        return watched(inner_->open_child(name), name);
    }
    void remove(const std::string& name) override {
        note_("remove " + name);
        inner_->remove(name);
    }
    void publish(const std::string& from, const std::string& to) override {
        note_("publish " + from + " " + to);
        inner_->publish(from, to);
    }
    std::size_t name_max() override { return inner_->name_max(); }
    void check_name(const std::string& name) override {
        note_("check_name " + name);
        inner_->check_name(name);
    }

  private:
    std::unique_ptr<files::File> watched(std::unique_ptr<files::File> file, std::string name) {
        return std::make_unique<WatchedFile>(std::move(file), std::move(name), note_);
    }
    std::unique_ptr<files::Folder> inner_;
    Note note_;
};

[[maybe_unused]] files::Opener watching(Note note) {
    return [note](const fs::path& path) -> std::unique_ptr<files::Folder> {
        note("open " + path.string());
        return std::make_unique<WatchedFolder>(files::open_folder(path), note);
    };
}

// A FileTransfer in a fresh home, driven through the dispatcher's entry point on a loop of
// its own, with a clock the test moves and no pause between chunks.
class FileTransferTest : public ::testing::Test {
  protected:
    FileTransferTest() : home(test::make_temp_dir("files")), files(home, timing()) {}

    FileTransferTiming timing() {
        FileTransferTiming t;
        t.pause = std::chrono::milliseconds(0);
        t.now = [this] { return clock; };
        return t;
    }

    Reply reply() {
        return [this](const json::object& m) { return record(&sent, m); };
    }

    // The replies to one command, downloads run to their end.
    std::vector<json::object> send(const json::object& command) { return send(files, command); }
    std::vector<json::object> send(FileTransfer& to, const json::object& command) {
        sent.clear();
        run(to.command(command, reply()));
        return sent;
    }
    std::vector<json::object> send(std::string_view command) { return send(parse(command)); }

    void run(asio::awaitable<void> task) {
        asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
        io.restart();
    }

    // The failure text of one command, or "" when it was not answered with an error.
    std::string error_of(const json::object& command) { return error_of(files, command); }
    std::string error_of(FileTransfer& to, const json::object& command) {
        auto replies = send(to, command);
        if (replies.size() != 1 || replies[0]["type"] != "transfer_error") return "";
        return std::string(replies[0]["message"].as_string());
    }
    std::string error_of(std::string_view command) { return error_of(parse(command)); }

    json::array list(std::string_view root, std::string_view path = "") {
        return files.listing(json::value(root), json::value(path));
    }

    fs::path delivery() const { return home / "Downloads" / "Vivavivodo"; }
    std::set<std::string> delivered() const {
        std::set<std::string> names;
        if (fs::exists(delivery())) {
            for (const auto& e : fs::directory_iterator(delivery())) {
                names.insert(e.path().filename().string());
            }
        }
        return names;
    }
    bool part_left() const {
        for (const auto& name : delivered()) {
            if (name.ends_with(".part")) return true;
        }
        return false;
    }

    fs::path home;
    std::chrono::steady_clock::time_point clock{};
    asio::io_context io;
    std::vector<json::object> sent;
    FileTransfer files;
};

TEST(CleanName, MakesNamesSafeForTheDeliveryFolder) {
    struct Case {
        std::string given;
        std::string cleaned;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"", "file"},
        {" . .. ", "file"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
        {std::string("tab\tnul") + '\0' + "x\x1f", "tab_nul_x_"},
        {"  .hidden.  ", "hidden"},
        {"keep\x7f\xc3\xa9", "keep\x7f\xc3\xa9"},                      // U+007F and non-ASCII stay
        {" inner  spaces ", "inner  spaces"},                          // only the ends are stripped
        {std::string(119, 'a') + ". x", std::string(119, 'a') + "."},  // cut after stripping
        {std::string(200, 'n'), std::string(120, 'n')},
        {"\xc3\xa9" + std::string(130, 'e'), "\xc3\xa9" + std::string(119, 'e')},  // characters
    };
    for (const Case& c : cases) EXPECT_EQ(clean_name(c.given, Os::other), c.cleaned) << c.given;

    // Windows refuses a final dot or space: the cut leaves none there.
    const Case windows[] = {
        {std::string(119, 'a') + ". x", std::string(119, 'a')},
        {std::string(118, 'a') + " .x", std::string(118, 'a')},
        {"report.pdf", "report.pdf"},
    };
    for (const Case& c : windows) EXPECT_EQ(clean_name(c.given, Os::windows), c.cleaned) << c.given;
}

// The cut to the file system's bytes comes after the cleaning; on Windows it must not leave a
// final dot or space either.
TEST(FitName, CutsToWholeCharactersAndOnWindowsStripsAfterTheCut) {
    const std::string e = "\xc3\xa9";  // two bytes
    struct Case {
        std::string cleaned;
        std::size_t bytes;
        std::string other;
        std::string windows;
    } cases[] = {
        {"report.pdf", 230, "report.pdf", "report.pdf"},
        {"abc. x", 5, "abc. ", "abc"},
        {"abc.. x", 5, "abc..", "abc"},
        {"ab" + e + "x", 3, "ab", "ab"},  // never half a character
        {"a" + e + ".x", 4, "a" + e + ".", "a" + e},
        {". x", 2, ". ", "file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_name(c.cleaned, c.bytes, Os::other), c.other) << c.cleaned;
        EXPECT_EQ(fit_name(c.cleaned, c.bytes, Os::mac), c.other) << c.cleaned;
        EXPECT_EQ(fit_name(c.cleaned, c.bytes, Os::windows), c.windows) << c.cleaned;
    }
}

#ifndef _WIN32  // symbolic links (Windows links: file_access_win_test.cpp)
TEST_F(FileTransferTest, LocateKeepsPathsInsideTheRoot) {
    fs::create_directories(home / "Desktop" / "sub");
    fs::create_directories(home / "Documents");
    fs::create_directory_symlink(home / "Desktop", home / "desk-alias");
    const fs::path desktop = home / "Desktop";
    const std::string choose = "Choose Desktop, Documents or Downloads";
    const std::string outside = "Path is outside the selected folder";
    struct Case {
        const char* name;
        json::value root;
        json::value path;
        std::string expected;  // a path below home, or the failure
    } cases[] = {
        {"empty path", "Desktop", "", "Desktop"},
        {"dot", "Desktop", ".", "Desktop"},
        {"below", "Desktop", "sub/a.txt", "Desktop/sub/a.txt"},
        {"out and back in", "Desktop", "../Desktop/sub", "Desktop/sub"},
        {"trailing slash", "Desktop", "sub/", "Desktop/sub"},
        {"climbs out", "Desktop", "../Documents", outside},
        {"climbs far out", "Desktop", "sub/../../..", outside},
        {"absolute elsewhere", "Desktop", "/etc/passwd", outside},
        {"absolute inside", "Desktop", json::string((desktop / "sub").string()), "Desktop/sub"},
        {"absolute out and back", "Desktop", json::string((desktop / "sub/../sub").string()),
         "Desktop/sub"},
        {"absolute climbing out", "Desktop", json::string((desktop / "../Documents").string()),
         outside},
        // Judged by its names: the link outside the roots is never read.
        {"absolute through a link elsewhere", "Desktop",
         json::string((home / "desk-alias" / "sub").string()), outside},
        {"unknown root", "Music", "", choose},
        {"root case", "desktop", "", choose},
        {"root not text", 1, "", choose},
        {"path not text", "Desktop", 5, choose},
        {"path null", "Desktop", nullptr, choose},
        {"2,000 characters", "Desktop", json::string(std::string(2000, 'a')),
         "Desktop/" + std::string(2000, 'a')},
        {"2,001 characters", "Desktop", json::string(std::string(2001, 'a')), choose},
        {"null character", "Desktop", json::string(std::string("..\0/x", 5)),
         "Path contains a null character"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = files.locate(c.root, c.path).lexically_relative(fs::canonical(home)).string();
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}
#endif

#ifndef _WIN32  // symbolic links and POSIX paths (Windows links: file_access_win_test.cpp)
// Paths outside the roots are judged by their names alone: nothing of them is opened, looked
// up or read, not even a link that would lead back into a root.
TEST_F(FileTransferTest, AbsolutePathsElsewhereAreNeverLookedUp) {
    write_file(home / "Desktop" / "sub" / "a.txt", "a");
    fs::create_directory_symlink(home / "Desktop", home / "desk-alias");
    std::vector<std::string> seen;
    FileTransfer watched(home, timing(),
                         watching([&](const std::string& s) { seen.push_back(s); }));
    seen.clear();  // the sweep of the delivery folder

    for (const fs::path& path : {fs::path("/net/host/share/a.txt"), home / "elsewhere" / "a.txt",
                                 home / "desk-alias" / "sub" / "a.txt"}) {
        for (const char* action : {"file_list", "file_get"}) {
            json::object command{
                {"action", action}, {"id", 1}, {"root", "Desktop"}, {"path", path.string()}};
            auto replies = send(watched, command);
            ASSERT_EQ(replies.size(), 1u) << path;
            EXPECT_EQ(replies[0]["message"], "Path is outside the selected folder") << path;
        }
    }
    EXPECT_EQ(seen, std::vector<std::string>{});

    // Inside, the root is opened and the rest is looked up beneath it.
    json::object get{{"action", "file_get"},
                     {"id", 2},
                     {"root", "Desktop"},
                     {"path", (home / "Desktop" / "sub" / "a.txt").string()}};
    EXPECT_EQ(send(watched, get).back()["type"], "file_done");
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "open " + (home / "Desktop").string());
    EXPECT_EQ(seen[1], "status sub/a.txt");
    EXPECT_EQ(seen[2], "open_regular sub/a.txt");
}
#endif

#ifndef _WIN32  // symbolic links and a FIFO (Windows links: file_access_win_test.cpp)
TEST_F(FileTransferTest, ListsFoldersFirstByLowerCasedNameAndHidesTheRest) {
    const fs::path docs = home / "Documents";
    fs::create_directories(docs / "beta");
    fs::create_directories(docs / "Alpha");
    fs::create_directories(docs / ".git");
    write_file(docs / "b.txt", "12345");
    write_file(docs / "A.txt", "1");
    write_file(docs / "\xc3\x89t\xc3\xa9.txt", "");  // "Été": sorts by "été", after "b.txt"
    write_file(docs / ".hidden", "x");
    fs::create_symlink(docs / "b.txt", docs / "link-to-file");
    fs::create_directory_symlink(docs / "beta", docs / "link-to-folder");
    ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);

    json::array expected = json::parse(R"([
        {"name": "Alpha", "directory": true, "size": 0},
        {"name": "beta", "directory": true, "size": 0},
        {"name": "A.txt", "directory": false, "size": 1},
        {"name": "b.txt", "directory": false, "size": 5},
        {"name": "\u00c9t\u00e9.txt", "directory": false, "size": 0}
    ])")
                               .as_array();
    EXPECT_EQ(list("Documents"), expected);
    EXPECT_EQ(list("Documents", "."), expected);
}
#endif

// Upper and lower case mixed sort as one; the lower-case mapping is the system's own.
TEST_F(FileTransferTest, ListingSortsIgnoringCase) {
    const fs::path docs = home / "Documents";
    for (const char* name : {"b", "README", "a", "Zeta", "alpha", "\xC3\x89t\xC3\xA9", "eta"})
        write_file(docs / utf8::to_path(name), "");
    std::vector<std::string> names;
    for (const auto& e : list("Documents")) names.emplace_back(e.at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "alpha", "b", "eta", "README", "Zeta",
                                               "\xC3\x89t\xC3\xA9"}));
}

#ifndef _WIN32  // Windows folders cannot hold two names that differ only in case
TEST_F(FileTransferTest, NamesDifferingOnlyInCaseSortNextToEachOther) {
    const fs::path docs = home / "Documents";
    for (const char* name : {"b", "README", "a", "readme", "ReadMe", "z"})
        write_file(docs / name, "");
    json::array entries = list("Documents");
    std::vector<std::string> names;
    for (const auto& e : entries) names.emplace_back(e.at("name").as_string());
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "a");
    EXPECT_EQ(names[1], "b");
    EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.begin() + 5),
              (std::set<std::string>{"README", "readme", "ReadMe"}));
    EXPECT_EQ(names[5], "z");
}
#endif

TEST_F(FileTransferTest, ListingStopsAt500ItemsThenSortsThem) {
    const fs::path docs = home / "Documents";
    fs::create_directories(docs);
    for (int i = 0; i < 350; ++i) fs::create_directory(docs / ("d" + std::to_string(i)));
    for (int i = 0; i < 350; ++i) write_file(docs / ("f" + std::to_string(i)), "");
    json::array entries = list("Documents");
    ASSERT_EQ(entries.size(), 500u);
    bool files_begun = false;
    for (const auto& e : entries) {
        bool directory = e.at("directory").as_bool();
        EXPECT_FALSE(files_begun && directory) << "a folder after a file";
        files_begun = files_begun || !directory;
    }
}

TEST_F(FileTransferTest, ListingFailures) {
    fs::create_directories(home / "Desktop");
    write_file(home / "Desktop" / "a.txt", "x");
    struct Case {
        const char* command;
        std::string expected;
    } cases[] = {
        {R"({"action": "file_list", "id": 1, "root": "Documents"})", "Folder is unavailable"},
        {R"({"action": "file_list", "id": 1, "root": "Desktop", "path": "a.txt"})",
         "Folder is unavailable"},
        {R"({"action": "file_list", "id": 1, "root": "Desktop", "path": "missing"})",
         "Folder is unavailable"},
        {R"({"action": "file_list", "id": 1, "root": "Desktop", "path": ".."})",
         "Path is outside the selected folder"},
        {R"({"action": "file_list", "id": 1, "root": "Home"})",
         "Choose Desktop, Documents or Downloads"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.command), c.expected) << c.command;

    auto replies = send(R"({"action": "file_list", "id": {"any": [1]}, "root": "Desktop"})");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(
        json::serialize(replies[0]),
        R"({"type":"file_list","id":{"any":[1]},"entries":[{"name":"a.txt","directory":false,"size":1}]})");
    replies = send(R"({"action": "file_list", "root": "Nope"})");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0]["id"].is_null());
}

#ifndef _WIN32  // POSIX modes
// A folder or file that exists but cannot be read gives the system's own text.
TEST_F(FileTransferTest, UnreadableItemsGiveTheSystemsText) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every folder and file whatever their modes; the other "
                        "platform failures (a file in the way of the delivery folder) are tested";
    }
    write_file(home / "Desktop" / "closed" / "a.txt", "x");
    write_file(home / "Desktop" / "locked.txt", "x");
    fs::permissions(home / "Desktop" / "closed", fs::perms::none);
    fs::permissions(home / "Desktop" / "locked.txt", fs::perms::none);
    EXPECT_EQ(error_of(R"({"action": "file_list", "id": 1, "root": "Desktop", "path": "closed"})"),
              "Permission denied");
    EXPECT_EQ(
        error_of(R"({"action": "file_get", "id": 1, "root": "Desktop", "path": "locked.txt"})"),
        "Permission denied");
    fs::permissions(home / "Desktop" / "closed", fs::perms::owner_all);
}
#endif

#ifndef _WIN32  // symbolic links (Windows links: file_access_win_test.cpp)
// Links are followed only while they stay inside the root, however they are written.
TEST_F(FileTransferTest, LinksInsideTheRootWorkAndLinksOutOfItAreRefused) {
    const fs::path desktop = home / "Desktop";
    const fs::path elsewhere = home / "elsewhere";
    write_file(desktop / "real" / "inside.txt", "inside");
    write_file(elsewhere / "secret.txt", "secret");
    fs::create_directory_symlink(elsewhere, desktop / "out");                   // relative target
    fs::create_symlink(elsewhere / "secret.txt", desktop / "secret-link");      // absolute, out
    fs::create_symlink("real/inside.txt", desktop / "rel-link");                // relative, in
    fs::create_symlink(desktop / "real" / "inside.txt", desktop / "abs-link");  // absolute, in
    fs::create_symlink("../Desktop/real/inside.txt", desktop / "back-in");      // leaves, returns
    fs::create_directory_symlink(desktop / "real", desktop / "folder-link");

    const std::string outside = "Path is outside the selected folder";
    EXPECT_EQ(error_of(R"({"action": "file_list", "id": 1, "root": "Desktop", "path": "out"})"),
              outside);
    for (const char* path : {"out/secret.txt", "secret-link"}) {
        json::object get{{"action", "file_get"}, {"id", 2}, {"root", "Desktop"}, {"path", path}};
        EXPECT_EQ(error_of(get), outside) << path;
    }
    for (const char* path : {"rel-link", "abs-link", "back-in", "folder-link/inside.txt"}) {
        json::object get{{"action", "file_get"}, {"id", 3}, {"root", "Desktop"}, {"path", path}};
        auto replies = send(get);
        ASSERT_EQ(replies.size(), 3u) << path;
        EXPECT_EQ(replies[0]["name"], "inside.txt") << path;  // the name the link leads to
        EXPECT_EQ(replies[2]["type"], "file_done") << path;
    }
    json::array entries = list("Desktop", "folder-link");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("name"), "inside.txt");
}
#endif

#ifndef _WIN32  // symbolic links (Windows links: file_access_win_test.cpp)
TEST_F(FileTransferTest, ARootThatIsALinkIsFollowed) {
    const fs::path real = home / "storage" / "desk";
    write_file(real / "note.txt", "note");
    write_file(home / "storage" / "beside.txt", "beside");
    fs::create_directory_symlink(real, home / "Desktop");

    json::array entries = list("Desktop");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("name"), "note.txt");
    EXPECT_EQ(send(R"({"action": "file_get", "id": 1, "root": "Desktop", "path": "note.txt"})")
                  .back()["type"],
              "file_done");
    EXPECT_EQ(
        error_of(R"({"action": "file_get", "id": 1, "root": "Desktop", "path": "../beside.txt"})"),
        "Path is outside the selected folder");
    // Inside the link's destination counts as inside, written either way.
    EXPECT_EQ(files.locate("Desktop", json::string((home / "Desktop" / "note.txt").string())),
              fs::canonical(real / "note.txt"));
}
#endif

#ifndef _WIN32  // a FIFO and /dev
TEST_F(FileTransferTest, NeverOpensAFifoOrDeviceForReading) {
    const fs::path desktop = home / "Desktop";
    fs::create_directories(desktop);
    ASSERT_EQ(::mkfifo((desktop / "pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", desktop / "pipe-link");
    fs::create_symlink("/dev/zero", desktop / "device-link");  // leaves the root as well

    for (const char* path : {"pipe", "pipe-link"}) {
        json::object get{{"action", "file_get"}, {"id", 1}, {"root", "Desktop"}, {"path", path}};
        // Opening a FIFO for reading would block until a writer came; none ever does.
        auto result = std::async(std::launch::async, [&] {
            FileTransfer own(home, timing());
            std::vector<json::object> out;
            asio::io_context loop;
            asio::co_spawn(
                loop, own.send_file(get, [&](const json::object& m) { return record(&out, m); }),
                asio::detached_t{});
            loop.run();
            return out;
        });
        if (result.wait_for(seconds(20)) != std::future_status::ready) {
            int unblock = ::open((desktop / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << "blocked on " << path;
            result.wait();
            ::close(unblock);
            continue;
        }
        auto out = result.get();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["message"], "Choose a regular file up to 25 MB") << path;
    }

    // The platform layer itself refuses it, whatever checks came before.
    auto folder = files::open_folder(desktop);
    EXPECT_THROW(folder->open_regular("pipe"), files::NotRegular);
    EXPECT_EQ(
        error_of(R"({"action": "file_get", "id": 1, "root": "Desktop", "path": "device-link"})"),
        "Path is outside the selected folder");
}
#endif

TEST_F(FileTransferTest, DownloadsInChunksWithTheDigestOfWhatWasSent) {
    std::string content;
    for (int i = 0; i < 16'385; ++i) content += static_cast<char>(i * 7);
    write_file(home / "Downloads" / "data.bin", content);
    write_file(home / "Downloads" / "empty", "");

    auto replies =
        send(R"({"action": "file_get", "id": "d1", "root": "Downloads", "path": "data.bin"})");
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(json::serialize(replies[0]),
              R"({"type":"file_start","id":"d1","name":"data.bin","size":16385})");
    crypto::Bytes first = crypto::decode(replies[1]["data"].as_string());
    crypto::Bytes second = crypto::decode(replies[2]["data"].as_string());
    EXPECT_EQ(first.size(), 16'384u);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(std::string(first.begin(), first.end()) + std::string(second.begin(), second.end()),
              content);
    EXPECT_EQ(json::serialize(replies[3]),
              R"({"type":"file_done","id":"d1","sha256":")" + sha256_hex(content) + R"("})");

    replies = send(R"({"action": "file_get", "root": "Downloads", "path": "empty"})");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(json::serialize(replies[0]),
              R"({"type":"file_start","id":null,"name":"empty","size":0})");
    EXPECT_EQ(replies[1]["sha256"].as_string(), sha256_hex(""));
}

// The viewer's paths are UTF-8 whatever the system's own form: a folder and a file named in
// Latin, Cyrillic and CJK letters are listed, located and sent under those names.
TEST_F(FileTransferTest, NamesBeyondAsciiAreBrowsedAndSent) {
    const std::string folder = "\xC3\x89t\xC3\xA9";       // Été
    const std::string file = "\xD0\xB6\xE6\x9D\xB1.txt";  // ж東.txt
    write_file(home / "Documents" / utf8::to_path(folder) / utf8::to_path(file), "x");

    json::array entries = list("Documents", folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("name").as_string(), file);
    EXPECT_TRUE(
        fs::equivalent(files.locate(json::string("Documents"), json::string(folder + "/" + file)),
                       home / "Documents" / utf8::to_path(folder) / utf8::to_path(file)));

    json::object get{{"action", "file_get"}, {"root", "Documents"}, {"path", folder + "/" + file}};
    auto replies = send(get);
    ASSERT_EQ(replies.size(), 3u) << json::serialize(replies[0]);
    EXPECT_EQ(replies[0]["name"].as_string(), file);
    EXPECT_EQ(replies[2]["sha256"].as_string(), sha256_hex("x"));
}

TEST_F(FileTransferTest, TheLimitIs25MiB) {
    const fs::path folder = home / "Downloads";
    fs::create_directories(folder);
    for (auto [name, size] : {std::pair{"max", FileTransfer::MAX_FILE},
                              std::pair{"over", FileTransfer::MAX_FILE + 1}}) {
        std::ofstream(folder / name).close();
        fs::resize_file(folder / name, size);
    }
    auto replies = send(R"({"action": "file_get", "id": 1, "root": "Downloads", "path": "max"})");
    ASSERT_EQ(replies.size(), 1'602u);
    EXPECT_EQ(replies.back()["sha256"].as_string(),
              sha256_hex(std::string(FileTransfer::MAX_FILE, '\0')));
    EXPECT_EQ(error_of(R"({"action": "file_get", "id": 1, "root": "Downloads", "path": "over"})"),
              "Choose a regular file up to 25 MB");
    for (const char* path : {"", "missing"}) {
        json::object get{{"action", "file_get"}, {"id", 1}, {"root", "Downloads"}, {"path", path}};
        EXPECT_EQ(error_of(get), "Choose a regular file up to 25 MB") << path;
    }
    EXPECT_EQ(error_of(R"({"action": "file_get", "id": 1, "root": "Documents", "path": "a"})"),
              "Choose a regular file up to 25 MB");
}

// A second download is refused while the first runs; stopping one sends nothing more.
TEST_F(FileTransferTest, OneDownloadAtATimeAndStoppable) {
    write_file(home / "Downloads" / "big", std::string(5 * FileTransfer::CHUNK, 'x'));
    FileTransferTiming slow = timing();
    slow.pause = std::chrono::milliseconds(50);
    FileTransfer paced(home, slow);
    auto out = reply();

    auto scenario = [&]() -> asio::awaitable<void> {
        co_await paced.command(
            parse(R"({"action": "file_get", "id": 1, "root": "Downloads", "path": "big"})"), out);
        EXPECT_TRUE(paced.download_running());
        co_await paced.command(
            parse(R"({"action": "file_get", "id": 2, "root": "Downloads", "path": "big"})"), out);
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(10));
        while (paced.download_running()) {
            wait.expires_after(std::chrono::milliseconds(5));
            co_await wait.async_wait(asio::use_awaitable);
        }
        // Once it has ended, the next one starts; this one is stopped part-way.
        co_await paced.command(
            parse(R"({"action": "file_get", "id": 3, "root": "Downloads", "path": "big"})"), out);
        wait.expires_after(std::chrono::milliseconds(60));
        co_await wait.async_wait(asio::use_awaitable);
        co_await paced.stop_download();
        EXPECT_FALSE(paced.download_running());
    };
    run(scenario());

    std::vector<std::string> seen;
    for (auto& m : sent)
        seen.push_back(std::string(m["type"].as_string()) + " " + json::serialize(m["id"]));
    ASSERT_GE(seen.size(), 9u);
    EXPECT_EQ(seen[0], "file_start 1");
    EXPECT_EQ(seen[1], "file_data 1");
    EXPECT_EQ(seen[2], "transfer_error 2");
    EXPECT_EQ(sent[2]["message"], "A download is already running");
    EXPECT_EQ(seen[7], "file_done 1");
    EXPECT_EQ(seen[8], "file_start 3");
    EXPECT_LT(seen.size(), 8u + 7u);
    EXPECT_NE(seen.back(), "file_done 3");
    EXPECT_NE(seen.back().substr(0, 14), "transfer_error");
}

// A viewer asks for the next download as soon as the last message of one has come, which can be
// before the task that sent it has returned (the connection reports the write late): the next
// one then waits for that task instead of being refused.
TEST_F(FileTransferTest, TheNextDownloadRightAfterTheLastMessageIsNotRefused) {
    write_file(home / "Downloads" / "small", "abc");
    // A connection that reports the write of the first download's last message only when let.
    asio::steady_timer written(io, asio::steady_timer::time_point::max());
    bool held = false;
    Reply out = [&](const json::object& m) -> asio::awaitable<void> {
        sent.push_back(m);
        if (!held && m.at("type") == "file_done") {
            held = true;
            co_await written.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    };
    const json::object get1 = parse(R"({"action": "file_get", "id": 1, "root": "Downloads", "path": "small"})");
    const json::object get2 = parse(R"({"action": "file_get", "id": 2, "root": "Downloads", "path": "small"})");
    auto scenario = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        co_await files.command(get1, out);
        while (!held) co_await asio::post(executor, asio::use_awaitable);
        // The viewer has the last message; the first task has not returned.
        asio::co_spawn(executor, files.command(get2, out), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        co_await asio::post(executor, asio::use_awaitable);
        written.cancel();
    };
    run(scenario());

    std::vector<std::string> seen;
    for (auto& m : sent)
        seen.push_back(std::string(m["type"].as_string()) + " " + json::serialize(m["id"]));
    EXPECT_EQ(seen, (std::vector<std::string>{"file_start 1", "file_data 1", "file_done 1",
                                              "file_start 2", "file_data 2", "file_done 2"}));
    EXPECT_FALSE(files.download_running());
}

// ---- uploads ----

// Command builders; any field may be given as text, number, null or a JSON value.
template <class Id, class Size>
json::object open_upload(const Id& id, const Size& size) {
    return {
        {"action", "file_begin"}, {"id", json::value_from(id)}, {"size", json::value_from(size)}};
}
template <class Id, class Size, class Name>
json::object open_upload(const Id& id, const Size& size, const Name& name) {
    json::object c = open_upload(id, size);
    c["name"] = json::value_from(name);
    return c;
}
template <class Id>
json::object upload_chunk(const Id& id, std::string_view bytes) {
    return {{"action", "file_chunk"},
            {"id", json::value_from(id)},
            {"data", crypto::encode(crypto::byte_view(bytes))}};
}
template <class Id, class Sha>
json::object end_upload(const Id& id, const Sha& sha) {
    return {
        {"action", "file_end"}, {"id", json::value_from(id)}, {"sha256", json::value_from(sha)}};
}

TEST_F(FileTransferTest, UploadStoresAVerifiedFileUnderANewName) {
    EXPECT_TRUE(send(open_upload("u1", 11, "hello world.txt")).empty());
    EXPECT_TRUE(send(upload_chunk("u1", "hello ")).empty());
    EXPECT_TRUE(send(upload_chunk("u1", "")).empty());
    EXPECT_TRUE(send(upload_chunk("u1", "world")).empty());
    EXPECT_TRUE(part_left());
    auto replies = send(end_upload("u1", sha256_hex("hello world")));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "file_saved");
    EXPECT_EQ(replies[0]["id"], "u1");
    std::string name(replies[0]["name"].as_string());
    ASSERT_EQ(name.size(), 25u + 15u);
    EXPECT_TRUE(name.ends_with("-hello world.txt"));
    EXPECT_EQ(name[8], '-');
    EXPECT_EQ(test::read_file(delivery() / name), "hello world");
    EXPECT_EQ(delivered(), std::set<std::string>{name});

    // An empty file, named "file" when no name was given.
    send(open_upload("u2", 0));
    replies = send(end_upload("u2", sha256_hex("")));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(std::string(replies[0]["name"].as_string()).ends_with("-file"));
    EXPECT_EQ(fs::file_size(delivery() / std::string(replies[0]["name"].as_string())), 0u);
}

#ifndef _WIN32  // fork
// A host killed at any step of an upload leaves nothing under a name the user sees but the
// whole, verified file: the upload runs in a child process that dies at one step more each
// time, and what it left is looked at.
TEST_F(FileTransferTest, AnUploadKilledAtAnyStepLeavesNoPartialFile) {
    std::string body;
    for (int i = 0; i < 5'000; ++i) body += static_cast<char>('a' + i % 26);
    constexpr int KILLED = 41;
    constexpr int COMPLETED = 42;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 100) << "the upload never completed";
        fs::remove_all(delivery());
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int steps = 0;
            FileTransfer dying(home, timing(), watching([&](const std::string&) {
                                   if (++steps == step) ::_exit(KILLED);
                               }));
            dying.upload(open_upload("k", static_cast<std::int64_t>(body.size()), "report.txt"));
            for (std::size_t at = 0; at < body.size(); at += FileTransfer::MAX_UPLOAD_CHUNK) {
                dying.upload(upload_chunk("k", body.substr(at, FileTransfer::MAX_UPLOAD_CHUNK)));
            }
            dying.upload(end_upload("k", sha256_hex(body)));
            ::_exit(COMPLETED);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "step " << step;
        for (const std::string& name : delivered()) {
            if (name.starts_with(".")) continue;  // temporary, hidden from browsing
            std::string kept = test::read_file(delivery() / name);
            EXPECT_TRUE(kept == body) << name << " holds " << kept.size() << " of " << body.size()
                                      << " bytes, killed at step " << step;
        }
        if (WEXITSTATUS(status) == COMPLETED) {
            EXPECT_EQ(delivered().size(), 1u);
            break;
        }
        ASSERT_EQ(WEXITSTATUS(status), KILLED);
    }
}
#endif

// What a killed upload left is removed when a later session starts, once no upload can still
// be writing it (the upload limit); nothing else in the folder is touched.
TEST_F(FileTransferTest, ASessionStartSweepsTheTemporaryFilesOfKilledUploads) {
    fs::create_directories(delivery());
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        std::string name;
        bool old;
        bool swept;
    } cases[] = {
        {".20250101-120000-0123abcd-upload.part", true, true},
        {".20250101-120000-4567cdef-upload.part", false, false},  // may still be written
        {"20250101-120000-0123abcd-upload.part", true, false},    // an upload named so
        {".20250101-120000-0A1B2C3D-upload.part", true, false},   // upper case; a name of its own
        {".2025010-1120000-0123abcd-upload.part", true, false},
        {".notes-upload.part", true, false},
        {"report.txt", true, false},
    };
    for (const Case& c : cases) {
        write_file(delivery() / c.name, "x");
        if (c.old) fs::last_write_time(delivery() / c.name, long_ago);
    }
#ifndef _WIN32  // the C library cannot set a folder's time on Windows
    fs::create_directory(delivery() / ".20250101-120000-89abcdef-upload.part");
    fs::last_write_time(delivery() / ".20250101-120000-89abcdef-upload.part", long_ago);
#endif

    FileTransfer session(home, timing());
    for (const Case& c : cases) EXPECT_EQ(fs::exists(delivery() / c.name), !c.swept) << c.name;
#ifndef _WIN32
    EXPECT_TRUE(fs::exists(delivery() / ".20250101-120000-89abcdef-upload.part"));
#endif
}

// The file system takes 255 bytes per name, the prefix 25 of them: a name of 120 characters
// that needs more is cut to whole characters when the upload begins, not refused at its end.
TEST_F(FileTransferTest, ANameTooLongInBytesIsCutToFitAtTheBegin) {
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* what;
        std::string name;
        std::string kept;
    } cases[] = {
        {"one byte each", repeat("a", 120), repeat("a", 120)},
        {"two bytes each", repeat("\xc3\xa9", 120), repeat("\xc3\xa9", 115)},
        {"four bytes each", repeat("\xf0\x9f\x98\x80", 120), repeat("\xf0\x9f\x98\x80", 57)},
        {"three bytes across the limit", "a" + repeat("\xe2\x82\xac", 119),
         "a" + repeat("\xe2\x82\xac", 76)},
        // 228 bytes, then ". " at the limit: Windows would refuse the final space at the end.
        {"a cut that ends in a space", repeat("\xc3\xa9", 114) + ". xxxx",
         repeat("\xc3\xa9", 114) + (current_os() == Os::windows ? "" : ". ")},
    };
    for (const Case& c : cases) {
        send(open_upload("n", 1, c.name));
        send(upload_chunk("n", "x"));
        auto replies = send(end_upload("n", sha256_hex("x")));
        ASSERT_EQ(replies.size(), 1u) << c.what;
        ASSERT_EQ(replies[0]["type"], "file_saved") << c.what << ": " << replies[0]["message"];
        std::string name(replies[0]["name"].as_string());
        EXPECT_EQ(name.substr(25), c.kept) << c.what;
        EXPECT_LE(name.size(), 255u) << c.what;
        EXPECT_EQ(test::read_file(delivery() / utf8::to_path(name)), "x") << c.what;
    }
}

// What the delivery folder's system would refuse of the final name is refused at the begin,
// with the system's text, before any data is sent.
TEST_F(FileTransferTest, TheFinalNameIsJudgedByTheFoldersSystemAtTheBegin) {
    const std::system_error refusal(std::make_error_code(std::errc::invalid_argument));
    std::vector<std::string> steps;
    FileTransfer refusing(home, timing(), watching([&](const std::string& step) {
                              steps.push_back(step);
                              if (step.starts_with("check_name ")) throw refusal;
                          }));
    auto replies = send(refusing, open_upload("r", 1, "report.txt"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "transfer_error");
    EXPECT_EQ(replies[0]["message"], refusal.what());
    ASSERT_FALSE(steps.empty());
    EXPECT_TRUE(steps.back().starts_with("check_name ") && steps.back().ends_with("-report.txt"))
        << steps.back();
    EXPECT_FALSE(part_left());
}

TEST_F(FileTransferTest, BeginRefusesBadSizesIdsAndNames) {
    const std::string limit = "File limit is 25 MB";
    struct Case {
        const char* name;
        json::object command;
        std::string expected;  // "" when accepted
    } cases[] = {
        {"25 MiB", open_upload("a", 26'214'400), ""},
        {"one byte more", open_upload("a", 26'214'401), limit},
        {"negative", open_upload("a", -1), limit},
        {"written with a point", open_upload("a", 5.0), limit},
        {"text", open_upload("a", "5"), limit},
        {"boolean", open_upload("a", true), limit},
        {"huge", open_upload("a", json::parse("18446744073709551615")), limit},
        {"no size", {{"action", "file_begin"}, {"id", "a"}}, limit},
        {"empty id", open_upload("", 1), limit},
        {"64-character id", open_upload(std::string(64, 'i'), 1), ""},
        {"65-character id", open_upload(std::string(65, 'i'), 1), limit},
        {"numeric id", open_upload(7, 1), limit},
        {"name null", open_upload("a", 1, nullptr), "Invalid filename"},
        {"name number", open_upload("a", 1, 3), "Invalid filename"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.command), c.expected) << c.name;
        EXPECT_FALSE(c.expected.empty() && !part_left()) << c.name;
        files.close();
        EXPECT_FALSE(part_left()) << c.name;
    }
}

TEST_F(FileTransferTest, NamesStayInsideTheFolderAndAreCut) {
    send(open_upload("a", 1, "../../escape"));
    send(upload_chunk("a", "x"));
    auto replies = send(end_upload("a", sha256_hex("x")));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(std::string(replies[0]["name"].as_string()).ends_with("-_.._escape"));
    EXPECT_FALSE(fs::exists(home / "escape"));

    send(open_upload("b", 0, std::string(200, 'n')));
    replies = send(end_upload("b", sha256_hex("")));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["name"].as_string().size(), 145u);
}

// The name of every upload's temporary file, chosen for the final one: both must exist.
TEST_F(FileTransferTest, AnUploadNamedLikeTheTemporaryFileIsKeptApartFromIt) {
    send(open_upload("p", 3, "upload.part"));
    send(upload_chunk("p", "abc"));
    auto replies = send(end_upload("p", sha256_hex("abc")));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0]["type"], "file_saved") << json::serialize(replies[0]);
    std::string name(replies[0]["name"].as_string());
    EXPECT_TRUE(name.ends_with("-upload.part"));
    EXPECT_EQ(delivered(), std::set<std::string>{name});
    EXPECT_EQ(test::read_file(delivery() / name), "abc");
}

TEST_F(FileTransferTest, FailuresAbortTheUploadAndLeaveNoTemporaryFile) {
    const std::string not_active = "File transfer is not active";
    struct Case {
        const char* name;
        json::object failing;
        std::string expected;
    } cases[] = {
        {"chunk too long", upload_chunk("u", std::string(2049, 'x')), "Unexpected file size"},
        {"beyond the size", upload_chunk("u", std::string(101, 'x')), "Unexpected file size"},
        {"line break in Base64",
         {{"action", "file_chunk"}, {"id", "u"}, {"data", "YWJj\nZA=="}},
         "Invalid Base64"},
        {"outside the alphabet",
         {{"action", "file_chunk"}, {"id", "u"}, {"data", "YW*j"}},
         "Invalid Base64"},
        {"wrong padding",
         {{"action", "file_chunk"}, {"id", "u"}, {"data", "YQ="}},
         "Invalid Base64"},
        {"chunk of another upload", upload_chunk("other", "x"), not_active},
        {"end of another upload", end_upload("other", sha256_hex("")), not_active},
        {"chunk with a numeric id", upload_chunk(1, "x"), not_active},
        {"end too early", end_upload("u", sha256_hex("")), "File verification failed"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(error_of(open_upload("u", 100, "f")), "") << c.name;
        EXPECT_EQ(error_of(c.failing), c.expected) << c.name;
        EXPECT_FALSE(part_left()) << c.name;
        EXPECT_EQ(error_of(upload_chunk("u", "x")), not_active) << c.name;
    }
    EXPECT_TRUE(delivered().empty());
}

TEST_F(FileTransferTest, TheDigestMustMatchExactly) {
    std::string data(2048, 'd');
    for (json::value sha : {json::value(sha256_hex(data)), json::value(nullptr), json::value(5)}) {
        // An upper-case digest, or one that is not text, never matches.
        std::string upper = sha256_hex(data);
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        json::value given = sha.is_string() ? json::value(upper) : sha;
        send(open_upload("u", 2048));
        ASSERT_EQ(error_of(upload_chunk("u", data)), "");  // exactly 2,048 bytes pass
        EXPECT_EQ(error_of(end_upload("u", given)), "File verification failed");
        EXPECT_FALSE(part_left());
    }
}

TEST_F(FileTransferTest, UploadTimeLimitIsCheckedWhenTheNextCommandArrives) {
    send(open_upload("t", 2));
    clock += seconds(600);
    EXPECT_EQ(error_of(upload_chunk("t", "a")), "");
    clock += seconds(1);
    EXPECT_EQ(error_of(upload_chunk("t", "b")), "File transfer timed out");
    EXPECT_FALSE(part_left());
    EXPECT_EQ(error_of(end_upload("t", sha256_hex("ab"))), "File transfer is not active");
}

TEST_F(FileTransferTest, ANewBeginDropsTheUploadInProgressSilently) {
    send(open_upload("one", 5, "first"));
    send(upload_chunk("one", "12"));
    auto first = delivered();
    ASSERT_EQ(first.size(), 1u);
    // Even a refused begin ends the upload in progress.
    EXPECT_EQ(error_of(open_upload("two", -5)), "File limit is 25 MB");
    EXPECT_TRUE(delivered().empty());

    send(open_upload("one", 5, "first"));
    EXPECT_TRUE(send(open_upload("two", 1, "second")).empty());
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_EQ(error_of(upload_chunk("one", "3")), "File transfer is not active");
    // ... and that failure, carrying another id, aborted "two" too.
    EXPECT_TRUE(delivered().empty());
}

TEST_F(FileTransferTest, OtherFileActionsLeaveTheUploadRunning) {
    EXPECT_EQ(error_of(R"({"action": "file_pause", "id": "u"})"), "File transfer is not active");
    EXPECT_EQ(error_of(R"({"action": "file_"})"), "File transfer is not active");
    send(open_upload("u", 1));
    EXPECT_EQ(error_of(R"({"action": "file_pause", "id": "u"})"), "Unknown transfer action");
    EXPECT_EQ(error_of(R"({"action": "file_pause", "id": "x"})"), "File transfer is not active");
    send(upload_chunk("u", "z"));
    EXPECT_EQ(send(end_upload("u", sha256_hex("z")))[0]["type"], "file_saved");
    // Browsing and downloads never touch it.
    send(open_upload("v", 1));
    send(R"({"action": "file_list", "id": 1, "root": "Nowhere"})");
    send(R"({"action": "file_get", "id": 1, "root": "Downloads", "path": "nothing"})");
    EXPECT_EQ(error_of(upload_chunk("v", "z")), "");
}

TEST_F(FileTransferTest, TwoUploadsOfOneNameGiveTwoFiles) {
    std::set<std::string> names;
    for (std::string body : {"one", "two"}) {
        send(open_upload("u", static_cast<std::int64_t>(body.size()), "same.txt"));
        send(upload_chunk("u", body));
        auto replies = send(end_upload("u", sha256_hex(body)));
        ASSERT_EQ(replies.size(), 1u);
        names.insert(std::string(replies[0]["name"].as_string()));
        EXPECT_EQ(test::read_file(delivery() / std::string(replies[0]["name"].as_string())), body);
    }
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(delivered(), names);
}

// The roots are the user's folders wherever the system keeps them (moved by the shell or a
// backup setting, under a name of their own), known to the viewer by the three names; what
// comes in lands in the Downloads folder that the system names.
TEST_F(FileTransferTest, TheRootsAreTheUsersFoldersWhereverTheyAre) {
    const fs::path elsewhere = test::make_temp_dir("moved");
    UserFolders folders = folders_in(home);
    folders.desktop = elsewhere / "OneDrive" / "Bureau";
    folders.downloads = elsewhere / utf8::to_path(
                                        "T\xC3\xA9l\xC3\xA9"
                                        "chargements");
    write_file(folders.desktop / "on the desktop.txt", "moved");
    write_file(home / "Desktop" / "left behind.txt", "old");
    write_file(elsewhere / "OneDrive" / "beside.txt", "beside");
    FileTransfer moved(folders, timing());

    EXPECT_EQ(json::serialize(moved.listing(json::string("Desktop"), json::string(""))),
              R"([{"name":"on the desktop.txt","directory":false,"size":5}])");
    auto replies = send(
        moved, parse(R"({"action": "file_get", "root": "Desktop", "path": "on the desktop.txt"})"));
    ASSERT_EQ(replies.size(), 3u) << json::serialize(replies[0]);
    EXPECT_EQ(replies[2]["sha256"].as_string(), sha256_hex("moved"));
    for (const char* path : {"../beside.txt", "../../home/Desktop/left behind.txt"}) {
        replies =
            send(moved, json::object{{"action", "file_get"}, {"root", "Desktop"}, {"path", path}});
        ASSERT_EQ(replies.size(), 1u) << path;
        EXPECT_EQ(replies[0]["message"], "Path is outside the selected folder") << path;
    }

    send(moved, open_upload("m", 1, "in.txt"));
    send(moved, upload_chunk("m", "x"));
    replies = send(moved, end_upload("m", sha256_hex("x")));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0]["type"], "file_saved") << json::serialize(replies[0]);
    EXPECT_EQ(test::read_file(folders.downloads / "Vivavivodo" /
                              std::string(replies[0]["name"].as_string())),
              "x");
    EXPECT_FALSE(fs::exists(home / "Downloads"));
}

#ifdef _WIN32
// Developer tools set HOME on Windows; the roots are the user's folders all the same. The file
// lies only in HOME's Documents, so only a root taken from HOME would send it; the user's own
// folders are looked at, never written.
TEST_F(FileTransferTest, OnWindowsHomeMovesNoRoot) {
    const std::string name = "vvd-" + random_hex8() + ".txt";
    write_file(home / "Documents" / name, "HOME's");
    const std::wstring before = ::_wgetenv(L"HOME") ? ::_wgetenv(L"HOME") : L"";
    ASSERT_EQ(::_wputenv_s(L"HOME", home.c_str()), 0);
    FileTransfer session(std::nullopt, timing());
    const fs::path root = session.locate(json::string("Documents"), json::string(""));
    const std::string refused = error_of(
        session, json::object{{"action", "file_get"}, {"root", "Documents"}, {"path", name}});
    ::_wputenv_s(L"HOME", before.c_str());
    EXPECT_EQ(refused, "Choose a regular file up to 25 MB") << "HOME's file was sent";
    EXPECT_EQ(root, fs::weakly_canonical(user_folders().documents));
}
#endif

TEST_F(FileTransferTest, ADeliveryFolderThatCannotBeMadeIsReported) {
    write_file(home / "Downloads" / "Vivavivodo", "a file in the way");
    std::string failure = error_of(open_upload("u", 1));
    EXPECT_FALSE(failure.empty());
    EXPECT_NE(failure, "File limit is 25 MB");
    EXPECT_EQ(error_of(upload_chunk("u", "x")), "File transfer is not active");
}

TEST_F(FileTransferTest, ClosingAtTheSessionsEndRemovesTheTemporaryFile) {
    send(open_upload("u", 10));
    send(upload_chunk("u", "12345"));
    EXPECT_TRUE(part_left());
    files.close();
    EXPECT_FALSE(part_left());
    files.close();  // nothing pending: nothing to do
    {
        FileTransfer session(home, timing());
        run(session.command(open_upload("w", 3), reply()));
        EXPECT_TRUE(part_left());
    }
    EXPECT_FALSE(part_left());
}

TEST(BelowOrAt, IgnoresCaseOnlyOnWindows) {
    struct Case {
        const char* target;
        Os os;
        std::optional<fs::path> rest;
    };
    const fs::path base = "/home/u/Documents";
    const Case cases[] = {
        {"/home/u/Documents", Os::other, fs::path()},
        {"/home/u/Documents/a/b.txt", Os::mac, fs::path("a/b.txt")},
        {"/home/u/documents/a", Os::mac, std::nullopt},
        {"/home/u/documents/a", Os::windows, fs::path("a")},
        {"/HOME/U/DOCUMENTS", Os::windows, fs::path()},
        {"/home/u/Documents2/a", Os::windows, std::nullopt},
        {"/home/u", Os::windows, std::nullopt},
        {"/home/u/Downloads", Os::windows, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(below_or_at(base, c.target, c.os), c.rest) << c.target;
    }
    // Beyond ASCII, by the Unicode lower-case mapping.
    EXPECT_EQ(below_or_at(utf8::to_path("/home/u/\xc3\x89t\xc3\xa9"),
                          utf8::to_path("/home/u/\xc3\xa9T\xc3\x89/x"), Os::windows),
              fs::path("x"));
}

}  // namespace
}  // namespace vvd
