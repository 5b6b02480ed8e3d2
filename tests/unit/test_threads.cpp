// The thread table and the worker threads, with clients on socketpairs and a
// request handler that echoes one line.
#include "threads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "perflog.h"
#include "worker_scope.h"

namespace
{

TEST(KeepAliveWait, FollowsTheFormulaWithAFloorForTheZeroCase)
{
    struct Case {
        int maxthreads, slot, pool_timeout, overload, expected_ms;
    };
    const Case cases[] = {
        {100, 10, 10, 1, 8000}, // (90 x 10) / 110
        {100, 10, 10, 0, 8000}, // a factor below 1 counts as 1
        {100, 10, 10, 3, 6000}, // (90 x 10) / 130
        {16384, 1, 1, 1, KEEPALIVE_WAIT_FLOOR_MS},
        {16384, 16383, 1, 1, KEEPALIVE_WAIT_FLOOR_MS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keepalive_wait_ms(c.maxthreads, c.slot, c.pool_timeout, c.overload, 1000),
                  c.expected_ms)
            << c.maxthreads << " threads, slot " << c.slot << ", -C " << c.pool_timeout << ", -o "
            << c.overload;
    EXPECT_EQ(KEEPALIVE_WAIT_FLOOR_MS, 100);
}

TEST(ThreadTable, SlotZeroIsTheCallerAndClientIdsStayWithTheirSlot)
{
    WorkerScope scope;
    EXPECT_EQ(thread_find(), 0);
    thread_set_clientid(42);
    EXPECT_EQ(thread_get_clientid(), 42u);
    EXPECT_EQ(subsystem_hooks.client_id(), 42u) << "log lines carry it";
    unsigned long counts[5];
    subsystem_hooks.thread_report(counts);
    EXPECT_EQ(counts[THREAD_STARTING], 1u);
    EXPECT_EQ(counts[THREAD_FREE], unsigned(MAXTHREADS) - 1);
    thread_set_clientid(0);

    unsigned slotless_id = 1;
    std::thread([&] { slotless_id = subsystem_hooks.client_id(); }).join();
    EXPECT_EQ(slotless_id, 0u) << "a thread without a slot logs as client 0";
}

TEST(ThreadTable, LookupByAThreadWithoutASlotIsFatal)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the sanitizer cannot follow a fork of a threaded process";
#endif
    CHILD_RESULT result = run_in_child([] {
        WorkerScope scope;
        std::thread([] { thread_find(); }).join();
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("System Unstable: Please Restart"), std::string::npos);
}

// Lines served, with the slot of the worker that served each.
struct Served {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> lines;

    void watch()
    {
        echo_seen = [this](const char* line, int slot) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(line, slot);
        };
    }
    std::vector<std::pair<std::string, int>> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

TEST(Worker, ParkedClientsNextRequestIsServedByTheIdleWorker)
{
    CapturedLog log(LOGLEVEL_DEBUG);
    WorkerScope scope;
    THREAD_TIMEOUT = 25; // the worker outlives the parking
    Served served;
    served.watch();
    scope.PoolStart();
    TestClient client = scope.Accept();

    ASSERT_TRUE(client.Send("one\n"));
    EXPECT_EQ(client.Line(), "one\n");
    ASSERT_TRUE(eventually([] { return global->clientpool->size() == 1; }))
        << "parked after the keep-alive wait";
    ASSERT_TRUE(eventually([] { return thread_counts().share == 1; })) << "the worker idles";

    ASSERT_TRUE(client.Send("two\n"));
    EXPECT_EQ(client.Line(), "two\n");
    auto lines = served.get();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, lines[1].second) << "the same worker, no new thread";
    EXPECT_TRUE(log.has("process: adding connection to pool"));
    EXPECT_TRUE(log.has("process: keepalive_client = 1"));

    ASSERT_TRUE(client.Send("close\n"));
    EXPECT_EQ(client.Line(), "close\n");
    EXPECT_TRUE(client.ClosedWithin(1000));
}

TEST(Worker, PipelinedRequestAlreadyReadIsServedAtOnce)
{
    // Had the second request waited for poll, which cannot see the bytes the
    // socket already holds, it would sit in the pool until its time-out.
    WorkerScope scope(60, 1000);
    scope.PoolStart();
    TestClient client = scope.Accept();
    ASSERT_TRUE(client.Send("one\ntwo\nclose\n"));
    EXPECT_EQ(client.Line(1000), "one\n");
    EXPECT_EQ(client.Line(1000), "two\n");
    EXPECT_EQ(client.Line(1000), "close\n");
    EXPECT_TRUE(client.ClosedWithin(1000));
}

TEST(Worker, ClientThatClosesIsNoticedWhetherWaitedOnOrParked)
{
    for (bool parked : {false, true}) {
        WorkerScope scope(60, 1000); // the keep-alive limit is far off
        scope.PoolStart();
        TestClient client = scope.Accept();
        uint64_t closed_before = performance_log->get_connections_closed();
        ASSERT_TRUE(client.Send("one\n"));
        EXPECT_EQ(client.Line(), "one\n");
        if (parked) {
            ASSERT_TRUE(eventually([] { return global->clientpool->size() == 1; }));
        }
        client.Close();
        EXPECT_TRUE(eventually(
            [&] { return performance_log->get_connections_closed() == closed_before + 1; }, 1000))
            << (parked ? "parked" : "in the keep-alive wait");
        EXPECT_EQ(global->clientpool->size(), 0u);
    }
}

TEST(Worker, IdleWorkerEndsAfterItsTimeOutAndFreesItsSlot)
{
    WorkerScope scope;
    THREAD_TIMEOUT = 10;
    scope.PoolStart();
    TestClient client = scope.Accept();
    ASSERT_TRUE(client.Send("close\n"));
    EXPECT_EQ(client.Line(), "close\n");
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([] { return thread_counts().share == 1; }));
    EXPECT_TRUE(eventually([] { return thread_counts().share == 0; }));
    auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    EXPECT_GE(idle_ms, 10 * TEST_UNIT_MS - 20) << "not before its time-out";
    statm_t counts = thread_counts();
    EXPECT_EQ(counts.size, unsigned(MAXTHREADS) - 2) << "free again: all but main and pool";
    MutexGuard lock(&global->mutex);
    EXPECT_GT(global->rusage.ru_minflt, 0) << "its resource usage was added";
    EXPECT_LT(global->rusage.ru_utime.tv_usec, 1000000);
}

