// The MCP server's HTTP server: cpp-httplib's server with a connection loop of its own that
// reads each request's head under a deadline and a size bound before the library parses it. The
// library reads a head with a timeout per read only and keeps a header line without end whole,
// so a client sending a byte at a time, or a line that never ends, could hold a worker or memory
// for as long as it likes.
//
// The loop replaces a private virtual of the library's server and uses its protected members:
// that is not the library's public interface, so it is written against one version and the build
// stops on any other (its public hooks all run after the head is parsed).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "tern/_http_gate overrides cpp-httplib 0.11.4's Server::process_and_close_socket "
              "and reads its protected members: check them against this version of the library "
              "and update the version here");

namespace quillmere::tern::_http_gate {

// A request's head (request line and header fields) must arrive whole within this time of its
// first byte and within this size.
inline constexpr auto HEAD_DEADLINE = std::chrono::seconds(3);
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// One accepted connection as the library reads and writes it (defined with the server's loop).
class Connection;

// A head over MAX_HEAD_BYTES is answered "431 Request Header Fields Too Large", one not whole by
// HEAD_DEADLINE "408 Request Timeout", and the connection is closed; everything else is the
// library's own server.
class GatedServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
    bool next_request(const Connection& connection) const;
    static void refuse(Connection& connection, const std::string& status);
};

}  // namespace quillmere::tern::_http_gate
