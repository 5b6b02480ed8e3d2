// The client pool: idle limits, hand-off, the wake pipe, cleaning and the
// connections page's table, with clients on socketpairs.
#include "clientpool.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "filebuf.h"
#include "perflog.h"
#include "worker_scope.h"

namespace
{

// Uses the steady clock, so a change of the system time cannot distort a measured wait.
long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

TEST(ClientPool, SilentClientIsClosedAfterTheGeneralTimeOut)
{
    WorkerScope scope(5, 50); // 100 ms before a first request, 1 s after one
    scope.PoolStart();
    // Read before the client is parked, so the measured time cannot come out shorter than the real
    // wait and the lower bound needs no allowance.
    auto parked = std::chrono::steady_clock::now();
    TestClient client = scope.Accept();
    EXPECT_TRUE(client.ClosedWithin(2000));
    long long waited = elapsed_ms(parked);
    EXPECT_GE(waited, 5 * TEST_UNIT_MS);
    EXPECT_LT(waited, 50 * TEST_UNIT_MS) << "the general time-out, not the keep-alive one";
    EXPECT_EQ(global->clientpool->size(), 0u);
}

TEST(ClientPool, KeepAliveClientIsClosedAfterTheKeepAliveTimeOut)
{
    WorkerScope scope(5, 25); // 100 ms before a first request, 500 ms after one
    scope.PoolStart();
    TestClient client = scope.Accept();
    ASSERT_TRUE(client.Send("one\n"));
    EXPECT_EQ(client.Line(), "one\n");
    auto answered = std::chrono::steady_clock::now();
    // The worker answers first and parks the client afterwards, so the test waits for it to be
    // back in the pool.
    ASSERT_TRUE(eventually([] { return global->clientpool->size() == 1; }));
    EXPECT_TRUE(client.ClosedWithin(3000));
    long long waited = elapsed_ms(answered);
    // The worker may park the client before answered is read, which makes the measured wait a
    // little short. The bound therefore gives up one unit: 500 ms less 20 ms, on top of the floor.
    EXPECT_GE(waited, KEEPALIVE_WAIT_FLOOR_MS + 25 * TEST_UNIT_MS - TEST_UNIT_MS);
    EXPECT_LT(waited, 2500);
}

TEST(ClientPool, ReadableClientIsHandedToAWorker)
{
    WorkerScope scope;
    scope.PoolStart();
    // Both counters are compared with their values before the client, so earlier counts do not
    // matter.
    uint64_t handled_before = performance_log->get_connections_handled();
    uint64_t handoffs_before = performance_log->get_pool_handoffs();
    TestClient client = scope.Accept();
    ASSERT_TRUE(client.Send("close\n"));
    EXPECT_EQ(client.Line(), "close\n");
    EXPECT_TRUE(client.ClosedWithin(1000));
    EXPECT_EQ(performance_log->get_connections_handled(), handled_before + 1)
        << "a new client counts as handled";
    // The pool thread counts its hand-offs once they are made, which may be
    // after the worker has answered.
    EXPECT_TRUE(eventually([handoffs_before] {
        return performance_log->get_pool_handoffs() == handoffs_before + 1;
    })) << "one hand-off counted";
}

TEST(ClientPool, ManyWakeupsNeitherBlockNorOutliveOneCycle)
{
    WorkerScope scope;
    // The pool thread is not started here, so nothing drains the pipe during the loop and Cycle()
    // can be run by hand.
    ClientPool* pool = global->clientpool;
    // Far more than a pipe holds: a blocking pipe would stop here.
    for (int i = 0; i < 200000; i++)
        pool->Wakeup();
    pool->Cycle();
    char byte;
    // A leftover byte would make read return 1; an empty non-blocking pipe gives -1 with EAGAIN.
    EXPECT_EQ(read(pool->wakepipe[0], &byte, 1), -1) << "drained in one cycle";
    EXPECT_EQ(errno, EAGAIN);
}

TEST(ClientPool, CleanClosesEveryParkedConnection)
{
    CapturedLog log(LOGLEVEL_DEBUG);
    WorkerScope scope;
    TestClient first = scope.Accept(1), second = scope.Accept(2);
    subsystem_hooks.client_pool_clean = clientpool_clean;
    subsystem_hooks.client_pool_clean(); // as the descriptor recovery calls it
    EXPECT_EQ(global->clientpool->size(), 0u);
    EXPECT_TRUE(first.ClosedWithin(100));
    EXPECT_TRUE(second.ClosedWithin(100));
    EXPECT_TRUE(log.has("client pool: load shedding"));
    EXPECT_TRUE(log.has("[1] network: 127.0.0.1 disconnected after making 0 requests"))
        << "logged with the connection's client id";

    // The signal thread, which holds no slot, runs the same recovery.
    TestClient third = scope.Accept(3);
    // The join makes sure that cleaning has finished before the client is checked.
    std::thread(subsystem_hooks.client_pool_clean).join();
    EXPECT_TRUE(third.ClosedWithin(100));
}

TEST(ClientPool, LoadSheddingClosesTheOldestWhileOverloaded)
{
    WorkerScope scope;
    std::vector<TestClient> clients;
    for (unsigned id = 1; id <= 5; id++)
        clients.push_back(scope.Accept(id));
    // Traced in whole numbers: with 5, 4, 3 and 2 parked the quotient is 1, 1, 2 and 2, each below
    // 3, so one more is closed. With 1 parked it is 8 / 2 = 4 and shedding stops.
    MAXTHREADS = 8;
    overload_factor = 3; // 8 / (parked + 1) < 3 while more than one is parked
    global->clientpool->load_shedding();
    // This global outlives the test, so it is put back before the checks.
    overload_factor = OVERLOAD_FACTOR_DEFAULT;
    EXPECT_EQ(global->clientpool->size(), 1u);
    // Clients were accepted in order, so the first four are the oldest and the fifth survives.
    for (unsigned i = 0; i < 5; i++)
        EXPECT_EQ(clients[i].ClosedWithin(50), i < 4) << "client " << i + 1;
}

TEST(ClientPool, ConnectionsTableListsParkedClientsWithAlternatingRows)
{
    WorkerScope scope;
    TestClient a = scope.Accept(7), b = scope.Accept(8), c = scope.Accept(9);
    Filebuf page;
    global->clientpool->show_connections(&page);
    // Rows follow the order of parking and the first client row is listeven, so 7 and 9 share a
    // class. The idle column reads 0 because the table is made right after the clients are parked.
    EXPECT_EQ(std::string(page.data, page.size),
              "<table class=\"list\">\n"
              "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client "
              "pool</b></td></tr>\n"
              "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td>"
              "<td>Idle</td></tr>\n"
              "<tr class=\"listeven\"><td>7</td><td>127.0.0.1</td><td>0</td><td>0</td></tr>\n"
              "<tr class=\"listodd\"><td>8</td><td>127.0.0.1</td><td>0</td><td>0</td></tr>\n"
              "<tr class=\"listeven\"><td>9</td><td>127.0.0.1</td><td>0</td><td>0</td></tr>\n"
              "</table>\n");
}

} // namespace