// Where each worker's handler found its stack; the handlers of a round wait
// for each other, so every client of a round has a worker of its own.
struct StackMarks {
    std::mutex mutex;
    std::condition_variable all_in;
    std::set<uintptr_t> marks;
    size_t round_size = 0;
};
StackMarks stack_marks;

void stack_marking_echo(CONNECTION_T* connection)
{
    char mark = 0;
    {
        std::unique_lock<std::mutex> lock(stack_marks.mutex);
        stack_marks.marks.insert(reinterpret_cast<uintptr_t>(&mark));
        stack_marks.all_in.notify_all();
        stack_marks.all_in.wait_for(lock, std::chrono::seconds(5), [] {
            return stack_marks.marks.size() >= stack_marks.round_size;
        });
    }
    echo_line(connection);
}

// A round of clients at once, one request each, until its workers are gone:
// the stack marks of the round.
std::set<uintptr_t> round_of_workers(WorkerScope* scope, int clients, int threads_idle)
{
    {
        std::lock_guard<std::mutex> lock(stack_marks.mutex);
        stack_marks.marks.clear();
        stack_marks.round_size = size_t(clients);
    }
    std::vector<TestClient> round;
    for (int i = 0; i < clients; i++)
        round.push_back(scope->Accept(i + 1));
    for (TestClient& client : round)
        EXPECT_TRUE(client.Send("close\n"));
    for (TestClient& client : round)
        EXPECT_EQ(client.Line(), "close\n");
    EXPECT_TRUE(eventually([=] { return process_thread_count() <= threads_idle; }))
        << "the workers end";
    std::lock_guard<std::mutex> lock(stack_marks.mutex);
    return stack_marks.marks;
}

// How many of the addresses lie in a mapping of the process.
size_t mapped_count(const std::set<uintptr_t>& addresses)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    size_t count = 0;
    while (std::getline(maps, line)) {
        uintptr_t from = 0, to = 0;
        if (sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2) continue;
        count += std::distance(addresses.lower_bound(from), addresses.lower_bound(to));
    }
    return count;
}

