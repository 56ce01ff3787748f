/*
 * Writes JSON files into a workspace folder and maps session ids to shared sessions; the store's
 * mutex guards that map, not the fields of the sessions it hands out.
 */
#include "mcp/session.hpp"

#include "support/files.hpp"
#include "support/paths.hpp"

namespace quillmere::mcp::session {

std::string Workspace::write_json(const std::string& name, const Json& data) const {
    support::make_dirs(dir_);
    const std::string path = support::join(dir_, name);
    support::atomic_write(path, support::dumps(data, {.indent = 2, .ensure_ascii = false}));
    return path;
}

std::shared_ptr<Session> SessionStore::get(const Json& session_id) const {
    if (!session_id.is_string()) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(session_id.get_ref<const std::string&>());
    // The pointer is copied under the lock, so the caller's session outlives a later replacement
    // by add.
    return found == sessions_.end() ? nullptr : found->second;
}

void SessionStore::add(std::shared_ptr<Session> session) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = session->session_id;
    sessions_[id] = std::move(session);
}

}  // namespace quillmere::mcp::session
