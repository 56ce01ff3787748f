#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "support/errors.hpp"
#include "support/paths.hpp"

namespace quillmere::support {

namespace {

// Closes the descriptor when the scope ends, unless released first.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and reports close's own failure (a late write error shows up here).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            return errno;
        }
        return 0;
    }

private:
    int fd_;
};

// 0 on success, else the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

std::string random_suffix() {
    static constexpr char ALPHABET[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    std::string suffix;
    for (int i = 0; i < 8; ++i) {
        suffix += ALPHABET[pick(device)];
    }
    return suffix;
}

[[noreturn]] void raise_utf8_error(std::size_t start, std::size_t end, unsigned char byte,
                                   const char* reason) {
    char text[160];
    if (end == start + 1) {
        std::snprintf(text, sizeof text,
                      "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", byte, start,
                      reason);
    } else {
        std::snprintf(text, sizeof text, "'utf-8' codec can't decode bytes in position %zu-%zu: %s",
                      start, end - 1, reason);
    }
    throw UnicodeDecodeError(text);
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

// Follows CPython's decoder, so that the reported range and reason are the same: a bad second
// byte (also an overlong or surrogate or out-of-range lead pairing) covers the lead byte alone, a
// bad third or fourth byte covers the bytes before it, a truncated sequence at the end covers
// the rest of the input.
void require_utf8(std::string_view bytes) {
    const std::size_t size = bytes.size();
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < size) {
        // Most text is ASCII: skip it eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= size) {
            break;
        }
        const unsigned char lead = at(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const std::size_t left = size - i;
        if (lead < 0xC2 || lead > 0xF4) {
            raise_utf8_error(i, i + 1, lead, "invalid start byte");
        }
        const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (left >= 2) {
            const unsigned char second = at(i + 1);
            bool bad_second = !is_continuation(second);
            if (lead == 0xE0) {
                bad_second = bad_second || second < 0xA0;
            } else if (lead == 0xED) {
                bad_second = bad_second || second >= 0xA0;
            } else if (lead == 0xF0) {
                bad_second = bad_second || second < 0x90;
            } else if (lead == 0xF4) {
                bad_second = bad_second || second >= 0x90;
            }
            if (bad_second) {
                raise_utf8_error(i, i + 1, lead, "invalid continuation byte");
            }
        }
        for (std::size_t k = 2; k < length && k < left; ++k) {
            if (!is_continuation(at(i + k))) {
                raise_utf8_error(i, i + k, lead, "invalid continuation byte");
            }
        }
        if (left < length) {
            raise_utf8_error(i, size, lead, "unexpected end of data");
        }
        i += length;
    }
}

std::string read_bytes(const std::string& path, bool follow_links) {
    refuse_null_byte(path);
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
    if (file.get() < 0) {
        raise_os_error(errno, path);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        raise_os_error(errno, path);
    }
    // Python's open() refuses a folder before any read.
    if (S_ISDIR(info.st_mode)) {
        raise_os_error(EISDIR, path);
    }
    std::string bytes;
    if (info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            raise_os_error(errno, path);
        }
        if (count == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

std::string read_text(const std::string& path, bool translate_newlines, bool follow_links) {
    std::string bytes = read_bytes(path, follow_links);
    require_utf8(bytes);
    if (translate_newlines) {
        return universal_newlines(std::move(bytes));
    }
    return bytes;  // moved out; a conditional expression here would copy the whole text
}

std::string universal_newlines(std::string bytes) {
    if (bytes.find('\r') == std::string::npos) {
        return bytes;
    }
    return support::translate_newlines(bytes);
}

std::string translate_newlines(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            text += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
        } else {
            text += bytes[i];
        }
    }
    return text;
}

void atomic_write(const std::string& path, std::string_view bytes, bool sync_to_disk,
                  const std::string& mode_from) {
    atomic_write_stream(
        path, [bytes](const ByteSink& write) { write(bytes); }, sync_to_disk, mode_from);
}

void atomic_write_stream(const std::string& path,
                         const std::function<void(const ByteSink& write)>& produce,
                         bool sync_to_disk, const std::string& mode_from) {
    refuse_null_byte(path);
    std::string folder = dirname(path);
    if (folder.empty()) {
        folder = ".";
    }
    // A hidden name beside the target; cut long names so the temporary one stays legal.
    const std::string prefix = join(folder, "." + basename(path).substr(0, 200) + ".tmp.");

    struct stat existing {};
    const std::string& mode_source = mode_from.empty() ? path : mode_from;
    const bool keep_mode = ::stat(mode_source.c_str(), &existing) == 0;

    std::string temp_path;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp_path = prefix + random_suffix();
        // The kernel applies the umask to 0644, as it does for any new file.
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            raise_os_error(errno, path);
        }
    }
    if (fd < 0) {
        raise_os_error(EEXIST, path);
    }
    Descriptor file(fd);
    const auto fail = [&](int error_number) {
        ::unlink(temp_path.c_str());
        raise_os_error(error_number, path);
    };
    // The owner and group first: changing them may clear the set-id bits that fchmod restores.
    // Only a privileged process may give a file away (a member of the group may still give it the
    // group), so a refusal leaves the writer's own and is no error.
    if (keep_mode && ::fchown(file.get(), existing.st_uid, existing.st_gid) != 0 &&
        ::fchown(file.get(), static_cast<uid_t>(-1), existing.st_gid) != 0) {
        errno = 0;
    }
    if (keep_mode && ::fchmod(file.get(), existing.st_mode & 07777) != 0) {
        const int error_number = errno;
        file.close();
        fail(error_number);
    }
    try {
        produce([&](std::string_view bytes) {
            if (const int error_number = write_all(file.get(), bytes)) {
                raise_os_error(error_number, path);
            }
        });
    } catch (...) {
        file.close();
        ::unlink(temp_path.c_str());
        throw;
    }
    if (sync_to_disk && ::fsync(file.get()) != 0) {
        const int error_number = errno;
        file.close();
        fail(error_number);
    }
    if (const int error_number = file.close()) {
        fail(error_number);
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        fail(errno);
    }
}

