/*
 * Checks that a folder handle reaches nothing outside its root, however a relative path or a link
 * is spelled. The FolderTest cases run once for each of two openers and hold both to the same
 * expectations. A test builds a scratch tree, opens the folder on it, and compares what the folder
 * gives with a table or with the disk. outcome_of turns each open into text, so content, refusals
 * and system errors compare alike. The last test, for Linux, hands the folder an openat2 of its
 * own to force the busy answer.
 */
#include "platform/file_access/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>

#include "platform/file_access/file_access_linux.h"
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "support/test_paths.h"

namespace vvd::files {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is complete
    // for whatever opens the file next.
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_all(File& file) {
    std::string content;
    std::array<std::uint8_t, 64> buffer{};
    // A read of 0 bytes ends the loop. Just the first `got` bytes count; the rest of the buffer is
    // zeros or left over from an earlier read.
    while (std::size_t got = file.read(buffer))
        content.append(buffer.begin(), buffer.begin() + got);
    return content;
}

struct Implementation {
    const char* name;
    Opener open;
};
// GoogleTest finds this by argument lookup and prints the parameter by its name instead of its raw
// bytes.
void PrintTo(const Implementation& implementation, std::ostream* out) {
    *out << implementation.name;
}

// The system's own form (openat2 on Linux) and the portable walk that macOS uses: both keep
// the same contract.
class FolderTest : public ::testing::TestWithParam<Implementation> {
  protected:
    std::unique_ptr<Folder> open(const fs::path& path) { return GetParam().open(path); }
};

// What one path gives, written as text so that a table can hold it: the content of the file
// opened, "escapes", "not regular" or the system's error name.
std::string outcome_of(Folder& folder, const fs::path& relative) {
    try {
        // The opened file lives until the end of this statement, so it is read to the end before
        // it is closed.
        return read_all(*folder.open_regular(relative));
    } catch (const EscapesFolder&) {
        return "escapes";
    } catch (const NotRegular&) {
        return "not regular";
    } catch (const std::system_error& e) {
        switch (e.code().value()) {
            case ENOENT:
                return "ENOENT";
            case ENOTDIR:
                return "ENOTDIR";
            case ELOOP:
                return "ELOOP";
            default:
                // An error that no table expects comes back as its full message, so the failed
                // comparison shows it.
                return e.what();
        }
    }
}

TEST_P(FolderTest, FollowsLinksOnlyWhileTheyStayInside) {
    const fs::path top = test::make_temp_dir("walk");
    // The root lies one level below the scratch folder, so that ".." leads to a place this test
    // fills itself.
    const fs::path root = top / "root";
    write_file(root / "dir" / "in.txt", "in");
    write_file(top / "outside" / "secret.txt", "secret");
    write_file(top / "root-sibling.txt", "sibling");
    // A plain blocking open of a pipe waits for a writer, and none ever comes here: an open that
    // did not guard against it would hang the test.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink("dir/in.txt", root / "rel");
    fs::create_symlink(root / "dir" / "in.txt", root / "abs");
    fs::create_symlink("../root/dir/in.txt", root / "back-in");
    // From root/dir this climbs to root, then to top, and comes back through "root/dir": outside
    // for one step, yet it ends inside, so the table expects "in".
    fs::create_symlink("../../root/dir/./in.txt", root / "dir" / "up-and-back");
    fs::create_symlink("rel", root / "chain");
    fs::create_directory_symlink("dir", root / "dir-link");
    fs::create_directory_symlink("../outside", root / "out-rel");
    fs::create_directory_symlink(top / "outside", root / "out-abs");
    // The target's path begins with the same letters as the root's, so a comparison of bare text
    // prefixes would take it for inside.
    fs::create_symlink("../root-sibling.txt", root / "sibling");
    fs::create_symlink("/", root / "slash");
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    fs::create_symlink("missing", root / "dangling");
    fs::create_symlink("pipe", root / "pipe-link");
    auto folder = open(root);

    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"dir/in.txt", "in"},
        {"rel", "in"},
        {"abs", "in"},
        {"back-in", "in"},
        {"dir/up-and-back", "in"},
        {"chain", "in"},
        {"dir-link/in.txt", "in"},
        {"dir-link/../dir/in.txt", "in"},
        {"out-rel/secret.txt", "escapes"},
        {"out-abs/secret.txt", "escapes"},
        {"sibling", "escapes"},
        {"slash/etc/passwd", "escapes"},
        {"loop-a", "ELOOP"},
        {"dangling", "ENOENT"},
        {"dir/in.txt/", "ENOTDIR"},
        {"pipe", "not regular"},
        {"pipe-link", "not regular"},
        {"dir", "not regular"},
    };
    // "dir/in.txt/" expects ENOTDIR because a trailing slash asks for a folder, and in.txt is a
    // file.
    for (const Case& c : cases) EXPECT_EQ(outcome_of(*folder, c.path), c.expected) << c.path;

    EXPECT_EQ(folder->status("").kind, Kind::directory);
    EXPECT_EQ(folder->status("dir-link").kind, Kind::directory);
    Status file = folder->status("back-in");
    EXPECT_EQ(file.kind, Kind::regular);
    // The size is that of the content "in", 2 bytes; the link's own text would give 18.
    EXPECT_EQ(file.size, 2u);
    EXPECT_THROW(folder->status("out-abs"), EscapesFolder);
    EXPECT_EQ(folder->open_regular("abs")->name(), "in.txt");

    std::vector<std::string> names;
    folder->list("dir-link", [&](const Item& item) {
        names.push_back(item.name);
        return true;
    });
    // A folder is listed in no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.txt", "up-and-back"}));
    EXPECT_THROW(folder->list("out-rel", [](const Item&) { return true; }), EscapesFolder);
}

