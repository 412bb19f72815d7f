// The installer's replacement against the system's own refusals: on Windows a file that another
// process holds open (a virus scanner reads a new executable as soon as it is written) cannot be
// renamed for a while, and the replacement must wait for it like for any refused access.
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_paths.h"
#include "platform/files/files.h"
#include "update/journal.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vvd::updater {
namespace {

namespace fs = std::filesystem;

// Another reader of the file, as a scanner opens it: sharing reading only, never deletion or
// renaming. POSIX has no such refusal; there it holds nothing.
class Reader {
  public:
    explicit Reader(const fs::path& file) {
#ifdef _WIN32
        handle_ = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
#else
        (void)file;
#endif
    }
    ~Reader() {
        close();
    }

    void close() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
#endif
    }

  private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

TEST(ReplaceInUse, WaitsWhileAnotherProcessReadsEitherFile) {
    for (const char* held : {"new", "old"}) {
        SCOPED_TRACE(std::string("held: ") + held);
        fs::path dir = test::make_temp_dir();
        std::ofstream(dir / "new") << "new";
        std::ofstream(dir / "old") << "old";
        Reader reader(dir / held);
        int sleeps = 0;
        RenameHooks hooks;  // the system's own rename
        hooks.sleep = [&](std::chrono::milliseconds) {
            ++sleeps;
            reader.close();
        };
        replace_retry(dir / "new", dir / "old", hooks);
        EXPECT_EQ(test::read_file(dir / "old"), "new");
        EXPECT_FALSE(fs::exists(dir / "new"));
#ifdef _WIN32
        EXPECT_EQ(sleeps, 1) << "refused while the reader held it";
#endif
    }
}

// Backups, ".update-new" and ".update-restore" copies may find an earlier copy in their place.
TEST(CopyPreserving, ReplacesAFileAlreadyThere) {
    fs::path dir = test::make_temp_dir();
    std::ofstream(dir / "source") << "fresh";
    std::ofstream(dir / "target") << "an earlier, longer copy";
    copy_preserving(dir / "source", dir / "target");
    EXPECT_EQ(test::read_file(dir / "target"), "fresh");
}

}  // namespace
}  // namespace vvd::updater
