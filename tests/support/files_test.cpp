/*
 * Exercises file reading, atomic writing, folder creation and private temporary files on the real
 * file system, with errors compared to Python's wording. The fixture gives each test an empty
 * folder; tests build names with path(), prepare content with write_bytes and read the result
 * back. Listing the folder afterwards shows whether a temporary file was left behind. The umask
 * and TMPDIR belong to the whole process, so tests that change them put them back.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/errors.hpp"

namespace quillmere::support {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name together keep test processes that run at the same time
        // out of each other's folders.
        folder_ = fs::temp_directory_path() /
                  ("qm_files_test_" + std::to_string(getpid()) + "_" + info->name());
        // A run that ended early may have left a folder of the same name, and the listing checks
        // need an empty one.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // Directory iteration has no set order, so the names are sorted to be comparable with a fixed
    // list.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static mode_t mode_of(const std::string& file) {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0);
        // The mask drops the file type bits and keeps the permission bits with set-user-id,
        // set-group-id and sticky.
        return info.st_mode & 07777;
    }

    fs::path folder_;
};

// Sets the process umask for one scope.
struct UmaskScope {
    // umask returns the old mask while it sets the new one, so one call both changes and saves it.
    explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous); }
    mode_t previous;
};

TEST_F(FilesTest, ReadBytesErrorsAsPython) {
    const std::string missing = path("missing");
    try {
        read_bytes(missing);
        FAIL() << "no error";
    } catch (const FileNotFoundError& error) {
        EXPECT_EQ(error.message(), "[Errno 2] No such file or directory: '" + missing + "'");
    }
    try {
        read_bytes(folder_.string());
        FAIL() << "no error";
    } catch (const OSError& error) {
        EXPECT_EQ(error.error_number(), EISDIR);
    }
    // The NUL is appended as a string of length one, because a "\0" literal would append nothing.
    // A C path would end at that byte and name another file, so the path is refused with
    // ValueError.
    EXPECT_THROW(read_bytes(path("a") + std::string(1, '\0')), ValueError);
}

TEST_F(FilesTest, ReadTextRefusesInvalidUtf8LikePython) {
    // The reported range covers the bytes that were still well formed. In "ab\xe4\xb8x", 0xe4
    // opens a three-byte sequence, 0xb8 continues it and 'x' breaks it, so positions 2-3 are
    // named; in "ab\xe4x" the break comes at once and only position 2 is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc\xff", "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
        {"ab\xe4\xb8x",
         "'utf-8' codec can't decode bytes in position 2-3: invalid continuation byte"},
        {"ab\xe4x",
         "'utf-8' codec can't decode byte 0xe4 in position 2: invalid continuation byte"},
        {"ab\xe4\xb8", "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
        {"\xed\xa0\x80",  // a surrogate
         "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xc0\x80",  // overlong
         "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"\xc3", "'utf-8' codec can't decode byte 0xc3 in position 0: unexpected end of data"},
    };
    const std::string file = path("text");
    for (const auto& [bytes, expected] : cases) {
        write_bytes(file, bytes);
        try {
            read_text(file);
            ADD_FAILURE() << "no error for " << expected;
        } catch (const UnicodeDecodeError& error) {
            EXPECT_EQ(error.message(), expected);
        }
    }
    write_bytes(file, "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(read_text(file), "é😀");
}

TEST_F(FilesTest, ReadTextNewlines) {
    // A "\r\n" pair becomes one newline, and a '\r' on its own also becomes one. So "\r\r\n" gives
    // two, and so does "\n\r", which is not a pair.
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"a\r\nb", "a\nb"},       {"a\rb", "a\nb"},     {"a\r\r\nb", "a\n\nb"},
        {"a\n\rb\r", "a\n\nb\n"}, {"\r\n\r\n", "\n\n"}, {"plain\n", "plain\n"},
    };
    const std::string file = path("text");
    for (const auto& [bytes, translated] : cases) {
        write_bytes(file, bytes);
        EXPECT_EQ(read_text(file), translated);
        // Passing false turns the translation off, and the text equals the stored bytes.
        EXPECT_EQ(read_text(file, false), bytes);
        EXPECT_EQ(read_bytes(file), bytes);
    }
}

TEST_F(FilesTest, AtomicWriteNewFileGets0644LessUmask) {
    const UmaskScope umask_scope(027);
    const std::string file = path("new.md");
    atomic_write(file, "content\n");
    EXPECT_EQ(read_bytes(file), "content\n");
    // 0644 without the bits in 027 is 0640: the group has no write bit to lose, and others lose
    // read.
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"new.md"});
}

TEST_F(FilesTest, AtomicWriteOverExistingKeepsModeAndLeavesNoTemporaryFile) {
    const std::string file = path("page.md");
    // The old content is longer than the new, so any tail left from it would show in the
    // comparison.
    write_bytes(file, "old content that is longer");
    // 0600 differs from the 0644 a new file starts from, so a mode that was not carried over can
    // be noticed.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    atomic_write(file, "new");
    EXPECT_EQ(read_bytes(file), "new");
    EXPECT_EQ(mode_of(file), 0600u);
    atomic_write(file, "");
    EXPECT_EQ(read_bytes(file), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"page.md"});
    // A page written at a new place takes the mode of the page it replaces.
    atomic_write(path("moved.md"), "moved", true, file);
    EXPECT_EQ(mode_of(path("moved.md")), 0600u);
}

TEST_F(FilesTest, AtomicWriteKeepsOwnerAndGroupWhereTheProcessMay) {
    const std::string file = path("page.md");
    write_bytes(file, "old");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Giving a file away needs privilege; without it, the file is the writer's own anyway.
    const bool privileged = ::geteuid() == 0;
    // chown takes bare numbers, so these ids need no account on the machine.
    const uid_t owner = privileged ? 4242 : before.st_uid;
    const gid_t group = privileged ? 4343 : before.st_gid;
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    atomic_write(file, "new");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(read_bytes(file), "new");
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // The skip comes after the checks, so an unprivileged run has still tested content, mode and
    // its own ids.
    if (!privileged) {
        GTEST_SKIP() << "only a privileged process can show that another owner is kept";
    }
}

TEST_F(FilesTest, AtomicWriteFailures) {
    const std::string in_missing_folder = path("missing/page.md");
    try {
        atomic_write(in_missing_folder, "x");
        FAIL() << "no error";
    } catch (const FileNotFoundError& error) {
        // The error names the path the caller asked for, not that of a temporary file.
        EXPECT_EQ(error.message(),
                  "[Errno 2] No such file or directory: '" + in_missing_folder + "'");
    }
    // Failing at the rename, after the temporary file was written: it is removed again.
    fs::create_directories(folder_ / "taken");
    // A file cannot be renamed over a directory, which makes the last step of the write fail.
    fs::create_directories(folder_ / "taken" / "inner");
    try {
        atomic_write(path("taken"), "x");
        FAIL() << "no error";
    } catch (const OSError& error) {
        EXPECT_NE(error.message().find(path("taken")), std::string::npos);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(FilesTest, AtomicWriteStreamTakesPiecesAndKeepsTheTargetWhenTheProducerFails) {
    const std::string file = path("report.md");
    write_bytes(file, "old");
    // The producer may call the sink as often as it likes; the pieces are joined in call order,
    // and an empty piece changes nothing.
    atomic_write_stream(file, [](const ByteSink& write) {
        write("a");
        write("");
        write(std::string(100000, 'b'));
        write("c");
    });
    EXPECT_EQ(read_bytes(file), "a" + std::string(100000, 'b') + "c");

    // A producer that fails half-way: the old file stays, no temporary file is left.
    EXPECT_THROW(atomic_write_stream(file,
                                     [](const ByteSink& write) {
                                         write("half");
                                         // The producer's exception must reach the caller with its
                                         // own type.
                                         throw ValueError("stop");
                                     }),
                 ValueError);
    EXPECT_EQ(read_bytes(file), "a" + std::string(100000, 'b') + "c");
    EXPECT_EQ(entries(), std::vector<std::string>{"report.md"});
}

TEST_F(FilesTest, WriteBytesTruncates) {
    const std::string file = path("plain");
    write_bytes(file, "long old text");
    // The length is given because a string built from the bare literal would stop at the NUL after
    // 'a'.
    write_bytes(file, std::string("a\0b", 3));
    EXPECT_EQ(read_bytes(file), std::string("a\0b", 3));
    // write_bytes does not create the folder above its target.
    EXPECT_THROW(write_bytes(path("missing/x"), "x"), FileNotFoundError);
}

TEST_F(FilesTest, MakeDirs) {
    const std::string nested = path("a/b/./c/");
    make_dirs(nested);
    EXPECT_TRUE(fs::is_directory(folder_ / "a/b/c"));
    make_dirs(nested);  // already there: fine
    // The ".." step goes through a/b, which the earlier calls created, and ends at a/d.
    make_dirs(path("a/b/../d"));
    EXPECT_TRUE(fs::is_directory(folder_ / "a/d"));

    write_bytes(path("file"), "x");
    // Gives the errno value of the failure, or 0 when make_dirs succeeds.
    const auto error_number = [](const std::string& target) {
        try {
            make_dirs(target);
        } catch (const OSError& error) {
            return error.error_number();
        }
        return 0;
    };
    // A file at the last place of the path means the name is taken; a file further up means the
    // path cannot be walked.
    EXPECT_EQ(error_number(path("file")), EEXIST);
    EXPECT_EQ(error_number(path("file/below")), ENOTDIR);
}

TEST_F(FilesTest, PrivateTemporaryFiles) {
    const char* previous = std::getenv("TMPDIR");
    // The value is copied, since a later setenv may invalidate the pointer from getenv.
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", folder_.c_str(), 1);
    // With a mask of zero nothing is stripped from a new file's mode, so the 0600 checked below
    // has to come from the call itself.
    const UmaskScope open_umask(0);
    const std::string first = write_private_temp_file("tern_x_", ".json", "{\"a\": 1}");
    const std::string second = write_private_temp_file("tern_x_", ".json", "");
    // A variable that was unset is unset again, because setting it to an empty text would be a
    // different state.
    if (previous != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }

    // Equal prefix and suffix must still give two separate files.
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::path(first).parent_path(), folder_);
    EXPECT_TRUE(fs::path(first).filename().string().starts_with("tern_x_"));
    EXPECT_TRUE(first.ends_with(".json"));
    EXPECT_EQ(read_bytes(first), "{\"a\": 1}");
    EXPECT_EQ(read_bytes(second), "");
    EXPECT_EQ(mode_of(first), 0600u);  // private whatever the umask
}

}  // namespace
}  // namespace quillmere::support
