// For the thread and client-pool tests: a thread table, a client pool with
// its thread, a general section and short time-outs for the length of a
// test, and clients on socketpairs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "clientpool.h"
#include "connection.h"
#include "global.h"
#include "mem.h"
#include "seams.h"
#include "section_types.h"
#include "socket.h"
#include "test_support.h"
#include "threads.h"

// One second of the time-outs lasts this long in these tests.
constexpr int TEST_UNIT_MS = 20;

// The counts of thread_report, by state.
inline statm_t thread_counts()
{
    statm_t counts{};
    thread_report(&counts);
    return counts;
}

// The test's end of one client connection.
class TestClient
{
public:
    TestClient() = default;
    explicit TestClient(int fd) : fd_(fd) {}
    TestClient(TestClient&& other) noexcept : fd_(other.fd_), received_(std::move(other.received_))
    {
        other.fd_ = -1;
    }
    ~TestClient() { Close(); }
    TestClient& operator=(TestClient&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        std::swap(received_, other.received_);
        return *this;
    }

    bool Send(const std::string& text) const
    {
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // One line through its '\n'; "" at end of stream, "timeout" when none
    // came within limit_ms.
    std::string Line(int limit_ms = 5000)
    {
        size_t end;
        while ((end = received_.find('\n')) == std::string::npos) {
            struct pollfd watch = {fd_, POLLIN, 0};
            if (poll(&watch, 1, limit_ms) != 1) return "timeout";
            char bytes[512];
            ssize_t got = read(fd_, bytes, sizeof bytes);
            if (got <= 0) return std::exchange(received_, "");
            received_.append(bytes, got);
        }
        std::string line = received_.substr(0, end + 1);
        received_.erase(0, end + 1);
        return line;
    }
    // All that came until the stream ended or stayed quiet for quiet_ms.
    std::string Rest(int quiet_ms = 100)
    {
        std::string bytes = std::exchange(received_, "");
        char buffer[4096];
        struct pollfd watch = {fd_, POLLIN, 0};
        while (poll(&watch, 1, quiet_ms) == 1) {
            ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }
    // Whether the proxy closed its end within limit_ms.
    bool ClosedWithin(int limit_ms) { return Line(limit_ms).empty(); }
    void Close()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string received_; // read past the last line taken
};

// A connection record whose client socket is one end of a socketpair; the
// other end is the test's.
inline CONNECTION_T* socketpair_connection(TestClient* client, unsigned id)
{
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    CONNECTION_T* connection = connection_new();
    connection->client = new Socket(ends[0]);
    connection->ip = xstrdup("127.0.0.1");
    connection->clientid = id;
    *client = TestClient(ends[1]);
    return connection;
}

// A request handler for the tests: one line in, the same line back; "close"
// ends the connection after its answer.
// seen, when set, is told every line with the slot that served it.
inline std::function<void(const char* line, int slot)> echo_seen;

inline void echo_line(CONNECTION_T* connection)
{
    char line[256];
    int length = connection->client->GetLine(line, sizeof line, 5);
    connection->keepalive_client = 0;
    if (length <= 0) return;
    if (echo_seen) echo_seen(line, thread_find());
    connection->client->Write(line, length);
    connection->keepalive_client = strncmp(line, "close", 5) != 0;
}

// The process-wide records these modules use, the thread table with the
// test's thread in slot 0 and a running pool thread; time-outs in
// TEST_UNIT_MS units. At the end every thread it started has ended, its
// slot freed and the thread itself gone, or the test fails: a later test
// that forks must not copy a thread caught halfway out (in a lock).
class WorkerScope
{
public:
    // General time-out and keep-alive time-out of the one general entry.
    WorkerScope(int general_timeout = 60, int keepalive_timeout = 60)
        : saved_hooks_(subsystem_hooks), saved_maxthreads_(MAXTHREADS),
          saved_thread_timeout_(THREAD_TIMEOUT), saved_pool_timeout_(CLIENT_POOL_TIMEOUT),
          saved_handler_(worker_request_handler), threads_before_(process_thread_count())
    {
        timeout_unit_ms = TEST_UNIT_MS;
        general_entry(general_timeout, keepalive_timeout);
        threads_init();
        worker_request_handler = echo_line;
        global->clientpool = new ClientPool();
    }
    ~WorkerScope()
    {
        PoolStop();
        EXPECT_TRUE(eventually([] { return thread_counts().size == unsigned(MAXTHREADS) - 1; }))
            << "threads still running";
        EXPECT_TRUE(eventually([this] { return process_thread_count() <= threads_before_; }))
            << "threads still ending";
        global->clientpool->Clean();
        delete global->clientpool;
        global->clientpool = nullptr;
        timeout_unit_ms = 1000;
        MAXTHREADS = saved_maxthreads_;
        THREAD_TIMEOUT = saved_thread_timeout_;
        CLIENT_POOL_TIMEOUT = saved_pool_timeout_;
        worker_request_handler = saved_handler_;
        echo_seen = nullptr;
        subsystem_hooks = saved_hooks_;
    }
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

    // The pool thread runs cycles until PoolStop.
    int PoolStart()
    {
        stopping_ = false;
        running_ = true;
        return thread_create_internal(
            [](void* scope) {
                auto* self = static_cast<WorkerScope*>(scope);
                while (!self->stopping_.load())
                    global->clientpool->Cycle();
                self->running_ = false;
            },
            this);
    }
    void PoolStop()
    {
        stopping_ = true;
        global->clientpool->Wakeup();
        EXPECT_TRUE(eventually([this] { return !running_.load(); })) << "pool thread runs on";
    }
    // A connection parked in the pool as the accept loop parks a new one.
    TestClient Accept(unsigned id = 1)
    {
        TestClient client;
        global->clientpool->Add(socketpair_connection(&client, id));
        return client;
    }

private:
    void general_entry(int timeout, int keepalive_timeout)
    {
        general_.entry_add({{GENERAL_TIMEOUT, std::to_string(timeout)},
                            {GENERAL_KEEPTIMEOUT, std::to_string(keepalive_timeout)}});
    }

    RuntimeScope runtime_;
    GeneralScope general_;
    SUBSYSTEM_HOOKS saved_hooks_;
    int saved_maxthreads_, saved_thread_timeout_, saved_pool_timeout_;
    void (*saved_handler_)(CONNECTION_T*);
    int threads_before_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
};
