// Stand-in for the host's MCP session store: the sessions of the host's MCP server, as far as the
// outline tool handlers read and set them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace quillmere::mcp::session {

using support::Json;

// A folder where the tools leave files for the agent to read.
class Workspace {
public:
    explicit Workspace(std::string dir) : dir_(std::move(dir)) {}
    const std::string& dir() const { return dir_; }
    // Stores `data` as `name` in the folder (created when missing), written atomically as JSON
    // with an indent of 2 and non-ASCII characters kept; returns the file's path. `name` is a
    // plain file name. Raises OSError.
    std::string write_json(const std::string& name, const Json& data) const;

private:
    std::string dir_;
};

// One session of an IDE agent.
struct Session {
    std::string session_id;
    std::string output_dir;                // the docs folder
    Json components = Json::object();      // analysis index: component id -> record
    Json leaf_nodes = Json::array();       // clustering candidates: component ids
    Json unit_outline = nullptr;           // the session's module tree; null when none
    std::shared_ptr<Workspace> workspace;  // null when the session has none
    // Held by the host around each tool call on the session, so that two calls never
    // interleave.
    std::mutex mutex;
};

class SessionStore {
public:
    // The session under that id, or null (also for an id that is not a text).
    std::shared_ptr<Session> get(const Json& session_id) const;
    // Adds the session under its id, replacing one of the same id.
    void add(std::shared_ptr<Session> session);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace quillmere::mcp::session
