/*
 * Runs each accepted connection of an HTTP server, collecting a request's whole head under a size
 * and time limit before httplib parses it. For each request the loop in process_and_close_socket
 * waits with next_request, fills the connection's buffer with read_head, then calls
 * process_request, which takes those same bytes back through Connection::read. Bytes received
 * beyond the head stay in that buffer as the request's body or the start of the next request, so
 * one Connection must last as long as its socket. The socket is shut down and closed once the loop
 * ends.
 */
#include "tern/_http_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace quillmere::tern::_http_gate {

namespace {

// A deadline already passed gives 0, which makes poll check without waiting. The upper bound of
// one hour (3600000) keeps the value within an int.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 60 * 1000));
}

// True when `sock` becomes ready for `events` within `timeout_ms`.
bool wait_for(int sock, short events, int timeout_ms) {
    pollfd entry{sock, events, 0};
    while (true) {
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready >= 0) {
            // Zero means the time ran out. An error or hang-up also counts as ready, and the
            // following recv or send then reports it.
            return ready > 0;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// For any other address family `ip` becomes empty and `port` keeps its value.
void address_of(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    ip = text;
}

}  // namespace

// One accepted connection as the HTTP library reads and writes it. Bytes read ahead while
// looking for the end of a request's head are handed out first.
class Connection : public httplib::Stream {
public:
    Connection(int sock, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

    bool is_readable() const override {
        return ahead() > 0 || wait_for(sock_, POLLIN, read_timeout_ms_);
    }
    bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_ms_); }
    // Buffered bytes and socket bytes are not mixed in one call: with 100 bytes ahead and a size
    // of 4096 it returns 100, and the next call goes to the socket.
    ssize_t read(char* ptr, size_t size) override {
        if (ahead() > 0) {
            const std::size_t count = std::min(size, ahead());
            std::copy_n(buffer_.data() + start_, count, ptr);
            start_ += count;
            return static_cast<ssize_t>(count);
        }
        // Data, end of stream (0) and real errors are returned at once; only an empty socket leads
        // to the wait.
        if (const ssize_t count = receive(ptr, size, MSG_DONTWAIT); !would_block(count)) {
            return count;
        }
        if (!wait_for(sock_, POLLIN, read_timeout_ms_)) {
            return -1;
        }
        return receive(ptr, size);
    }
    ssize_t write(const char* ptr, size_t size) override {
        // What the socket takes at once needs no wait; only a full one is waited for, as long
        // as the write timeout allows.
        if (const ssize_t sent = send(ptr, size, MSG_DONTWAIT); !would_block(sent)) {
            return sent;
        }
        if (!is_writable()) {
            return -1;
        }
        return send(ptr, size, 0);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            address_of(address, ip, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            address_of(address, ip, port);
        }
    }
    socket_t socket() const override { return sock_; }

    // Bytes read ahead and not handed out yet.
    std::size_t ahead() const { return buffer_.size() - start_; }

    // `closed` also covers a receive error and a client that sent nothing before the deadline;
    // these get no answer.
    enum class Head { whole, closed, too_large, too_slow };

    // Reads until the bytes ahead hold a whole request head (up to its blank line), at most
    // MAX_HEAD_BYTES of it, by the deadline counted from now.
    Head read_head() {
        // Drops what the previous request consumed, so that the buffer starts at the new head and
        // the search below can index it from 0.
        buffer_.erase(0, start_);
        start_ = 0;
        const auto deadline = std::chrono::steady_clock::now() + HEAD_DEADLINE;
        std::size_t scanned = 0;
        while (true) {
            // Lines may end in "\r\n" or a bare "\n": the head ends at an empty one.
            const std::size_t size = buffer_.size();
            // Steps back two bytes because the blank line may be split between chunks. If the
            // first 100 bytes end in "\n\r", the newline is at 98 and the next search starts
            // there, now seeing the final "\n".
            for (std::size_t newline = buffer_.find('\n', scanned >= 2 ? scanned - 2 : 0);
                 newline != std::string::npos; newline = buffer_.find('\n', newline + 1)) {
                if ((newline + 1 < size && buffer_[newline + 1] == '\n') ||
                    (newline + 2 < size && buffer_[newline + 1] == '\r' &&
                     buffer_[newline + 2] == '\n')) {
                    return Head::whole;
                }
            }
            scanned = buffer_.size();
            // Tested after the search, so body bytes that arrived together with a complete head do
            // not get it refused.
            if (buffer_.size() > MAX_HEAD_BYTES) {
                return Head::too_large;
            }
            char chunk[16 * 1024];
            ssize_t count = receive(chunk, sizeof chunk, MSG_DONTWAIT);
            if (would_block(count)) {
                // The deadline is fixed before the loop, so a client sending a byte at a time does
                // not extend it.
                if (!wait_for(sock_, POLLIN, milliseconds_until(deadline))) {
                    return buffer_.empty() ? Head::closed : Head::too_slow;
                }
                count = receive(chunk, sizeof chunk);
            }
            if (count <= 0) {
                return Head::closed;
            }
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

private:
    ssize_t receive(char* ptr, std::size_t size, int flags = 0) const {
        while (true) {
            const ssize_t count = ::recv(sock_, ptr, size, flags);
            if (count >= 0 || errno != EINTR) {
                return count;
            }
        }
    }
    ssize_t send(const char* ptr, std::size_t size, int flags) const {
        while (true) {
            // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
            // SIGPIPE, which would by default end the process.
            const ssize_t sent = ::send(sock_, ptr, size, MSG_NOSIGNAL | flags);
            if (sent >= 0 || errno != EINTR) {
                return sent;
            }
        }
    }
    // Relies on errno, so it must be called directly after receive or send.
    static bool would_block(ssize_t result) {
        return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    int sock_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    // Bytes before start_ are already handed out; start_ never exceeds the buffer's size, which
    // keeps the subtraction in ahead() from wrapping.
    std::string buffer_;
    std::size_t start_ = 0;
};

bool GatedServer::process_and_close_socket(socket_t sock) {
    // The timeouts are joined into milliseconds: 5 s and 500000 us give 5500.
    Connection connection(sock,
                          static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                          static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    // Holds the result of the last request processed; it stays false if none was, and a later
    // refusal does not change it.
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && next_request(connection); --left) {
        const Connection::Head head = connection.read_head();
        if (head == Connection::Head::too_large) {
            refuse(connection, "431 Request Header Fields Too Large");
            break;
        }
        if (head == Connection::Head::too_slow) {
            refuse(connection, "408 Request Timeout");
            break;
        }
        if (head == Connection::Head::closed) {
            break;
        }
        bool connection_closed = false;
        // On the last request allowed, `left == 1` tells the library to close the connection
        // afterwards.
        served = process_request(connection, left == 1, connection_closed, {});
        if (!served || connection_closed) {
            break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

// Waits for the next request's first byte, up to the keep-alive timeout; false once the
// server stops or the client is gone.
bool GatedServer::next_request(const Connection& connection) const {
    // A request sent right behind the previous one may already be in the buffer, where poll on the
    // socket would not see it.
    if (connection.ahead() > 0) {
        return true;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
        // Short waits, so that a stopping server is noticed soon.
        if (wait_for(connection.socket(), POLLIN, std::min(50, milliseconds_until(deadline)))) {
            return true;
        }
        // Checked after the wait, so even a keep-alive timeout of 0 polls the socket once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
    return false;
}

// Answers without the library, since no complete head exists to parse. The caller leaves its loop
// right after, matching the "Connection: close" sent here.
void GatedServer::refuse(Connection& connection, const std::string& status) {
    const std::string answer =
        "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    connection.write(answer.data(), answer.size());
}

}  // namespace quillmere::tern::_http_gate
