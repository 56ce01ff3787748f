/*
 * Checks that temporary files are created privately in one folder per run, that each file has a
 * single owner which deletes it, and that the folder is replaced or removed when needed. The
 * fixture points TMPDIR at a directory of its own before each test body and puts the old value
 * back afterwards. TMPDIR belongs to the whole process and the run folder is reused between calls,
 * so a test has to set the variable before it asks for a file or folder.
 */
#include "support/temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "tests/temp_dir.hpp"

namespace quillmere::support {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type. A failed call gives 0, which cannot pass for the modes expected here.
unsigned mode_of(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Points TMPDIR at a folder of the test's own for the fixture's lifetime.
class TempFileTest : public ::testing::Test {
protected:
    TempFileTest() {
        // The value is copied at once because the setenv below may invalidate the pointer from
        // getenv.
        if (const char* previous = std::getenv("TMPDIR")) {
            saved_ = previous;
        }
        ::setenv("TMPDIR", root_.path().c_str(), 1);
    }
    ~TempFileTest() override {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    test::TempDir root_;

private:
    // Empty means TMPDIR was not set, so the destructor unsets it instead of leaving an empty
    // value behind.
    std::optional<std::string> saved_;
};

TEST_F(TempFileTest, FilesAreMadePrivateInTheRunsPrivateFolder) {
    const mode_t previous_umask = ::umask(0);  // a careless umask changes nothing
    TempFile first("tern_x_", ".json", "{\"a\": 1}");
    TempFile second("tern_x_", ".json", "");
    ::umask(previous_umask);

    EXPECT_NE(first.path(), second.path());
    const fs::path folder = fs::path(first.path()).parent_path();
    EXPECT_EQ(fs::path(second.path()).parent_path(), folder);  // one folder for the run
    EXPECT_EQ(folder.parent_path(), root_.path());
    EXPECT_TRUE(folder.filename().string().starts_with("quillmere-"));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(first.path()), 0600u);
    EXPECT_TRUE(fs::path(first.path()).filename().string().starts_with("tern_x_"));
    EXPECT_TRUE(first.path().ends_with(".json"));
    EXPECT_EQ(read_bytes(first.path()), "{\"a\": 1}");
    const std::string& as_path = first;  // reads as its path
    EXPECT_EQ(as_path, first.path());
}

TEST_F(TempFileTest, TheOwnerRemovesItAndAMoveHandsItOn) {
    std::string path;
    {
        TempFile file("p_", ".json", "x");
        path = file.path();
        TempFile moved(std::move(file));
        EXPECT_EQ(moved.path(), path);
        EXPECT_TRUE(file.path().empty());
        EXPECT_FALSE(file.exists());
    }  // the moved-from object removes nothing twice, the new owner removes the file
    EXPECT_FALSE(fs::exists(path));

    TempFile kept("p_", ".json", "kept");
    TempFile replaced("p_", ".json", "replaced");
    const std::string replaced_path = replaced.path();
    replaced = std::move(kept);  // the file it held goes
    EXPECT_FALSE(fs::exists(replaced_path));
    EXPECT_EQ(read_bytes(replaced.path()), "kept");
}

TEST_F(TempFileTest, RemoveNowTakesAFileAlreadyGoneAndReportsOtherFailures) {
    TempFile file("p_", ".json", "x");
    // Copied first, since a successful remove() clears the object's path.
    const std::string path = file.path();
    ::unlink(path.c_str());
    EXPECT_FALSE(file.exists());
    EXPECT_NO_THROW(file.remove());
    EXPECT_TRUE(file.path().empty());

    if (::geteuid() == 0) {
        GTEST_SKIP() << "the superuser may remove from a read-only folder";
    }
    TempFile stuck("p_", ".json", "x");
    // Deleting a file needs write permission on its folder, which 0500 takes away. The mode is put
    // back before the end of the test so that the destructor can delete the file.
    const std::string folder = fs::path(stuck.path()).parent_path();
    ::chmod(folder.c_str(), 0500);
    EXPECT_THROW(stuck.remove(), OSError);
    EXPECT_EQ(stuck.path().empty(), false);  // still owned: the destructor tries again
    ::chmod(folder.c_str(), 0700);
}

TEST_F(TempFileTest, ANewFolderWhenTheOldOneIsGoneOrTheTemporaryFolderChanged) {
    const std::string first = run_temp_folder();
    EXPECT_EQ(run_temp_folder(), first);
    // Deleting the folder from outside makes the remembered path stale, so the next call has to
    // notice and create another.
    fs::remove_all(first);
    const std::string second = run_temp_folder();
    EXPECT_TRUE(fs::is_directory(second));
    EXPECT_EQ(fs::path(second).parent_path(), root_.path());

    // Declared before the file, so it is destroyed after it and the file's folder still exists
    // when the file cleans up.
    test::TempDir other;
    ::setenv("TMPDIR", other.path().c_str(), 1);
    const TempFile file("p_", ".json", "x");
    EXPECT_EQ(fs::path(file.path()).parent_path().parent_path(), other.path());
    ::setenv("TMPDIR", root_.path().c_str(), 1);
}

TEST_F(TempFileTest, TheSignalPathRemovesTheFoldersWithTheirFiles) {
    // The object outlives the cleanup, so its destructor later meets a path that is already gone.
    const TempFile file("p_", ".json", "secret");
    const std::string folder = fs::path(file.path()).parent_path();
    remove_run_folders_after_signal();
    EXPECT_FALSE(fs::exists(file.path()));
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace quillmere::support
