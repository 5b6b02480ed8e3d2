// Housekeeping timers with one-second resolution, kept in due order and run
// by one service thread.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>

constexpr int TIMER_REPEAT = 0x1;

struct TIMERS_LIST {
    TIMERS_LIST* prev;
    TIMERS_LIST* next;
    int id;
    int interval; // seconds
    time_t due;
    int flags;
    void (*fn)(void* arg);
    void* arg;
};

struct TIMERS {
    std::mutex mutex; // guards the list and the id counter
    int next_id = 0;
    TIMERS_LIST* head = nullptr;
};

// The list the timer thread runs; start-up sets it before starting the thread.
extern std::atomic<TIMERS*> timer_thread_list;

TIMERS* timers_init();
// Returns the new timer's id; the timer is first due interval seconds from now.
int timers_add(TIMERS* list, int interval, int flags, void (*fn)(void* arg), void* arg);
// 1 when a timer with that id was removed, else 0.
int timers_remove(TIMERS* list, int id);
// Runs every due timer on the calling thread with the list's mutex held, so a
// job must not add or remove timers.
void timers_check(TIMERS* list);
[[noreturn]] void timer_thread();
