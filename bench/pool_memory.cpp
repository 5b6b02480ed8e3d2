// What idle keep-alive clients cost: N loopback clients each make one
// request, are kept alive and parked in the client pool; once the workers
// have ended, the process's resident memory and thread count are printed.
// The clients live in a child process, so only the proxy side is measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clientpool.h"
#include "connection.h"
#include "general.h"
#include "global.h"
#include "mem.h"
#include "perflog.h"
#include "section.h"
#include "socket.h"
#include "threads.h"
#include "xml.h"

namespace
{

// Raised by echo on the worker threads while main polls it, so it has to be atomic.
std::atomic<int> answered{0};

// One line in, the same line back, and the connection is kept alive.
void echo(CONNECTION_T* connection)
{
    char line[64];
    int length = connection->client->GetLine(line, sizeof line, 5);
    // Without a line nothing is echoed or counted, and keepalive_client is not set here.
    if (length <= 0) return;
    connection->client->Write(line, length);
    connection->keepalive_client = 1;
    answered++;
}

// The number behind "name:" in the status file, or -1 if the file cannot be opened or no line
// begins with the name. For "VmRSS:   1234 kB" the five letters and the colon are skipped, and
// atol passes the blanks and stops at " kB", giving 1234.
long status_figure(const char* name)
{
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    while (status && fgets(line, sizeof line, status))
        if (strncmp(line, name, strlen(name)) == 0) value = atol(line + strlen(name) + 1);
    if (status) fclose(status);
    return value;
}

// Polls every 50 ms. The condition is tested before the deadline, so one that already holds
// returns true at once. It takes a plain function pointer, so the lambdas passed to it cannot
// capture anything.
bool wait_for(bool (*done)(), int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The clients: connect all, then one request each when told, then hold.
[[noreturn]] void clients_run(int port, int count, int go)
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // The child leaves with _exit throughout, so that it neither flushes stdio buffers nor
        // runs exit handlers copied from the parent. The codes 2 to 5 tell which step failed.
        if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) _exit(2);
        fds.push_back(fd);
    }
    char byte;
    // Blocks until main has accepted every client and added it to the pool.
    if (read(go, &byte, 1) != 1) _exit(3);
    for (int fd : fds)
        if (write(fd, "x\n", 2) != 2) _exit(4);
    // One byte of the echoed "x\n" is enough to show that the reply came.
    for (int fd : fds)
        if (read(fd, &byte, 1) != 1) _exit(5);
    // Held until the parent ends.
    read(go, &byte, 1);
    _exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? atoi(argv[1]) : 10000;
    const char* section_file = argc > 2 ? argv[2] : "data/section.xml";
    std::string error;
    sectionxml = xml_document_read(section_file, &error).release();
    if (sectionxml == nullptr) {
        fprintf(stderr, "%s: %s\n", section_file, error.c_str());
        return 1;
    }
    global = global_new();
    performance_log = new PerformanceLog();
    general_section = new GeneralSection();
    threads_init();
    worker_request_handler = echo;
    global->clientpool = new ClientPool();
    thread_create_internal([](void*) { clientpool_thread(); }, nullptr);
    // Read after the setup but before the first client, so the difference to the later figure is
    // what the clients added.
    long base_kb = status_figure("VmRSS");

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname writes it back here for the
    // child to connect to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("listen");
        return 1;
    }
    int go[2];
    if (pipe(go) != 0) return 1;
    // Forked after listen, so the child can connect at once: the kernel queues its connections
    // until the loop below accepts them.
    pid_t child = fork();
    if (child == 0) {
        // With its own copy of the write end open, the child's last read would never see end of
        // file when the parent ends.
        close(go[1]);
        clients_run(ntohs(address.sin_port), count, go[0]);
    }
    close(go[0]);

    for (int i = 0; i < count; i++) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            perror("accept");
            return 1;
        }
        CONNECTION_T* connection = connection_new();
        connection->client = new Socket(fd);
        connection->ip = xstrdup("127.0.0.1");
        connection->clientid = static_cast<unsigned>(i + 1);
        global->clientpool->Add(connection);
    }
    if (write(go[1], "g", 1) != 1) return 1;

    // Static, because the lambdas below capture nothing and could not read a local count.
    static int expected;
    expected = count;
    bool served = wait_for([] { return answered.load() == expected; }, 120);
    bool parked = wait_for([] { return global->clientpool->size() == size_t(expected); }, 60);
    // Idle workers end after THREAD_TIMEOUT.
    bool workers_gone = wait_for(
        [] {
            statm_t counts{};
            thread_report(&counts);
            return counts.resident + counts.share == 0;
        },
        30);
    // A thread that gave its slot back takes a moment more to be gone.
    wait_for([] { return status_figure("Threads") <= 3; }, 30);
    // Read after the waits, so that workers still winding down weigh as little as possible on the
    // figure.
    long rss_kb = status_figure("VmRSS");
    long threads_now = status_figure("Threads");
    printf("clients %d answered %d parked %zu workers-ended %s\n", count, answered.load(),
           global->clientpool->size(), workers_gone ? "yes" : "no");
    printf("resident %ld KiB (%.1f MiB; %ld KiB before the clients), threads %ld\n", rss_kb,
           rss_kb / 1024.0, base_kb, threads_now);
    // The child is blocked reading a pipe whose write end is still open here, so waitpid without
    // the signal would hang.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    bool ok = served && parked && workers_gone && rss_kb < 1024L * 1024 && threads_now <= 3;
    printf("%s (under 1 GiB, no thread per client)\n", ok ? "PASS" : "FAIL");
    // _exit does not flush stdio, so the printed lines would be lost when stdout is a pipe or
    // file.
    fflush(stdout);
    _exit(ok ? 0 : 1);
}