// Another process keeps exchanging a folder inside the root with a link to a folder outside
// it: every open either refuses or reads the inside file. Counted, not timed: the run ends
// after enough of both, however slow the machine.
TEST_P(FolderTest, ContainmentHoldsWhileAFolderIsSwappedForALink) {
#ifndef __linux__
    GTEST_SKIP() << "the exchange needs renameat2";
#else
    const fs::path dir = test::make_temp_dir("race");
    write_file(dir / "root" / "sub" / "data", "inside");
    write_file(dir / "outside" / "data", "secret");
    fs::create_directory_symlink(dir / "outside", dir / "root" / "alt");
    auto folder = open(dir / "root");

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string a = (dir / "root" / "sub").string();
        const std::string b = (dir / "root" / "alt").string();
        while (!stop) {
            // The exchange is atomic, so "sub" exists at every moment: as the real folder after an
            // even number of swaps, as the link to outside after an odd one.
            if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                          RENAME_EXCHANGE) == 0) {
                ++swaps;
            }
        }
    });
    long read_inside = 0;
    long attempts = 0;
    long escapes = 0;
    // Both minimums must be met: 8,000 attempts with 400 swaps go on until the swaps reach 1,000.
    while (attempts < 8'000 || swaps < 1'000) {
        ++attempts;
        std::string got = outcome_of(*folder, "sub/data");
        if (got == "inside") ++read_inside;
        // This counts reads of the outside file. A refusal, which outcome_of calls "escapes", is a
        // correct answer and adds to the attempts alone.
        if (got == "secret") ++escapes;
    }
    // Must come before the join, which would otherwise wait for a loop that never ends.
    stop = true;
    swapper.join();
    EXPECT_EQ(escapes, 0) << "of " << attempts << " attempts";
    // Without this, a folder that refused every open would pass.
    EXPECT_GT(read_inside, 0);
#endif
}

