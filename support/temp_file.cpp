#include "support/temp_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace quillmere::support {

namespace {

// The run folders made so far, for the removal on a fatal signal: fixed storage, since a signal
// handler can take no lock and allocate nothing. A slot is read only while `ready` is set; a
// forked copy of the process leaves the folders of the process that made them alone.
struct FolderSlot {
    std::atomic<bool> ready{false};
    pid_t owner = 0;
    char path[4096];
};
constexpr std::size_t MAX_RUN_FOLDERS = 16;
std::array<FolderSlot, MAX_RUN_FOLDERS> folder_slots;

struct RunFolder {
    std::mutex lock;
    std::string path;  // the one in use, "" before the first
    std::string root;  // the temporary folder it was made in
};

RunFolder& run_folder() {
    static auto* folder = new RunFolder();  // never destroyed: the exit hook may still need it
    return *folder;
}

bool is_folder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Keeps a new folder's path where the signal path finds it: a free slot, or one whose folder is
// gone. With every slot taken the folder is left to the exit hook and its mode.
void track_folder(const std::string& path) {
    if (path.size() >= sizeof(FolderSlot::path)) {
        return;
    }
    for (FolderSlot& slot : folder_slots) {
        if (!slot.ready.load() || !is_folder(slot.path)) {
            slot.ready.store(false);
            std::memcpy(slot.path, path.c_str(), path.size() + 1);
            slot.owner = ::getpid();
            slot.ready.store(true);
            return;
        }
    }
}

// Unlinks every entry of the folder, then the folder. Async-signal-safe.
void remove_folder(const char* path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    alignas(dirent64) char buffer[4096];
    // A pass that unlinks while it reads may miss entries: read again until nothing is left.
    for (bool removed = true; removed;) {
        removed = false;
        ::lseek(fd, 0, SEEK_SET);
        for (long count; (count = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
            for (long offset = 0; offset < count;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
                offset += entry->d_reclen;
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
                    continue;
                }
                if (::unlinkat(fd, name, 0) == 0) {
                    removed = true;
                }
            }
        }
    }
    ::close(fd);
    ::rmdir(path);
}

void remove_run_folders_at_exit() {
    remove_run_folders_after_signal();
}

}  // namespace

std::string run_temp_folder() {
    RunFolder& folder = run_folder();
    std::lock_guard guard(folder.lock);
    const std::string root = temp_folder();
    if (!folder.path.empty() && folder.root == root && is_folder(folder.path)) {
        return folder.path;
    }
    std::string name = root;
    if (name.back() != '/') {
        name += '/';
    }
    name += "quillmere-XXXXXX";
    // mkdtemp makes the folder with mode 0700 whatever the umask.
    if (::mkdtemp(name.data()) == nullptr) {
        raise_os_error(errno, root);
    }
    static std::once_flag hooks;
    std::call_once(hooks, [] {
        std::atexit(remove_run_folders_at_exit);
        stop_children_on_fatal_signals();
    });
    track_folder(name);
    folder.path = name;
    folder.root = root;
    return name;
}

void remove_run_folders_after_signal() noexcept {
    for (FolderSlot& slot : folder_slots) {
        if (slot.ready.load() && slot.owner == ::getpid()) {
            remove_folder(slot.path);
        }
    }
}

// ---- TempFile ----

TempFile::TempFile(std::string_view prefix, std::string_view suffix, std::string_view bytes)
    : path_(write_private_file(run_temp_folder(), prefix, suffix, bytes)) {}

TempFile::~TempFile() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

bool TempFile::exists() const {
    struct stat info {};
    return !path_.empty() && ::lstat(path_.c_str(), &info) == 0;
}

void TempFile::remove() {
    if (path_.empty()) {
        return;
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        raise_os_error(errno, path_);
    }
    path_.clear();
}

}  // namespace quillmere::support
