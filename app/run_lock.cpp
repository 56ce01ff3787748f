/*
 * Holds the lock through an open descriptor that lives as long as the object; the file stays on
 * disk afterwards, so its presence alone does not mean that a run is active.
 */
#include "app/run_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace quillmere::app {

RunLock::RunLock(const std::string& docs_dir) {
    const std::string folder = support::join(docs_dir, "temp");
    support::make_dirs(folder);
    const std::string path = support::join(folder, ".quillmere-run.lock");
    // O_CLOEXEC keeps programs started during the run from inheriting the descriptor, as an
    // inherited copy would hold the lock after this process has closed its own.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        support::raise_os_error(errno, path);
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        throw support::RuntimeError("Another quillmere run is working on the docs folder " +
                                    docs_dir + "; wait for it to end and try again.");
    }
}

RunLock::~RunLock() {
    ::close(fd_);
}

}  // namespace quillmere::app
