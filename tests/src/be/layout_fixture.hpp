// A temporary docs folder for the page layout and naming tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quillmere::testing {

// Owns one uniquely named folder for the lifetime of the object; the helpers take paths relative
// to it.
class TempDocs {
public:
    TempDocs() {
        // mkdtemp writes the chosen name over the trailing X characters, so the string must be
        // mutable.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qm-layout-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
    }
    ~TempDocs() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would delete the same folder when it is destroyed, while the other object still uses
    // it.
    TempDocs(const TempDocs&) = delete;
    TempDocs& operator=(const TempDocs&) = delete;

    const std::string& dir() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Writes bytes to a docs-relative file, creating its folders.
    void write(const std::string& relative, const std::string& bytes = "# page\n") const {
        const std::filesystem::path target = path(relative);
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary);
        out << bytes;
    }
    std::string read(const std::string& relative) const {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path(relative), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void mkdir(const std::string& relative) const {
        std::filesystem::create_directories(path(relative));
    }
    bool is_file(const std::string& relative) const {
        return std::filesystem::is_regular_file(path(relative));
    }
    // symlink_status does not follow links, so a dangling link exists here although is_file, which
    // follows them, says no.
    bool exists(const std::string& relative) const {
        return std::filesystem::exists(std::filesystem::symlink_status(path(relative)));
    }

private:
    std::string root_;
};

}  // namespace quillmere::testing
