/*
 * Samples the process's counters and memory figures at intervals and appends each sample to a CSV
 * file. performance_check drives it: each round Write has Build format the line, opens the file if
 * none is open and appends, then pool_share_log may add a debug line. The descriptor plogfd stays
 * open across rounds and is used without a lock, so a single thread may write. performance_log
 * must be set before the loop starts, as it is used without a check.
 */
#include "perflog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "log.h"
#include "misc.h"
#include "seams.h"
#include "wrappers.h"

char plogfile[512] = "/opt/zelvantor/zelvantor/logs/performance/performance.log";
int plogfd = -1;
int performance_log_write_invl = 2;
// The columns stand in the order of Build's arguments, 31 of each; a column added here needs its
// conversion and argument there.
const char performance_legend[] =
    "Time Stamp (YYYYMMDDhhmmss),Elapsed Time,Client Connections Handled,Client Connections "
    "Closed,Client Transactions Handled,Client Connections in Pool,Spare Client Threads,Client "
    "Threads in Use,Client Threads in Waiting,Threads Starting up,Threads Reserved for "
    "Prefetching,Threading Errors,Outbound Connections created,Outbound Connections "
    "Failed,Outbound Connection Pool Reused,Outbound Connections in Pool,Bytes in "
    "(KBytes),Bytes Out (KBytes),Caching Objects Created in Memory,Caching Objects Removed from "
    "Memory,DNS Queries Reused,New DNS Queries,DNS Query failures,Total System Memory "
    "(KBytes),Free System Memory (KBytes),Zelvantor Virtual Memory (KBytes),Zelvantor Resident "
    "Memory (KBytes),Zelvantor Shared Memory (KBytes),Zelvantor Code Memory (KBytes),Zelvantor "
    "Data Memory (KBytes),Zelvantor Library Memory (KBytes)\n";

PerformanceLog* performance_log = nullptr;

namespace
{

// Wide enough that the line is not cut: a 14-character stamp, 30 numbers of at most 20 digits, 30
// commas and the newline make 645 characters.
constexpr size_t LINE_MAX_LENGTH = 1022;
constexpr mode_t PLOG_MODE = 0640;

// Must stay above total_memory_kbytes, whose initializer uses it: these globals are initialized in
// the order of their definition.
const uint64_t page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
// The machine's memory does not change while the process runs.
const uint64_t total_memory_kbytes =
    memory_kbytes(static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)), page_size);

uint64_t free_memory_kbytes()
{
    return memory_kbytes(static_cast<uint64_t>(sysconf(_SC_AVPHYS_PAGES)), page_size);
}

// Whole seconds from start to now, 0 if the clock went back.
unsigned long long elapsed_seconds(const struct timeval* start, const struct timeval* now)
{
    // A negative difference is caught before the cast, which would turn it into a huge number;
    // 2999 ms count as 2 seconds.
    long long ms = timeval_diff_ms(start, now);
    return ms < 0 ? 0 : static_cast<unsigned long long>(ms / 1000);
}

} // namespace

uint64_t memory_kbytes(uint64_t pages, uint64_t page_size_bytes)
{
    // Multiplying first keeps small pages from being lost: 3 pages of 512 bytes give 1, not 0.
    return pages * page_size_bytes / 1024;
}

PerformanceLog::PerformanceLog()
{
    clock_timeval(&start);
}

int PerformanceLog::read_memory_usage(statm_t* statm)
{
    // On failure all figures are zeroed, so Build can ignore the result and print zeros.
    if (!statm_pages(statm)) {
        *statm = statm_t{};
        return 0;
    }
    for (unsigned long* figure : {&statm->size, &statm->resident, &statm->share, &statm->text,
                                  &statm->lib, &statm->data, &statm->dt})
        *figure = static_cast<unsigned long>(memory_kbytes(*figure, page_size));
    return 1;
}

std::string PerformanceLog::Build()
{
    statm_t memory;
    read_memory_usage(&memory);
    struct timeval now;
    clock_timeval(&now);
    unsigned long threads[5] = {0, 0, 0, 0, 0};
    if (subsystem_hooks.thread_report != nullptr) subsystem_hooks.thread_report(threads);

    struct tm local;
    local_time(now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);

    using ull = unsigned long long;
    char line[LINE_MAX_LENGTH + 1];
    // The counters are read one after another, so a line is no snapshot of a single instant.
    snprintf(line, sizeof(line),
             "%s,%llu,%llu,%llu,%llu,%llu,%lu,%lu,%lu,%lu,%lu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,"
             "%llu,%llu,%llu,%llu,%llu,%llu,%llu,%lu,%lu,%lu,%lu,%lu,%lu\n",
             stamp, elapsed_seconds(&start, &now), ull(get_connections_handled()),
             ull(get_connections_closed()), ull(get_requests_completed()),
             ull(get_clients_in_pool()), threads[0], threads[1], threads[2], threads[3], threads[4],
             ull(get_threading_error()), ull(get_new_connection()), ull(get_connection_fail()),
             ull(get_connection_pool_hit()), ull(get_connection_pool_size()),
             ull(get_bytes_in() / 1024), ull(get_bytes_out() / 1024),
             ull(get_cache_mmaps_created()), ull(get_cache_mmaps_deleted()), ull(get_dns_hit()),
             ull(get_dns_miss()), ull(get_dns_fail()), ull(total_memory_kbytes),
             ull(free_memory_kbytes()), memory.size, memory.resident, memory.share, memory.text,
             memory.data, memory.lib);
    return line;
}

void PerformanceLog::Write()
{
    if (plogfile[0] == '\0') return;
    std::string line = Build();
    if (plogfd < 0) {
        // A failed open loses this line; the next one tries again.
        int fd = s_open64(plogfile, O_CREAT | O_RDWR, PLOG_MODE);
        if (fd < 0) return;
        plogfd = fd;
        // The seek does two jobs: it moves to the end, since the file is not opened with O_APPEND,
        // and its result 0 tells an empty file, which gets the legend first.
        if (lseek64(fd, 0, SEEK_END) == 0)
            log_write_all(fd, performance_legend, strlen(performance_legend));
    }
    log_write_all(plogfd, line.data(), line.size());
}

void pool_share_log(PerformanceLog* log, uint64_t* last_requests)
{
    uint64_t requests = log->get_requests_completed();
    // Also keeps the divisor below from being 0, as the caller's last value starts at 0. Both
    // figures are running totals: 50 hand-offs in 200 requests give 25.0%.
    if (requests == *last_requests) return;
    *last_requests = requests;
    uint64_t handed = log->get_pool_handoffs();
    putlog(LOGLEVEL_DEBUG,
           "performance: %llu of %llu requests came through the client pool (%.1f%%)",
           static_cast<unsigned long long>(handed), static_cast<unsigned long long>(requests),
           100.0 * static_cast<double>(handed) / static_cast<double>(requests));
}

void performance_check()
{
    uint64_t last_requests = 0;
    for (;;) {
        performance_log->Write();
        pool_share_log(performance_log, &last_requests);
        sleep(static_cast<unsigned>(performance_log_write_invl));
    }
}
