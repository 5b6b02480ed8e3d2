#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"

int loglevel = LOGLEVEL_DEFAULT;
char logfile[256] = "";
int logfd = -1;
int logflg = 0;
pthread_mutex_t logfile_lock = PTHREAD_MUTEX_INITIALIZER;
int daemonize = 1;
std::atomic<LOGBUFFER*> putlog_ring{nullptr};

namespace
{

// Set while this thread is inside putlog: a line logged from within (a fatal
// assertion under the ring's lock, say) goes straight out without locks.
thread_local bool inside_putlog = false;

struct CATEGORY_PREFIX {
    int category;
    const char* prefix;
};

constexpr CATEGORY_PREFIX prefixes[] = {
    {LOGLEVEL_ADVICE, "advice: "},
    {LOGLEVEL_REQUEST, "request: "},
    {LOGLEVEL_NETWORK, "network: "},
    {LOGLEVEL_URLFILTER, "url filter: "},
    {LOGLEVEL_HEADER, "header: "},
    {LOGLEVEL_MIMEFILTER, "mime filter: "},
    {LOGLEVEL_COOKIEFILTER, "cookie filter: "},
    {LOGLEVEL_REDIRECT, "redirect: "},
    {LOGLEVEL_TEMPLATE, "template: "},
    {LOGLEVEL_KEYWORDFILTER, "keyword filter: "},
    {LOGLEVEL_REWRITING, "rewriting: "},
    {LOGLEVEL_LIMITS, "limits: "},
    {LOGLEVEL_CACHE, "cache: "},
    {LOGLEVEL_PREFETCH, "prefetch: "},
    {LOGLEVEL_ICP, "ICP: "},
    {LOGLEVEL_FORWARDING, "forwarding: "},
    {LOGLEVEL_SYNC, "sync: "},
    {LOGLEVEL_ANTIVIRUS, "antivirus: "},
    {LOGLEVEL_EXTERNAL, "external: "},
    {LOGLEVEL_ICAP, "ICAP: "},
    {LOGLEVEL_DNSBL, "dnsbl: "},
    {LOGLEVEL_URLBLACKLIST, "URL blacklist: "},
    {LOGLEVEL_URLCOMMAND, "URL command: "},
    {LOGLEVEL_MODULE, "module: "},
    {LOGLEVEL_SECURITY, "security: "},
    {LOGLEVEL_WARNING, "warning: "},
    {LOGLEVEL_ERROR, "error: "},
    {LOGLEVEL_PROFILES, "profiles: "},
    {LOGLEVEL_DEBUG, "debug: "},
    {LOGLEVEL_VERIFY, "verify: "},
};

const char* category_prefix(int category)
{
    for (const auto& entry : prefixes)
        if (entry.category == category) return entry.prefix;
    return "";
}

bool category_enabled(int category)
{
    return category == 0 || (category & loglevel) != 0;
}

// Formats the whole line (time, client id, prefix, message) into out, at most
// LOGLINE_MAX - 1 bytes; returns its length.
__attribute__((format(printf, 5, 0))) size_t
format_line(char* out, time_t when, unsigned client, int category, const char* format, va_list args)
{
    struct tm local;
    local_time(when, &local);
    size_t length = strftime(out, LOGLINE_MAX, "%Y %m %d %H:%M:%S", &local);
    int n =
        snprintf(out + length, LOGLINE_MAX - length, " [%u] %s", client, category_prefix(category));
    if (n > 0) length += static_cast<size_t>(n);
    if (length >= LOGLINE_MAX) length = LOGLINE_MAX - 1;
    n = vsnprintf(out + length, LOGLINE_MAX - length, format, args);
    if (n > 0) length += static_cast<size_t>(n);
    if (length >= LOGLINE_MAX) length = LOGLINE_MAX - 1;
    out[length] = '\0';
    return length;
}

void write_logfile(const char* line, size_t length, time_t when)
{
    MutexGuard lock(&logfile_lock);
    log_append_locked(logfile, &logfd, &logflg, when, nullptr, line, length);
}

int log_open(const char* path)
{
    return open64(path, O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0640);
}

void log_rotate(const char* path, int* fd, time_t when)
{
    fsync(*fd);
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return;
    struct tm local;
    local_time(when, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    char rotated[255];
    int directory_length = static_cast<int>(slash - path);
    snprintf(rotated, sizeof(rotated), "%.*s/%s-%s", directory_length, path, stamp, slash + 1);
    close(*fd);
    *fd = -1;
    rename(path, rotated);
}

// A line logged from inside putlog on the same thread: no locks, no ring.
void write_reentered(const char* line, size_t length)
{
    int fd = logfd;
    if (fd == -1) fd = log_open(logfile);
    log_write_all(fd != -1 ? fd : STDERR_FILENO, line, length);
}

} // namespace

bool log_write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

std::string errno_text(int err)
{
    char buffer[128];
    return strerror_r(err, buffer, sizeof buffer);
}

void log_append_locked(const char* path, int* fd, int* flag, time_t when, const char* legend,
                       const char* data, size_t length)
{
    if (*flag == -1 && *fd != -1) {
        *flag = 0;
        log_rotate(path, fd, when);
    }
    if (*fd == -1) {
        *fd = log_open(path);
        if (*fd == -1) return;
        if (legend != nullptr && lseek(*fd, 0, SEEK_END) == 0)
            log_write_all(*fd, legend, strlen(legend));
    }
    log_write_all(*fd, data, length);
}

void putlog(int category, const char* format, ...)
{
    if (category == LOGLEVEL_DEBUG && (loglevel & LOGLEVEL_DEBUG) == 0) return;

    bool reentered = inside_putlog;
    inside_putlog = true;

    // A failing client-id lookup must not be asked again by its own report.
    unsigned client = 0;
    if (!reentered && subsystem_hooks.client_id) client = subsystem_hooks.client_id();

    char line[LOGLINE_MAX + 1];
    time_t when = clock_now();
    va_list args;
    va_start(args, format);
    size_t length = format_line(line, when, client, category, format, args);
    va_end(args);

    LOGBUFFER* ring = putlog_ring.load(std::memory_order_acquire);
    if (category != LOGLEVEL_DEBUG && ring != nullptr && !reentered) logbuffer_add(ring, line);

    if (length == 0 || line[length - 1] != '\n') {
        line[length++] = '\n';
        line[length] = '\0';
    }

    bool enabled = category_enabled(category);
    if (enabled && daemonize == 0) {
        fwrite(line, 1, length, stdout);
        fflush(stdout);
    }
    if (enabled && logfile[0] != '\0') {
        if (reentered)
            write_reentered(line, length);
        else
            write_logfile(line, length, when);
    }
    inside_putlog = reentered;
}

void putlog_system(int category, const char* lead, const char* call, int err, const char* function,
                   const char* format, ...)
{
    char message[LOGLINE_MAX + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // No allocation here: this also reports a failed allocation.
    char text[128];
    putlog(category, "%s[system: %s:%d:%s], in %s, %s", lead, call, err,
           strerror_r(err, text, sizeof(text)), function, message);
}

void putlog_ip(int category, const char* lead, const char* ip, const char* format, ...)
{
    char message[LOGLINE_MAX + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    putlog(category, "%s[IP:%s] %s", lead, ip, message);
}

void logrotate()
{
    putlog(LOGLEVEL_ADVICE, "Recieved Signal for Log Rotation");
    {
        MutexGuard lock(&logfile_lock);
        logflg = -1;
    }
    logentry_request_rotation();
}

LOGBUFFER* logbuffer_new(int capacity)
{
    auto* ring = static_cast<LOGBUFFER*>(xmalloc(sizeof(LOGBUFFER)));
    ASSERT_ALLOC(ring, sizeof(LOGBUFFER));
    pthread_rwlock_init(&ring->lock, nullptr);
    ring->capacity = capacity < 0 ? 0 : capacity;
    return ring;
}

namespace
{

// Drops the oldest entry; the caller holds the write lock.
void drop_oldest(LOGBUFFER* ring)
{
    LOGBUFFER_ENTRY* oldest = ring->oldest;
    ASSERT(oldest->line != nullptr);
    ring->oldest = oldest->newer;
    if (ring->oldest != nullptr)
        ring->oldest->older = nullptr;
    else
        ring->newest = nullptr;
    free(oldest->line);
    free(oldest);
    ring->count--;
}

} // namespace

void logbuffer_add(LOGBUFFER* ring, const char* line)
{
    WriteGuard lock(&ring->lock);
    if (ring->capacity > 0) {
        auto* entry = static_cast<LOGBUFFER_ENTRY*>(xmalloc(sizeof(LOGBUFFER_ENTRY)));
        ASSERT_ALLOC(entry, sizeof(LOGBUFFER_ENTRY));
        entry->line = xstrdup(line);
        entry->older = ring->newest;
        if (ring->newest != nullptr)
            ring->newest->newer = entry;
        else
            ring->oldest = entry;
        ring->newest = entry;
        ring->count++;
        if (ring->count > ring->capacity) drop_oldest(ring);
    }
}

void logbuffer_resize(LOGBUFFER* ring, int n)
{
    if (n < 0) return;
    WriteGuard lock(&ring->lock);
    while (ring->count > n)
        drop_oldest(ring);
    ring->capacity = n;
}

void logbuffer_clear(LOGBUFFER* ring)
{
    WriteGuard lock(&ring->lock);
    while (ring->count > 0)
        drop_oldest(ring);
}
