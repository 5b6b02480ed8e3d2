// A scripted peer for the connector tests: a listener on 127.0.0.1 (any
// port) or on a Unix socket path, whose thread hands each accepted
// connection to the test's handler. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

// Listens on a local socket and serves it from one background thread, which runs the handler on
// one connection at a time and closes the descriptor when the handler returns. A handler therefore
// must not close it, and must return by itself, or the destructor's join waits on. The port is
// settled before the thread starts, while the stop flag and the connection count are atomic
// because both threads use them.
class FakePeer
{
public:
    using Handler = std::function<void(int fd)>;

    // TCP on 127.0.0.1.
    explicit FakePeer(Handler handler) : handler_(std::move(handler))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Binding to port 0 lets the kernel choose, and getsockname writes the choice back into
        // address. If one of the calls fails, port_ stays 0.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener_, 8) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        start();
    }
    // A Unix socket at path.
    FakePeer(const std::string& path, Handler handler) : handler_(std::move(handler))
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            listen(listener_, 8);
        start();
    }
    ~FakePeer()
    {
        stop_ = true;
        // The thread polls listener_ until it ends, so the join has to come before the close.
        thread_.join();
        close(listener_);
    }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_; }

    // Reads until the text holds until, the peer closes, or limit_ms passes.
    static std::string read_until(int fd, const std::string& until, int limit_ms = 3000)
    {
        std::string got;
        char bytes[4096];
        struct pollfd watch = {fd, POLLIN, 0};
        // The limit starts afresh with each poll, so a peer that trickles bytes can stretch the
        // call beyond limit_ms.
        while (got.find(until) == std::string::npos && poll(&watch, 1, limit_ms) == 1) {
            ssize_t n = read(fd, bytes, sizeof bytes);
            if (n <= 0) break;
            got.append(bytes, static_cast<size_t>(n));
        }
        return got;
    }
    // Reads exactly count bytes, fewer when the peer stops first.
    static std::string read_count(int fd, size_t count, int limit_ms = 3000)
    {
        std::string got;
        char bytes[4096];
        struct pollfd watch = {fd, POLLIN, 0};
        while (got.size() < count && poll(&watch, 1, limit_ms) == 1) {
            // Asking only for what is missing leaves later bytes in the socket: for count 5000
            // with 4096 read, the next read asks for at most 904.
            ssize_t n = read(fd, bytes, std::min(sizeof bytes, count - got.size()));
            if (n <= 0) break;
            got.append(bytes, static_cast<size_t>(n));
        }
        return got;
    }
    static void write_all(int fd, const std::string& text)
    {
        (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

private:
    void start()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd watch = {listener_, POLLIN, 0};
                // The 50 ms timeout bounds how long an idle thread takes to notice stop_.
                if (poll(&watch, 1, 50) != 1) continue;
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // Counted before the handler runs, so accepted() includes a connection still being
                // served.
                accepted_++;
                handler_(fd);
                close(fd);
            }
        });
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};
