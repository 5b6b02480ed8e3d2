// Process-wide counters for capacity monitoring, and the thread that writes
// them as one CSV line every few seconds.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "stats.h"

extern char plogfile[512];
extern int plogfd;
extern int performance_log_write_invl;
extern const char performance_legend[];

// One 64-bit value the hot paths add to. Each counter stands alone: an atomic
// gives what a lock per counter would, without the lock.
class PerformanceCounter
{
public:
    PerformanceCounter() = default;
    PerformanceCounter(const PerformanceCounter&) = delete;
    PerformanceCounter& operator=(const PerformanceCounter&) = delete;

    void add(uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    void assign(uint64_t n) { value_.store(n, std::memory_order_relaxed); }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

#define PERFORMANCE_COUNTER(name, change)                                                          \
    void set_##name(uint64_t n)                                                                    \
    {                                                                                              \
        name##_.change(n);                                                                         \
    }                                                                                              \
    uint64_t get_##name()                                                                          \
    {                                                                                              \
        return name##_.get();                                                                      \
    }

class PerformanceLog
{
public:
    PerformanceLog();

    PERFORMANCE_COUNTER(connections_handled, add)
    PERFORMANCE_COUNTER(connections_closed, add)
    PERFORMANCE_COUNTER(requests_completed, add)
    PERFORMANCE_COUNTER(clients_in_pool, assign)
    PERFORMANCE_COUNTER(clients_active, add)
    PERFORMANCE_COUNTER(threading_error, add)
    PERFORMANCE_COUNTER(new_connection, add)
    PERFORMANCE_COUNTER(connection_fail, add)
    PERFORMANCE_COUNTER(connection_pool_hit, add)
    PERFORMANCE_COUNTER(connection_pool_size, assign)
    PERFORMANCE_COUNTER(bytes_in, add)
    PERFORMANCE_COUNTER(bytes_out, add)
    PERFORMANCE_COUNTER(cache_mmaps_created, add)
    PERFORMANCE_COUNTER(cache_mmaps_deleted, add)
    PERFORMANCE_COUNTER(dns_hit, add)
    PERFORMANCE_COUNTER(dns_miss, add)
    PERFORMANCE_COUNTER(dns_fail, add)
    PERFORMANCE_COUNTER(varcounter1, add)
    // Connections the client pool handed to a worker for their next request;
    // in no column: the writer's debug line gives its share of the requests.
    PERFORMANCE_COUNTER(pool_handoffs, add)

    // The CSV line of this moment.
    std::string Build();
    // Appends the line to plogfile; only the writer thread calls it.
    void Write();
    // The process's memory figures in KBytes; 0 when they cannot be read.
    int read_memory_usage(statm_t* statm);

    struct timeval start;

private:
    PerformanceCounter connections_handled_, connections_closed_, requests_completed_,
        clients_in_pool_, clients_active_, threading_error_, new_connection_, connection_fail_,
        connection_pool_hit_, connection_pool_size_, bytes_in_, bytes_out_, cache_mmaps_created_,
        cache_mmaps_deleted_, dns_hit_, dns_miss_, dns_fail_, varcounter1_, pool_handoffs_;
};

#undef PERFORMANCE_COUNTER

// Created by start-up before the sections; never freed.
extern PerformanceLog* performance_log;

// The share of requests that came through the client pool, as a debug line,
// when requests were completed since the last one.
void pool_share_log(PerformanceLog* log, uint64_t* last_requests);

// The writer thread's body: never returns.
void performance_check();

// pages x page size in KBytes, in 64 bits.
uint64_t memory_kbytes(uint64_t pages, uint64_t page_size);