void write_bytes(const std::string& path, std::string_view bytes) {
    refuse_null_byte(path);
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        raise_os_error(errno, path);
    }
    if (const int error_number = write_all(file.get(), bytes)) {
        raise_os_error(error_number, path);
    }
    if (const int error_number = file.close()) {
        raise_os_error(error_number, path);
    }
}

std::string temp_folder() {
    // $TMPDIR when it names a folder, else /tmp, as Python's tempfile picks it.
    const char* tmpdir = std::getenv("TMPDIR");
    struct stat info {};
    return tmpdir != nullptr && *tmpdir != '\0' && ::stat(tmpdir, &info) == 0 &&
                   S_ISDIR(info.st_mode)
               ? std::string(tmpdir)
               : std::string("/tmp");
}

std::string write_private_temp_file(std::string_view prefix, std::string_view suffix,
                                    std::string_view bytes) {
    return write_private_file(temp_folder(), prefix, suffix, bytes);
}

std::string write_private_file(std::string folder, std::string_view prefix, std::string_view suffix,
                               std::string_view bytes) {
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    std::string path;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        path = folder + std::string(prefix) + random_suffix() + std::string(suffix);
        refuse_null_byte(path);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) {
            raise_os_error(errno, path);
        }
    }
    if (fd < 0) {
        raise_os_error(EEXIST, path);
    }
    Descriptor file(fd);
    int error_number = write_all(file.get(), bytes);
    const int close_error = file.close();
    if (error_number == 0) {
        error_number = close_error;
    }
    if (error_number != 0) {
        ::unlink(path.c_str());
        raise_os_error(error_number, path);
    }
    return path;
}

// os.makedirs(name, exist_ok=True), step for step: parents first, then this folder; an existing
// folder is fine, anything else in the way is an error.
void make_dirs(const std::string& path) {
    refuse_null_byte(path);
    std::string head = dirname(path);
    std::string tail = basename(path);
    if (tail.empty()) {
        tail = basename(head);
        head = dirname(head);
    }
    if (!head.empty() && !tail.empty() && !exists(head)) {
        try {
            make_dirs(head);
        } catch (const OSError& error) {
            // Another process made it in between.
            if (error.error_number() != EEXIST) {
                throw;
            }
        }
        if (tail == ".") {
            return;
        }
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int error_number = errno;
        if (!is_dir(path)) {
            raise_os_error(error_number, path);
        }
    }
}

}  // namespace quillmere::support
