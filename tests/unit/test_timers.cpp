/*
 * Exercises the timer list by moving a frozen clock to chosen seconds and running the due timers
 * on the test's own thread. Callbacks report through the pointer given to timers_add, as a counter
 * or a letter added to a string, and list->head->due shows the next due time. Two further cases
 * run in a child process, because a deadlock or an endless thread would otherwise stall the whole
 * test binary.
 */
#include "timers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "log.h"
#include "seams.h"
#include "test_support.h"

namespace
{

constexpr time_t T = 1797244830; // 2026-12-14 10:20:30 UTC

// The list holds a pointer to a local of the test body, which is gone by TearDown, so leftover
// timers have to be removed there without another check.
void count_run(void* arg)
{
    ++*static_cast<int*>(arg);
}

// Records which job ran, in order.
struct RUN_LOG {
    std::string order;
};
struct NAMED_JOB {
    RUN_LOG* log;
    char name;
};
void record_run(void* arg)
{
    auto* job = static_cast<NAMED_JOB*>(arg);
    job->log->order += job->name;
}

class Timers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock must stand at T before timers are added: an interval of 5 is then due at
        // exactly T + 5.
        clock_freeze(T);
        list = timers_init();
    }
    void TearDown() override
    {
        clock_thaw();
        // Ids run from 0 to next_id - 1. Some are already gone, and removing those just returns 0.
        for (int id = 0; id < list->next_id; id++)
            timers_remove(list, id);
        // The list is released with free, which runs no destructor, so the destructor is called by
        // hand first.
        list->~TIMERS();
        free(list);
    }
    // Leaves the clock frozen at the given second, so successive calls in a test step time
    // forward.
    void check_at(time_t when)
    {
        clock_freeze(when);
        timers_check(list);
    }

    TIMERS* list = nullptr;
};

TEST_F(Timers, IdsStartAtZeroAndCountUp)
{
    int runs = 0;
    EXPECT_EQ(timers_add(list, 5, 0, count_run, &runs), 0);
    EXPECT_EQ(timers_add(list, 5, 0, count_run, &runs), 1);
    EXPECT_EQ(timers_add(list, 5, TIMER_REPEAT, count_run, &runs), 2);
    EXPECT_EQ(list->head->due, T + 5);
}

TEST_F(Timers, RepeatingTimerThatFellBehindRunsOnceAndIsDueOneSecondLater)
{
    int runs = 0;
    timers_add(list, 60, TIMER_REPEAT, count_run, &runs);

    check_at(T + 59);
    EXPECT_EQ(runs, 0);
    check_at(T + 60);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(list->head->due, T + 120);

    // The timer was due at T + 120. One more interval gives T + 180, already past, so the next due
    // time becomes the current second plus one, not a series of catch-up runs.
    check_at(T + 300);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(list->head->due, T + 301);

    // Here T + 301 + 60 lies ahead of the clock, so the normal interval applies again.
    check_at(T + 301);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(list->head->due, T + 361);
}

TEST_F(Timers, EqualDueTimesRunInInsertionOrderAcrossReinsertion)
{
    RUN_LOG log;
    NAMED_JOB a{&log, 'a'}, b{&log, 'b'}, c{&log, 'c'}, d{&log, 'd'};
    timers_add(list, 10, TIMER_REPEAT, record_run, &a);
    timers_add(list, 10, TIMER_REPEAT, record_run, &b);
    timers_add(list, 5, TIMER_REPEAT, record_run, &c);
    timers_add(list, 10, TIMER_REPEAT, record_run, &d);

    // Timer c was due first, at T + 5. Its next time, T + 10, is not ahead of the clock, so it
    // moves on a second and does not run twice in this check.
    check_at(T + 10);
    EXPECT_EQ(log.order, "cabd");
    check_at(T + 20);
    EXPECT_EQ(log.order, "cabdcabd");
}