// Exclusive creation and publication: nothing existing, not even a dangling link, is ever
// written through or replaced.
TEST_P(FolderTest, CreatesAndPublishesOnlyNewNames) {
    const fs::path dir = test::make_temp_dir("excl");
    write_file(dir / "taken", "old");
    // The target does not exist, so a create that followed the link would make it; the check for
    // target-of-link below would then fail.
    fs::create_symlink(dir / "target-of-link", dir / "dangling");
    auto folder = open(dir);
    EXPECT_THROW(folder->create("taken"), std::system_error);
    EXPECT_THROW(folder->create("dangling"), std::system_error);
    EXPECT_THROW(folder->create("../escape"), std::system_error);
    EXPECT_THROW(folder->open_child("dangling"), std::system_error);
    // Removing a name that does not exist is no error.
    folder->remove("not-there");

    auto part = folder->create("part");
    const std::string data = "new content";
    part->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    part->sync();
    part->close();
    // Each refused publication must also leave "part" in place, since it is published as "final"
    // afterwards.
    for (const char* name : {"taken", "dangling", "../escape"}) {
        EXPECT_THROW(folder->publish("part", name), std::system_error) << name;
    }
    EXPECT_EQ(test::read_file(dir / "taken"), "old");
    EXPECT_FALSE(fs::exists(dir / "target-of-link"));
    folder->publish("part", "final");
    EXPECT_EQ(test::read_file(dir / "final"), data);
    EXPECT_GE(folder->name_max(), 255u);

    folder->check_name("a name . ");
    // The longest name allowed passes here, and one character more is refused in the loop below.
    folder->check_name(std::string(folder->name_max(), 'n'));
    for (const std::string& name :
         {std::string(), std::string("."), std::string(".."), std::string("../escape"),
          std::string(folder->name_max() + 1, 'n')}) {
        EXPECT_THROW(folder->check_name(name), std::system_error) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Both, FolderTest,
                         ::testing::Values(Implementation{"system", &open_folder},
                                           Implementation{"walk", &open_folder_walking}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef __linux__
// The kernel answers EAGAIN to a lookup through ".." whenever something on the system was
// renamed meanwhile, and another user can rename without pause. The fake answers EAGAIN a
// number of times (or always) before the kernel's own answer; where it always does, only the
// walk beneath the handle can give the right one.
TEST(LinuxFolder, AnOpenat2ThatKeepsAnsweringAgainGivesWayToTheWalk) {
    const fs::path top = test::make_temp_dir("again");
    const fs::path root = top / "root";
    write_file(root / "dir" / "in.txt", "in");
    write_file(root / "a.txt", "a");
    write_file(top / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink("../outside", root / "out");

    constexpr long ALWAYS = -1;
    for (long again : {0L, 3L, ALWAYS}) {
        SCOPED_TRACE("EAGAIN " + (again == ALWAYS ? std::string("always") : std::to_string(again)));
        long calls = 0;
        // Counted over the life of the folder, not for each path: with 3, the first lookups use up
        // the EAGAIN answers and later ones go straight to the kernel.
        long answered_again = 0;
        Openat2 fake = [&](int dirfd, const char* path, const open_how& how) -> long {
            // Far beyond any bound the folder keeps: it would ask on for as long as told.
            if (++calls > 10'000) {
                ADD_FAILURE() << "openat2 was asked again and again";
                // A different error ends the retries, so a folder that asks without bound fails
                // the test instead of hanging it.
                errno = ENOSYS;
                return -1;
            }
            if (again == ALWAYS || answered_again < again) {
                ++answered_again;
                errno = EAGAIN;
                return -1;
            }
            return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        };
        auto folder = open_folder_with(root, fake);

        EXPECT_EQ(outcome_of(*folder, "dir/../a.txt"), "a");
        EXPECT_EQ(outcome_of(*folder, "dir/in.txt"), "in");
        // No link is involved: the path itself climbs from dir to root to top and returns through
        // "root".
        EXPECT_EQ(outcome_of(*folder, "dir/../../root/a.txt"), "a");
        EXPECT_EQ(outcome_of(*folder, "out/secret.txt"), "escapes");
        EXPECT_EQ(outcome_of(*folder, "dir/../../outside/secret.txt"), "escapes");
        EXPECT_EQ(folder->status("dir/..").kind, Kind::directory);
        std::vector<std::string> names;
        folder->list("dir/../dir", [&](const Item& item) {
            names.push_back(item.name);
            return true;
        });
        EXPECT_EQ(names, std::vector<std::string>{"in.txt"});
        // Shows that the folder did ask the fake, without which the answers above would prove
        // nothing about EAGAIN.
        EXPECT_GT(calls, 0);
    }
}
#endif

}  // namespace
}  // namespace vvd::files
