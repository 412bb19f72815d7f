/*
 * Checks FileLock against real files in temporary folders: try_lock takes the lock, held probes
 * it, and destroying the returned optional lets it go. The scenarios cover contention between
 * holders, content staying usable under the lock, creation of the lock file and the text of
 * failures. Contention and failure come back differently: a file already locked gives an empty
 * optional, while a path that cannot be opened throws.
 */
#include "platform/files/file_lock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/test_paths.h"

namespace vvd {
namespace {

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A second opening, in this process as in another, meets the first holder's lock.
TEST(FileLock, SecondHolderIsRefusedUntilTheFirstIsGone) {
    // The file exists already in both rounds, so create has to act like existing here: the same
    // refusals, and the content still {} at the end rather than truncated.
    for (FileLock::Open open : {FileLock::Open::existing, FileLock::Open::create}) {
        SCOPED_TRACE(open == FileLock::Open::create ? "create" : "existing");
        std::filesystem::path file = test::make_temp_dir("lock") / "plan.json";
        std::ofstream(file) << "{}";
        {
            std::optional<FileLock> first = FileLock::try_lock(file, open);
            ASSERT_TRUE(first.has_value());
            EXPECT_TRUE(FileLock::held(file));
            EXPECT_FALSE(FileLock::try_lock(file, open).has_value());
            EXPECT_FALSE(FileLock::try_lock(file, FileLock::Open::existing).has_value());
            // Moving the holder keeps the lock.
            std::optional<FileLock> moved(std::move(first));
            // first still holds a value after the move, a moved-from FileLock. It is destroyed
            // after moved at the end of the block, and the lock must be free once both are gone.
            EXPECT_FALSE(FileLock::try_lock(file, open).has_value());
        }
        EXPECT_FALSE(FileLock::held(file));
        EXPECT_TRUE(FileLock::try_lock(file, open).has_value());
        EXPECT_EQ(read_text(file), "{}");
    }
}

// Windows locks are mandatory: the lock must leave the content to every reader and writer.
TEST(FileLock, ContentStaysReadableAndWritableWhileLocked) {
    std::filesystem::path file = test::make_temp_dir("lock") / "plan.json";
    std::ofstream(file) << "{\"platform\": \"windows\"}";
    std::optional<FileLock> lock = FileLock::try_lock(file, FileLock::Open::existing);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(read_text(file), "{\"platform\": \"windows\"}");
    std::ofstream(file, std::ios::binary | std::ios::app) << " ";
    EXPECT_EQ(read_text(file), "{\"platform\": \"windows\"} ");
    EXPECT_TRUE(FileLock::held(file));
}

TEST(FileLock, MissingFileIsCreatedOnlyWhenAsked) {
    std::filesystem::path dir = test::make_temp_dir("lock");
    EXPECT_FALSE(FileLock::held(dir / "host.lock"));
    EXPECT_ANY_THROW(FileLock::try_lock(dir / "host.lock", FileLock::Open::existing));
    EXPECT_FALSE(std::filesystem::exists(dir / "host.lock"));

    // The returned temporary dies at the end of this statement, so the next lines see the file
    // after release: it stays on disk, empty.
    EXPECT_TRUE(FileLock::try_lock(dir / "host.lock", FileLock::Open::create).has_value());
    ASSERT_TRUE(std::filesystem::is_regular_file(dir / "host.lock"));
    EXPECT_EQ(std::filesystem::file_size(dir / "host.lock"), 0u);
}

TEST(FileLock, FailuresNameTheFile) {
    std::filesystem::path dir = test::make_temp_dir("lock");
    // A folder under the lock file's name makes opening fail even with create.
    std::filesystem::create_directory(dir / "host.lock");
    struct Case {
        const char* name;
        std::filesystem::path file;
        FileLock::Open open;
    };
    const Case cases[] = {
        {"missing folder", dir / "missing" / "plan.json", FileLock::Open::existing},
        {"missing folder, create", dir / "missing" / "host.lock", FileLock::Open::create},
        {"a folder", dir / "host.lock", FileLock::Open::create},
    };
    for (const Case& c : cases) {
        try {
            FileLock::try_lock(c.file, c.open);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const std::exception& failure) {
            // Only the last path component is looked for, such as plan.json, not the whole path.
            EXPECT_NE(std::string(failure.what()).find(c.file.filename().string()),
                      std::string::npos)
                << c.name << ": " << failure.what();
        }
    }
}

}  // namespace
}  // namespace vvd
