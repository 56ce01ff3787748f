// The HTTP connection handling of the MCP server: the HTTP library's server with a connection
// loop of its own that bounds each request's head in time and size before the library reads it.
#pragma once

#include <httplib.h>

#include <string>

namespace quillmere::tern::mcp_connection {

class Connection;

// The HTTP library's server with the connection loop of its own: each request's head is read
// under HEAD_DEADLINE and MAX_HEAD_BYTES before the library parses it, since the library reads a
// head with a timeout per read only and keeps a header line without end whole.
class GatedServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;

    // Waits for the next request's first byte, up to the keep-alive timeout; false once the
    // server stops or the client is gone.
    bool next_request(const Connection& connection) const;

    static void refuse(Connection& connection, const std::string& status);
};

}  // namespace quillmere::tern::mcp_connection