// A burst of new clients starts its workers one after the other on the pool
// thread; the stacks of ended workers serve the next ones, each only once
// its thread is gone. More workers than the thread library keeps stacks for,
// and a burst as large again finds every stack of the first.
TEST(Worker, EndedWorkersStacksServeTheNextWorkers)
{
    constexpr int CLIENTS = 200;
    WorkerScope scope;
    THREAD_TIMEOUT = 1;
    worker_request_handler = stack_marking_echo;
    scope.PoolStart();
    const int threads_idle = process_thread_count();
    std::set<uintptr_t> first = round_of_workers(&scope, CLIENTS, threads_idle);
    ASSERT_EQ(first.size(), size_t(CLIENTS)) << "a stack of its own for each worker";
    EXPECT_EQ(mapped_count(first), first.size()) << "the stacks outlive their threads";
    for (int round = 0; round < 2; round++)
        EXPECT_EQ(round_of_workers(&scope, CLIENTS, threads_idle), first) << "round " << round;
}

std::atomic<bool> handlers_release{false};

void blocking_echo(CONNECTION_T* connection)
{
    while (!handlers_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    echo_line(connection);
}

TEST(Worker, FullTableClosesTheNewcomerAndCountsAThreadingError)
{
    CapturedLog log;
    WorkerScope scope;
    MAXTHREADS = 4; // main, pool and two workers
    handlers_release = false;
    worker_request_handler = blocking_echo;
    scope.PoolStart();
    TestClient first = scope.Accept(1), second = scope.Accept(2);
    ASSERT_TRUE(first.Send("close\n"));
    ASSERT_TRUE(second.Send("close\n"));
    ASSERT_TRUE(eventually([] { return thread_counts().size == 0; })) << "the table fills";

    uint64_t errors_before = performance_log->get_threading_error();
    TestClient third = scope.Accept(3);
    ASSERT_TRUE(third.Send("close\n"));
    EXPECT_TRUE(third.ClosedWithin(2000)) << "no worker for it";
    EXPECT_TRUE(eventually(
        [&] { return performance_log->get_threading_error() == errors_before + 1; }, 1000));

    EXPECT_EQ(thread_create_internal([](void*) {}, nullptr), -1);
    EXPECT_TRUE(log.has("error: increase MAXTHREADS: 4 maybe inadequate"));

    handlers_release = true;
    EXPECT_EQ(first.Line(), "close\n");
    EXPECT_EQ(second.Line(), "close\n");
}

// Every request of every client is answered exactly once, whether its worker
// kept the connection, parked it, or ended meanwhile.
TEST(Worker, ManyKeepAliveClientsAreAllAnsweredNoRequestLostOrServedTwice)
{
    constexpr int CLIENTS = 1000;
    constexpr int REQUESTS = 20;
    constexpr int DRIVERS = 4;
    WorkerScope scope(1000, 1000); // no client is idle long enough to be closed
    THREAD_TIMEOUT = 5;            // idle workers end between rounds and race hand-offs
    static std::atomic<int> served[CLIENTS][REQUESTS];
    for (auto& client : served)
        for (auto& count : client)
            count = 0;
    echo_seen = [](const char* line, int) {
        int client, request;
        if (sscanf(line, "%d %d", &client, &request) == 2 && client >= 0 && client < CLIENTS &&
            request >= 0 && request < REQUESTS)
            served[client][request]++;
    };
    scope.PoolStart();
    std::vector<TestClient> clients(CLIENTS);
    for (int i = 0; i < CLIENTS; i++)
        clients[i] = scope.Accept(i + 1);

    std::atomic<int> wrong_answers{0};
    std::vector<std::thread> drivers;
    for (int d = 0; d < DRIVERS; d++) {
        drivers.emplace_back([&, d] {
            for (int request = 0; request < REQUESTS; request++) {
                // Now and then the clients are slow, so workers park them.
                if (request % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(150));
                for (int i = d; i < CLIENTS; i += DRIVERS)
                    clients[i].Send(std::to_string(i) + " " + std::to_string(request) + "\n");
                for (int i = d; i < CLIENTS; i += DRIVERS)
                    if (clients[i].Line(10000) !=
                        std::to_string(i) + " " + std::to_string(request) + "\n")
                        wrong_answers++;
            }
        });
    }
    for (auto& driver : drivers)
        driver.join();
    EXPECT_EQ(wrong_answers, 0);
    int lost = 0, twice = 0;
    for (auto& client : served)
        for (auto& count : client) {
            lost += count == 0;
            twice += count > 1;
        }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
    for (auto& client : clients)
        client.Close();
    EXPECT_TRUE(eventually([] { return global->clientpool->size() == 0; }, 10000));
}

} // namespace