TEST_F(Timers, OneShotTimerRunsOnceAndIsFreed)
{
    int once = 0;
    int repeating = 0;
    int id = timers_add(list, 3, 0, count_run, &once);
    timers_add(list, 3, TIMER_REPEAT, count_run, &repeating);

    check_at(T + 3);
    check_at(T + 100);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeating, 2);
    // Zero means the id was not found: the one-shot timer left the list when it ran.
    EXPECT_EQ(timers_remove(list, id), 0);
    ASSERT_NE(list->head, nullptr);
    EXPECT_EQ(list->head->next, nullptr);
}

TEST_F(Timers, RemovedTimerNeverRunsAndUnknownIdsAreNotFound)
{
    int removed = 0;
    int kept = 0;
    EXPECT_EQ(timers_remove(list, 0), 0);
    int id = timers_add(list, 1, TIMER_REPEAT, count_run, &removed);
    timers_add(list, 1, TIMER_REPEAT, count_run, &kept);

    EXPECT_EQ(timers_remove(list, 7), 0);
    EXPECT_EQ(timers_remove(list, id), 1);
    EXPECT_EQ(timers_remove(list, id), 0);
    check_at(T + 1);
    check_at(T + 2);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(kept, 2);
}

// A due time left at T would be due again within the same check, so a run has to push it at least
// one second ahead.
TEST_F(Timers, ZeroIntervalRepeatsEverySecondButOncePerCheck)
{
    int runs = 0;
    timers_add(list, 0, TIMER_REPEAT, count_run, &runs);

    check_at(T);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(list->head->due, T + 1);
    check_at(T);
    EXPECT_EQ(runs, 1);
    check_at(T + 1);
    EXPECT_EQ(runs, 2);
}

// The log line of an added timer may reach code that takes the timer mutex
// (here the client-id lookup putlog makes), so it must be written unlocked.
TIMERS* logging_list = nullptr;
// Ids start at 0, so -1 matches no timer and the call only has to get through the mutex.
unsigned remove_from_logging_list()
{
    timers_remove(logging_list, -1);
    return 0;
}

TEST_F(Timers, AddedTimerIsLoggedWithTheMutexReleased)
{
    CHILD_RESULT child = run_in_child(
        [this] {
            logging_list = list;
            loglevel |= LOGLEVEL_DEBUG;
            daemonize = 0;
            subsystem_hooks.client_id = remove_from_logging_list;
            int runs = 0;
            timers_add(list, 1, 0, count_run, &runs);
            timers_add(list, 1, 0, count_run, &runs);
        },
        5);
    ASSERT_TRUE(child.exited) << "hung or died; stderr: " << child.err;
    EXPECT_EQ(child.status, 0);
    EXPECT_NE(child.out.find("debug: added timer 0\n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("debug: added timer 1\n"), std::string::npos) << child.out;
}

// The thread never ends, so it runs in a child process.
std::atomic<bool> ran_elsewhere{false};
// Set before the timer thread starts and only read afterwards, so unlike ran_elsewhere it needs no
// atomic.
std::thread::id test_thread;
void note_thread(void*)
{
    if (std::this_thread::get_id() != test_thread) ran_elsewhere = true;
}

TEST(TimerThread, RunsDueTimersOnItsOwnThread)
{
    CHILD_RESULT child = run_in_child(
        [] {
            TIMERS* list = timers_init();
            test_thread = std::this_thread::get_id();
            timers_add(list, 0, TIMER_REPEAT, note_thread, nullptr);
            timer_thread_list = list;
            std::thread(timer_thread).detach();
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!ran_elsewhere && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Ends the process at once, without running static destructors under the detached
            // thread that is still using the list.
            _exit(ran_elsewhere ? 0 : 1);
        },
        10);
    ASSERT_TRUE(child.exited) << child.err;
    EXPECT_EQ(child.status, 0) << "the timer did not fire within 3 seconds";
}

} // namespace
