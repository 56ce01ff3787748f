// One run per docs folder at a time (document, update, organize, crosslink): each documentation
// or update run saves the whole module tree, so two side by side would drop each other's
// sub-modules, and organize and crosslink move and rewrite the pages such a run is writing.
#pragma once

#include <string>

namespace quillmere::app {

// An exclusive lock (flock) on temp/.quillmere-run.lock of the docs folder, held for the
// object's life (the process's, for a command); temp/ is created when missing. A second run
// fails at once with RuntimeError "Another quillmere run is working on the docs folder <folder>;
// wait for it to end and try again."
class RunLock {
public:
    explicit RunLock(const std::string& docs_dir);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace quillmere::app
