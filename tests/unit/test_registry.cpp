/*
 * Checks two registries of function pointers, Processors keyed by stage and Hooks keyed by point:
 * what Add and Remove accept, the order Execute runs functions in, which results stop a run, and
 * what happens when the list changes during one. Instances of step and hook_step log a letter into
 * the shared calls record and return a preset result, so a test sets the results, calls Execute,
 * then compares the returned value with the letters. The fixture empties calls before each test.
 * Cases that could deadlock run in a time-limited child, and the threaded one counts with atomics
 * because calls has no locking.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "test_support.h"

namespace
{

// What the test functions saw: the order they ran in (one letter each) and
// the arguments of the last call.
struct CALLS {
    std::string order;
    // Indexed by the template number of step or hook_step: results[1] is what both step<1> and
    // hook_step<1> return.
    int results[4] = {0, 0, 0, 0};
    void* first = nullptr;
    void* second = nullptr;
};
// Global because the registries take plain function pointers, which cannot carry a pointer to the
// test's own state.
CALLS calls;

// Here n must be 0 to 3, the size of results. It also picks the letter: n = 2 logs 'c' and returns
// results[2].
int record_call(int n, void* first, void* second)
{
    calls.order += static_cast<char>('a' + n);
    calls.first = first;
    calls.second = second;
    return calls.results[n];
}

// Each N yields a separate function with its own address, which is what lets a test register
// several of them and tell them apart. The connection is stored but never dereferenced, so null or
// a dummy address will do.
template <int N> int step(CONNECTION_T* connection, Filebuf* buffer)
{
    return record_call(N, connection, buffer);
}

template <int N> int hook_step(void* a, void* b)
{
    return record_call(N, a, b);
}

class Registry : public ::testing::Test
{
protected:
    // Without this, letters and results of an earlier test in the same process would leak into the
    // next one's comparison.
    void SetUp() override { calls = CALLS{}; }

    void set_results(int a, int b, int c)
    {
        calls.results[0] = a;
        calls.results[1] = b;
        calls.results[2] = c;
    }
};

// Runs body in a child bounded by timeout_seconds, so a deadlock fails the
// test instead of hanging it.
void expect_in_child(const std::function<void()>& body, int timeout_seconds)
{
    // A failed expectation in the child is recorded only in the child's own process, so it is
    // turned into exit status 1 for the parent to see. The HasFailure check also catches an
    // ASSERT, which merely returns from body.
    CHILD_RESULT child = run_in_child(
        [&] {
            body();
            if (::testing::Test::HasFailure()) _exit(1);
        },
        timeout_seconds);
    EXPECT_TRUE(child.exited && child.status == 0) << "signal " << child.signal << "\n"
                                                   << child.out << child.err;
}

TEST_F(Registry, EmptyStagesAndPointsReturnZero)
{
    Processors registry;
    Hooks hook_registry;
    // Counts through the stage constants as integers, so a stage numbered between these two ends
    // is covered without being listed.
    for (int stage = PROCESSOR_REQCHECK; stage <= PROCESSOR_AUTH; stage++)
        EXPECT_EQ(registry.Execute(stage, nullptr, nullptr), 0) << "stage " << stage;
    for (int point = HOOK_POSTCONFIG; point <= HOOK_POSTRESPMOD; point++)
        EXPECT_EQ(hook_registry.Execute(point, nullptr, nullptr), 0) << "point " << point;

    // Functions of other stages do not run.
    calls.results[0] = 1;
    // With results[0] at 1, a stray run of step<0> would show twice: in the return value and as an
    // "a" in the order.
    ASSERT_EQ(registry.Add(step<0>, PROCESSOR_REQMOD), 1);
    EXPECT_EQ(registry.Execute(PROCESSOR_AUTH, nullptr, nullptr), 0);
    EXPECT_EQ(calls.order, "");
}

TEST_F(Registry, StageRunsItsFunctionsInRegistrationOrderWithItsArguments)
{
    Processors registry;
    ASSERT_EQ(registry.Add(step<0>, PROCESSOR_RESPMOD), 1);
    // Registered between two functions of the other stage, so "acd" shows both that "b" is left
    // out and that the rest keep their relative order.
    ASSERT_EQ(registry.Add(step<1>, PROCESSOR_REQHEADER), 1);
    ASSERT_EQ(registry.Add(step<2>, PROCESSOR_RESPMOD), 1);
    ASSERT_EQ(registry.Add(step<3>, PROCESSOR_RESPMOD), 1);

    // The registry never looks into the connection.
    int connection_stand_in = 0;
    auto* connection = reinterpret_cast<CONNECTION_T*>(&connection_stand_in);
    Filebuf buffer;
    registry.Execute(PROCESSOR_RESPMOD, connection, &buffer);
    EXPECT_EQ(calls.order, "acd");
    // The record holds the arguments of the last call, here those of step<3>.
    EXPECT_EQ(calls.first, connection);
    EXPECT_EQ(calls.second, &buffer);
}

TEST_F(Registry, StopRulesPerStage)
{
    struct Case {
        int stage;
        bool stops;
    };
    const Case cases[] = {
        {PROCESSOR_REQCHECK, true},    {PROCESSOR_REQMOD, true},    {PROCESSOR_RESPCHECK, true},
        {PROCESSOR_RESPMOD, false},    {PROCESSOR_BUFFCHECK, true}, {PROCESSOR_REQHEADER, false},
        {PROCESSOR_RESPHEADER, false}, {PROCESSOR_AUTH, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("stage " + std::to_string(c.stage));
        // A fresh registry per case, because a function already registered for one stage is
        // refused for another.
        Processors registry;
        for (auto* function : {step<0>, step<1>, step<2>})
            ASSERT_EQ(registry.Add(function, c.stage), 1);
        calls.order.clear();
        // The middle function returns 1. A stopping stage ends there with "ab" and returns 1; a
        // stage that runs on reaches step<2>, logs "abc" and returns its 0.
        set_results(0, 1, 0);
        // A stage that runs on returns the last function's 0, not the 1.
        EXPECT_EQ(registry.Execute(c.stage, nullptr, nullptr), c.stops ? 1 : 0);
        EXPECT_EQ(calls.order, c.stops ? "ab" : "abc");
    }
}

TEST_F(Registry, EveryHookPointStopsAtTheFirstOne)
{
    for (int point : {HOOK_POSTCONFIG, HOOK_PRERESPMOD, HOOK_POSTRESPMOD}) {
        SCOPED_TRACE("point " + std::to_string(point));
        Hooks registry;
        for (auto* function : {hook_step<0>, hook_step<1>, hook_step<2>})
            ASSERT_EQ(registry.Add(function, point), 1);
        calls.order.clear();
        set_results(0, 1, 0);
        // Two separate locals give two distinct addresses, so swapped arguments would be noticed.
        int a = 0;
        int b = 0;
        EXPECT_EQ(registry.Execute(point, &a, &b), 1);
        EXPECT_EQ(calls.order, "ab");
        EXPECT_EQ(calls.first, &a);
        EXPECT_EQ(calls.second, &b);
    }
}

TEST_F(Registry, OnlyAOneStopsAndTheLastResultIsReturned)
{
    Processors registry;
    for (auto* function : {step<0>, step<1>, step<2>})
        ASSERT_EQ(registry.Add(function, PROCESSOR_RESPCHECK), 1);
    // This stage does stop on 1, yet neither 2 nor -1 ends the run, and the final 0 replaces both
    // as the returned value.
    set_results(2, -1, 0);
    EXPECT_EQ(registry.Execute(PROCESSOR_RESPCHECK, nullptr, nullptr), 0);
    EXPECT_EQ(calls.order, "abc");

    calls.order.clear();
    // Now the last function returns -1, which comes back unchanged.
    set_results(0, 0, -1);
    EXPECT_EQ(registry.Execute(PROCESSOR_RESPCHECK, nullptr, nullptr), -1);
    EXPECT_EQ(calls.order, "abc");
}

TEST_F(Registry, AFunctionIsRegisteredOnceAcrossAllStages)
{
    Processors registry;
    ASSERT_EQ(registry.Add(step<0>, PROCESSOR_REQMOD), 1);
    EXPECT_EQ(registry.Add(step<0>, PROCESSOR_RESPMOD), 0);
    EXPECT_EQ(registry.Add(step<0>, PROCESSOR_REQMOD), 0);
    // The value 7 can only come from step<0>, so it shows that the refused calls left the first
    // registration in place, in its own stage.
    calls.results[0] = 7;
    EXPECT_EQ(registry.Execute(PROCESSOR_RESPMOD, nullptr, nullptr), 0);
    EXPECT_EQ(registry.Execute(PROCESSOR_REQMOD, nullptr, nullptr), 7);
    EXPECT_EQ(calls.order, "a");

    Hooks hook_registry;
    ASSERT_EQ(hook_registry.Add(hook_step<0>, HOOK_PRERESPMOD), 1);
    EXPECT_EQ(hook_registry.Add(hook_step<0>, HOOK_POSTRESPMOD), 0);
    EXPECT_EQ(hook_registry.Execute(HOOK_POSTRESPMOD, nullptr, nullptr), 0);
    // The order was not cleared since the processor part, so the single "a" is still that one and
    // the hook added nothing.
    EXPECT_EQ(calls.order, "a");
}

TEST_F(Registry, NullFunctionsAndUnknownStagesAreRefused)
{
    Processors registry;
    Hooks hook_registry;
    EXPECT_EQ(registry.Add(nullptr, PROCESSOR_REQCHECK), 0);
    EXPECT_EQ(registry.Add(step<0>, -1), 0);
    EXPECT_EQ(registry.Add(step<0>, PROCESSOR_AUTH + 1), 0);
    EXPECT_EQ(hook_registry.Add(nullptr, HOOK_POSTCONFIG), 0);
    EXPECT_EQ(hook_registry.Add(hook_step<0>, HOOK_POSTRESPMOD + 1), 0);
    // A refused registration leaves the function free to register.
    EXPECT_EQ(registry.Add(step<0>, PROCESSOR_AUTH), 1);
    EXPECT_EQ(hook_registry.Add(hook_step<0>, HOOK_POSTRESPMOD), 1);
}

TEST_F(Registry, RemoveTakesOutOneFunctionWhichMayRegisterAgainAtTheEnd)
{
    Processors registry;
    EXPECT_EQ(registry.Remove(step<0>), 0);
    for (auto* function : {step<0>, step<1>, step<2>})
        ASSERT_EQ(registry.Add(function, PROCESSOR_BUFFCHECK), 1);
    EXPECT_EQ(registry.Remove(step<1>), 1);
    EXPECT_EQ(registry.Remove(step<1>), 0);
    registry.Execute(PROCESSOR_BUFFCHECK, nullptr, nullptr);
    EXPECT_EQ(calls.order, "ac");

    calls.order.clear();
    // A function added again goes to the end rather than to its old place, hence "acb" and not
    // "abc".
    EXPECT_EQ(registry.Add(step<1>, PROCESSOR_BUFFCHECK), 1);
    registry.Execute(PROCESSOR_BUFFCHECK, nullptr, nullptr);
    EXPECT_EQ(calls.order, "acb");

    Hooks hook_registry;
    EXPECT_EQ(hook_registry.Remove(hook_step<0>), 0);
    ASSERT_EQ(hook_registry.Add(hook_step<0>, HOOK_POSTCONFIG), 1);
    EXPECT_EQ(hook_registry.Remove(hook_step<0>), 1);
    calls.order.clear();
    EXPECT_EQ(hook_registry.Execute(HOOK_POSTCONFIG, nullptr, nullptr), 0);
    EXPECT_EQ(calls.order, "");
}

TEST_F(Registry, GlobalRegistriesServeTheProcess)
{
    // Both step<0> and hook_step<0> read this slot, so one setting serves the two registries.
    calls.results[0] = 1;
    ASSERT_EQ(processors.Add(step<0>, PROCESSOR_AUTH), 1);
    ASSERT_EQ(hooks.Add(hook_step<0>, HOOK_POSTCONFIG), 1);
    EXPECT_EQ(processors.Execute(PROCESSOR_AUTH, nullptr, nullptr), 1);
    EXPECT_EQ(hooks.Execute(HOOK_POSTCONFIG, nullptr, nullptr), 1);
    EXPECT_EQ(calls.order, "aa");
    // The global registries outlive the test, so a function left here would run in later tests of
    // the same process.
    EXPECT_EQ(processors.Remove(step<0>), 1);
    EXPECT_EQ(hooks.Remove(hook_step<0>), 1);
}

// Registers and unregisters from inside a running stage, as a late
// registration reached from a filter would.
Processors* running_registry = nullptr;
// Starts at -1, which neither Add nor Remove returns in these tests, so a callback that never ran
// is told apart from a refusal.
int add_result = -1;
int remove_result = -1;

// Called from within Execute, and needs running_registry set beforehand. It logs 'R' to stand out
// from the letters of step.
int registers_while_running(CONNECTION_T*, Filebuf*)
{
    calls.order += 'R';
    add_result = running_registry->Add(step<1>, PROCESSOR_REQCHECK);
    remove_result = running_registry->Remove(step<0>);
    return 0;
}

TEST_F(Registry, AddAndRemoveFromARunningFunctionTakeEffectOnTheNextRun)
{
    expect_in_child(
        [] {
            Processors registry;
            running_registry = &registry;
            ASSERT_EQ(registry.Add(step<0>, PROCESSOR_REQCHECK), 1);
            ASSERT_EQ(registry.Add(registers_while_running, PROCESSOR_REQCHECK), 1);
            ASSERT_EQ(registry.Add(step<2>, PROCESSOR_REQCHECK), 1);

            registry.Execute(PROCESSOR_REQCHECK, nullptr, nullptr);
            EXPECT_EQ(add_result, 1);
            EXPECT_EQ(remove_result, 1);
            // The run in progress keeps the list it started with.
            EXPECT_EQ(calls.order, "aRc");

            calls.order.clear();
            // The list is now R, c, b. The callback tries the same changes again, but step<1> is
            // already registered and step<0> already gone, so both calls return 0.
            registry.Execute(PROCESSOR_REQCHECK, nullptr, nullptr);
            EXPECT_EQ(add_result, 0);
            EXPECT_EQ(remove_result, 0);
            EXPECT_EQ(calls.order, "Rcb");
        },
        10);
}

// Atomic counters replace the calls record here, since several threads appending to one string
// would be a data race. Relaxed order is enough because the totals are read after the threads are
// joined.
std::atomic<long> steady_runs{0};
std::atomic<long> late_runs{0};
// Differs from 0 and from 1, so a worker can tell from the result alone which list its run used.
constexpr int LATE_RESULT = 5;

int steady_step(CONNECTION_T*, Filebuf*)
{
    steady_runs.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int late_step(CONNECTION_T*, Filebuf*)
{
    late_runs.fetch_add(1, std::memory_order_relaxed);
    return LATE_RESULT;
}

// Belongs to another stage. Should it ever run last in the workers' stage, its 1 would be counted
// as a bad result.
int other_stage_step(CONNECTION_T*, Filebuf*)
{
    return 1;
}

TEST_F(Registry, WorkersRunAStageWhileAnotherThreadRegisters)
{
    expect_in_child(
        [] {
            constexpr int WORKERS = 4;
            constexpr int CYCLES = 3000;
            constexpr long MIN_RUNS = 2000;
            Processors registry;
            ASSERT_EQ(registry.Add(steady_step, PROCESSOR_RESPMOD), 1);

            std::atomic<bool> writer_done{false};
            std::atomic<long> executes{0};
            std::atomic<long> late_results{0};
            std::atomic<long> bad_results{0};
            std::vector<std::thread> workers;
            for (int w = 0; w < WORKERS; w++) {
                workers.emplace_back([&] {
                    // Each worker makes at least 2000 runs and then goes on until the writer is
                    // done, so the workers do not finish while registrations are still under way.
                    for (long n = 0; n < MIN_RUNS || !writer_done.load(); n++) {
                        int result = registry.Execute(PROCESSOR_RESPMOD, nullptr, nullptr);
                        executes.fetch_add(1);
                        if (result == LATE_RESULT)
                            late_results.fetch_add(1);
                        else if (result != 0)
                            bad_results.fetch_add(1);
                    }
                });
            }
            std::thread writer([&] {
                for (int n = 0; n < CYCLES; n++) {
                    // Each cycle removes what it added, so the next Add must succeed again; a 0
                    // from any of the four calls means a change got lost.
                    EXPECT_EQ(registry.Add(late_step, PROCESSOR_RESPMOD), 1);
                    EXPECT_EQ(registry.Add(other_stage_step, PROCESSOR_REQCHECK), 1);
                    EXPECT_EQ(registry.Remove(late_step), 1);
                    EXPECT_EQ(registry.Remove(other_stage_step), 1);
                }
                // The workers loop until this is set. The expectations above do not return on
                // failure, whereas an ASSERT would leave the lambda early and keep the workers
                // running.
                writer_done.store(true);
            });
            writer.join();
            for (std::thread& worker : workers)
                worker.join();

            // Every run saw a whole list: the steady function once, the late
            // one exactly when its result came back.
            EXPECT_EQ(steady_runs.load(), executes.load());
            // The late function registers after the steady one and so runs last, making its 5 the
            // result of the whole run. Each of its runs must therefore match one returned 5.
            EXPECT_EQ(late_runs.load(), late_results.load());
            EXPECT_EQ(bad_results.load(), 0);
        },
        60);
}

} // namespace
