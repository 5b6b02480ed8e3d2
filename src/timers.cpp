/*
 * Runs callbacks at set times from a linked list sorted by due time, so a check looks only at the
 * head until it meets a timer not yet due. Adding, removing and checking share the list's mutex,
 * which also covers the callbacks, so a slow job holds up the other callers. The service loop
 * takes its list from the global pointer once, which must be set before the loop starts.
 */
#include "timers.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "log.h"
#include "mem.h"
#include "seams.h"

std::atomic<TIMERS*> timer_thread_list{nullptr};

namespace
{

// Keeps the list in due order; a timer goes after every timer due no later
// than itself, so equal due times run in the order they were inserted.
void timer_insert(TIMERS* list, TIMERS_LIST* timer)
{
    TIMERS_LIST* before = list->head;
    if (before == nullptr || timer->due < before->due) {
        timer->prev = nullptr;
        timer->next = before;
        if (before != nullptr) before->prev = timer;
        list->head = timer;
        return;
    }
    // With due times 10, 20, 20, 30, a new 20 stops at the second 20 and goes in before 30.
    while (before->next != nullptr && before->next->due <= timer->due)
        before = before->next;
    timer->prev = before;
    timer->next = before->next;
    if (before->next != nullptr) before->next->prev = timer;
    before->next = timer;
}

void timer_unlink(TIMERS* list, TIMERS_LIST* timer)
{
    if (timer->prev != nullptr)
        timer->prev->next = timer->next;
    else
        list->head = timer->next;
    if (timer->next != nullptr) timer->next->prev = timer->prev;
}

} // namespace

TIMERS* timers_init()
{
    void* block = xmalloc(sizeof(TIMERS));
    ASSERT_ALLOC(block, sizeof(TIMERS));
    // Placement new constructs the mutex and sets the counter and head, which raw memory from
    // xmalloc would lack.
    return new (block) TIMERS;
}

int timers_add(TIMERS* list, int interval, int flags, void (*fn)(void* arg), void* arg)
{
    auto* timer = static_cast<TIMERS_LIST*>(xmalloc(sizeof(TIMERS_LIST)));
    ASSERT_ALLOC(timer, sizeof(TIMERS_LIST));
    timer->interval = interval;
    timer->flags = flags;
    timer->fn = fn;
    timer->arg = arg;

    int id;
    {
        std::lock_guard<std::mutex> guard(list->mutex);
        id = list->next_id++;
        timer->id = id;
        timer->due = clock_now() + interval;
        timer_insert(list, timer);
    }
    putlog(LOGLEVEL_DEBUG, "added timer %d", id);
    return id;
}

int timers_remove(TIMERS* list, int id)
{
    std::lock_guard<std::mutex> guard(list->mutex);
    for (TIMERS_LIST* timer = list->head; timer != nullptr; timer = timer->next) {
        if (timer->id != id) continue;
        timer_unlink(list, timer);
        free(timer);
        return 1;
    }
    return 0;
}

void timers_check(TIMERS* list)
{
    // The time is read once, so timers that fall due while a job runs wait for the next check.
    time_t now = clock_now();
    std::lock_guard<std::mutex> guard(list->mutex);
    while (list->head != nullptr && list->head->due <= now) {
        TIMERS_LIST* timer = list->head;
        timer->fn(timer->arg);
        timer_unlink(list, timer);
        // A one-shot timer is gone after its run, so removing its id later returns 0.
        if ((timer->flags & TIMER_REPEAT) == 0) {
            free(timer);
            continue;
        }
        // A timer that fell behind (a stopped process) runs once, not once
        // per missed interval; its new due time after now ends this walk.
        timer->due += timer->interval;
        // At 112, a timer due at 100 with interval 5 moves to 105, still past, and so to 113.
        if (timer->due <= now) timer->due = now + 1;
        timer_insert(list, timer);
    }
}

void timer_thread()
{
    TIMERS* list = timer_thread_list.load(std::memory_order_acquire);
    ASSERT(list != nullptr);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        timers_check(list);
    }
}
