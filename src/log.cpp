#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "seams.h"

int loglevel = LOGLEVEL_DEFAULT;
char logfile[256] = "";
int logfd = -1;
int logflg = 0;
// Held only to join a line or hand the pending text over: spinning beats
// sleeping.
pthread_mutex_t logfile_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
int daemonize = 1;
std::atomic<LOGBUFFER*> putlog_ring{nullptr};
std::atomic<int> putlog_startup_fd{-1};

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

// A line being formatted: at most LOGLINE_MAX - 1 bytes, as snprintf into a
// buffer of LOGLINE_MAX would keep.
struct LINE_TEXT {
    char* data;
    size_t length;
};

void line_append(LINE_TEXT& line, const char* text, size_t length)
{
    size_t room = LOGLINE_MAX - 1 - line.length;
    if (length > room) length = room;
    memcpy(line.data + line.length, text, length);
    line.length += length;
}

void line_append(LINE_TEXT& line, const char* text)
{
    line_append(line, text, strlen(text));
}

template <typename NUMBER> void line_number(LINE_TEXT& line, NUMBER value)
{
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, value);
    line_append(line, digits, static_cast<size_t>(written.ptr - digits));
}

// Whether the format holds only text and %s, %d, %u and %%: the lines of
// every request use no others, and those are written here for a fraction
// of what vsnprintf costs.
bool format_plain(const char* format)
{
    for (const char* at = strchr(format, '%'); at != nullptr; at = strchr(at + 2, '%'))
        if (at[1] != 's' && at[1] != 'd' && at[1] != 'u' && at[1] != '%') return false;
    return true;
}

// The message of a plain format, written as vsnprintf writes it.
void message_plain(LINE_TEXT& line, const char* format, va_list args)
{
    for (;;) {
        const char* conversion = strchrnul(format, '%');
        line_append(line, format, static_cast<size_t>(conversion - format));
        if (*conversion == '\0') return;
        switch (conversion[1]) {
        case 's': {
            const char* text = va_arg(args, const char*);
            line_append(line, text != nullptr ? text : "(null)");
            break;
        }
        case 'd':
            line_number(line, va_arg(args, int));
            break;
        case 'u':
            line_number(line, va_arg(args, unsigned));
            break;
        default:
            line_append(line, "%", 1);
        }
        format = conversion + 2;
    }
}

// Formats the whole line (time, client id, prefix, message) into out, at most
// LOGLINE_MAX - 1 bytes; returns its length.
__attribute__((format(printf, 5, 0))) size_t
format_line(char* out, time_t when, unsigned client, int category, const char* format, va_list args)
{
    thread_local SECOND_TEXT stamp;
    second_text(&stamp, when, "%Y %m %d %H:%M:%S");
    LINE_TEXT line{out, 0};
    line_append(line, stamp.text, stamp.length);
    line_append(line, " [", 2);
    line_number(line, client);
    line_append(line, "] ", 2);
    line_append(line, category_prefix(category));
    if (format_plain(format)) {
        message_plain(line, format, args);
    } else {
        int n = vsnprintf(out + line.length, LOGLINE_MAX - line.length, format, args);
        if (n > 0) line.length += static_cast<size_t>(n);
        if (line.length >= LOGLINE_MAX) line.length = LOGLINE_MAX - 1;
    }
    out[line.length] = '\0';
    return line.length;
}

// The process's log files, for the log writer and the flush at the exit;
// filled while the static objects are built, before any thread runs.
LogFile* log_files[4];
size_t log_file_count = 0;

bool timespec_before(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The file whose text this thread is writing, with the file's lock given up.
thread_local const LogFile* writing_here = nullptr;

// More pending text than this makes appenders wait for the writer.
constexpr size_t LOG_PENDING_MAX = 1 << 20;

// The log writer thread, once it runs, is woken through these when a file
// is handed over to it. Between its writes it pauses this long, so that
// under load one write takes the lines of many requests and the thread
// wakes 100 times a second at most: a wake costs the CPU time of dozens of
// writes of a line. A pause that brings nothing, or the end of the load,
// gives the file back.
constexpr std::chrono::milliseconds LOG_WRITER_PAUSE{10};
// A file that got this many lines in the last window of this many
// milliseconds (5,000 lines a second) is under load: its lines go to the
// log writer, and the appenders make no system call. Below it, lines are
// few enough to be written as they come.
constexpr unsigned LOG_BUSY_LINES = 50;
// A file the log writer keeps goes back once a window brings fewer lines
// than this: a file near the mark does not go back and forth.
constexpr unsigned LOG_KEPT_LINES = LOG_BUSY_LINES / 2;
constexpr long long LOG_BUSY_WINDOW_MS = 10;
// At the exit, writers still at work are waited for this long in all.
constexpr time_t LOG_EXIT_WAIT_SECONDS = 1;
std::atomic<bool> log_writer_running{false};
pthread_mutex_t log_writer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t log_writer_wake = PTHREAD_COND_INITIALIZER;
bool log_writer_called = false;

void log_writer_call()
{
    MutexGuard lock(&log_writer_lock);
    if (log_writer_called) return;
    log_writer_called = true;
    pthread_cond_signal(&log_writer_wake);
}

int stdout_fd = STDOUT_FILENO;
pthread_mutex_t stdout_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
LogFile standard_output(nullptr, &stdout_fd, nullptr, &stdout_lock, nullptr);
LogFile native_log(logfile, &logfd, &logflg, &logfile_lock, nullptr);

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

// The line from its message on: the parent that shows it has no use for the
// time and the client id.
void startup_mirror(const char* line, size_t length)
{
    int fd = putlog_startup_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    const char* message = strstr(line, "] ");
    message = message != nullptr ? message + 2 : line;
    log_write_all(fd, message, length - static_cast<size_t>(message - line));
}

} // namespace

__attribute__((format(strftime, 3, 0))) const char* second_text(SECOND_TEXT* cache, time_t when,
                                                                const char* format)
{
    if (when != cache->second) {
        struct tm local;
        local_time(when, &local);
        // The format is a caller's literal, checked at its call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        cache->length = strftime(cache->text, sizeof cache->text, format, &local);
#pragma GCC diagnostic pop
        cache->second = when;
    }
    return cache->text;
}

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

LogFile::LogFile(const char* path, int* fd, int* flag, pthread_mutex_t* lock, const char* legend)
    : path_(path), fd_(fd), flag_(flag), lock_(lock), legend_(legend)
{
    pthread_cond_init(&written_cond_, nullptr);
    ASSERT(log_file_count < std::size(log_files));
    log_files[log_file_count++] = this;
}

int LogFile::ready(time_t when)
{
    if (path_ == nullptr) return *fd_;
    if (*flag_ == -1 && *fd_ != -1) {
        *flag_ = 0;
        log_rotate(path_, fd_, when);
    }
    if (*fd_ == -1) {
        *fd_ = log_open(path_);
        if (*fd_ == -1) return -1;
        if (legend_ != nullptr && lseek(*fd_, 0, SEEK_END) == 0)
            log_write_all(*fd_, legend_, strlen(legend_));
    }
    return *fd_;
}

void LogFile::Append(const char* data, size_t length, time_t when)
{
    bool call = false;
    // The clock is read before the lock, which is held as short as can be.
    long long window = monotonic_ms() / LOG_BUSY_WINDOW_MS;
    {
        MutexGuard lock(lock_);
        // A writer stuck on a slow disk holds back the others rather than
        // letting the pending text grow without end.
        while ((writing_ || held_) && pending_.size() >= LOG_PENDING_MAX)
            pthread_cond_wait(&written_cond_, lock_);
        pending_.append(data, length);
        bool loaded = line_count(window);
        // The thread at work takes the line with its next write.
        if (writing_ || held_) return;
        bool writer = log_writer_running.load(std::memory_order_relaxed);
        if (writer && loaded) {
            held_ = call = true;
        } else {
            writing_ = true;
            write_round(when);
            // What came in meanwhile goes to the log writer: this request
            // has its own work, and a slow file must not keep it writing
            // the lines of all the others. Without the thread (tests,
            // start-up), the rest is written here.
            if (writer)
                held_ = call = !pending_.empty();
            else
                while (!pending_.empty())
                    write_round(when);
            writing_ = false;
        }
    }
    if (call) log_writer_call();
}

void LogFile::RequestRotation()
{
    MutexGuard lock(lock_);
    *flag_ = -1;
}

unsigned LogFile::lines_before(long long window) const
{
    if (window == window_) return window_lines_before_;
    return window == window_ + 1 ? window_lines_ : 0;
}

bool LogFile::line_count(long long window)
{
    // A line that read the clock before one that took the lock first counts
    // in that one's window.
    if (window > window_) {
        window_lines_before_ = lines_before(window);
        window_ = window;
        window_lines_ = 0;
    }
    window_lines_++;
    return window_lines_before_ >= LOG_BUSY_LINES;
}

bool LogFile::still_loaded() const
{
    return lines_before(monotonic_ms() / LOG_BUSY_WINDOW_MS) >= LOG_KEPT_LINES;
}

void LogFile::write_round(time_t when)
{
    writing_text_.swap(pending_);
    int fd = ready(when);
    {
        MutexRelease unlocked(lock_);
        writing_here = this;
        if (fd != -1) log_write_all(fd, writing_text_.data(), writing_text_.size());
        writing_here = nullptr;
    }
    writing_text_.clear();
    if (writing_text_.capacity() > LOG_PENDING_MAX) writing_text_.shrink_to_fit();
    pthread_cond_broadcast(&written_cond_);
}

bool LogFile::writer_round(time_t when)
{
    MutexGuard lock(lock_);
    if (!held_) return false;
    // The exit's flush at work: it takes what is pending.
    if (writing_) return true;
    bool found = !pending_.empty();
    bool loaded = still_loaded();
    writing_ = true;
    // Below the load mark again, the file goes back to its appenders, with
    // nothing left pending: their lines are written before they go on.
    do {
        if (!pending_.empty()) write_round(when);
    } while (!loaded && !pending_.empty());
    writing_ = false;
    if (found && loaded) return true;
    held_ = false;
    pthread_cond_broadcast(&written_cond_);
    return false;
}

void LogFile::Flush(time_t when, const struct timespec& deadline)
{
    // The lock may be held by a thread that crashed, this one even: it is
    // waited for until the deadline only.
    if (pthread_mutex_timedlock(lock_, &deadline) != 0) return;
    while ((writing_ || held_) && writing_here != this &&
           pthread_cond_timedwait(&written_cond_, lock_, &deadline) == 0) {
    }
    if (writing_) {
        // A writer that did not end in time, stuck or the thread that
        // crashed: what is pending goes out beside it, under the lock, so
        // that the descriptor stays what it is.
        if (*fd_ != -1) log_write_all(*fd_, pending_.data(), pending_.size());
        pending_.clear();
    } else {
        // Lines that keep coming from other threads are written until the
        // deadline.
        writing_ = true;
        struct timespec now;
        while (!pending_.empty()) {
            write_round(when);
            clock_gettime(CLOCK_REALTIME, &now);
            if (!timespec_before(now, deadline)) break;
        }
        writing_ = false;
    }
    pthread_mutex_unlock(lock_);
}

void log_flush_all()
{
    time_t when = clock_now();
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += LOG_EXIT_WAIT_SECONDS;
    for (size_t i = 0; i < log_file_count; i++)
        log_files[i]->Flush(when, deadline);
}

void log_writer_thread()
{
    log_writer_running.store(true);
    for (;;) {
        {
            MutexGuard lock(&log_writer_lock);
            while (!log_writer_called)
                pthread_cond_wait(&log_writer_wake, &log_writer_lock);
            log_writer_called = false;
        }
        // The files handed over stay its own, so that appenders only append,
        // until a pause brings nothing more.
        for (;;) {
            time_t when = clock_now();
            bool holding = false;
            for (size_t i = 0; i < log_file_count; i++)
                holding = log_files[i]->writer_round(when) || holding;
            if (!holding) break;
            std::this_thread::sleep_for(LOG_WRITER_PAUSE);
        }
    }
}

void putlog(int category, const char* format, ...)
{
    bool reentered = inside_putlog;
    // Every line but the debug ones goes to the ring, whatever the mask.
    LOGBUFFER* ring = nullptr;
    if (category != LOGLEVEL_DEBUG && !reentered)
        ring = putlog_ring.load(std::memory_order_acquire);
    bool enabled = category_enabled(category);
    bool shown = enabled && daemonize == 0;
    bool filed = enabled && native_log.used();
    bool mirrored =
        category == LOGLEVEL_ERROR && putlog_startup_fd.load(std::memory_order_acquire) >= 0;
    // A line that goes nowhere is not formatted.
    if (ring == nullptr && !shown && !filed && !mirrored) return;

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

    if (ring != nullptr) logbuffer_add(ring, line);

    if (length == 0 || line[length - 1] != '\n') {
        line[length++] = '\n';
        line[length] = '\0';
    }

    if (mirrored) startup_mirror(line, length);

    if (shown) {
        if (reentered)
            log_write_all(STDOUT_FILENO, line, length);
        else
            standard_output.Append(line, length, when);
    }
    if (filed) {
        if (reentered)
            write_reentered(line, length);
        else
            native_log.Append(line, length, when);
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
    native_log.RequestRotation();
    logentry_request_rotation();
}

LOGBUFFER* logbuffer_new(int capacity)
{
    void* block = xmalloc(sizeof(LOGBUFFER));
    ASSERT_ALLOC(block, sizeof(LOGBUFFER));
    auto* ring = new (block) LOGBUFFER{};
    pthread_rwlock_init(&ring->lock, nullptr);
    ring->capacity = capacity < 0 ? 0 : capacity;
    return ring;
}

namespace
{

// Unlinks the oldest entry, which the caller frees; the caller holds the
// write lock.
LOGBUFFER_ENTRY* unlink_oldest(LOGBUFFER* ring)
{
    LOGBUFFER_ENTRY* oldest = ring->oldest;
    ASSERT(oldest->line != nullptr);
    ring->oldest = oldest->newer;
    if (ring->oldest != nullptr)
        ring->oldest->older = nullptr;
    else
        ring->newest = nullptr;
    ring->count--;
    return oldest;
}

// Frees a chain of entries linked by older.
void entries_free(LOGBUFFER_ENTRY* entry)
{
    while (entry != nullptr) {
        LOGBUFFER_ENTRY* older = entry->older;
        free(entry); // the line lives in the same block
        entry = older;
    }
}

void drop_oldest(LOGBUFFER* ring)
{
    LOGBUFFER_ENTRY* oldest = unlink_oldest(ring);
    oldest->older = nullptr;
    entries_free(oldest);
}

// Links every line added so far at the newest end; the lines dropped for
// room are freed once the lock is given up.
void ring_link(LOGBUFFER* ring)
{
    LOGBUFFER_ENTRY* newest = ring->incoming.exchange(nullptr);
    if (newest == nullptr) return;
    int added = 1;
    LOGBUFFER_ENTRY* oldest = newest;
    newest->newer = nullptr;
    for (; oldest->older != nullptr; oldest = oldest->older, added++)
        oldest->older->newer = oldest;
    LOGBUFFER_ENTRY* dropped = nullptr;
    {
        WriteGuard lock(&ring->lock);
        if (ring->capacity > 0) {
            oldest->older = ring->newest;
            if (ring->newest != nullptr)
                ring->newest->newer = oldest;
            else
                ring->oldest = oldest;
            ring->newest = newest;
            ring->count += added;
            while (ring->count > ring->capacity) {
                LOGBUFFER_ENTRY* gone = unlink_oldest(ring);
                gone->older = dropped;
                dropped = gone;
            }
        } else {
            dropped = newest;
        }
    }
    entries_free(dropped);
}

} // namespace

// Every line passes here, from every thread: the copy is made outside any
// lock, and the lock is taken by one thread for all the lines waiting.
void logbuffer_add(LOGBUFFER* ring, const char* line)
{
    // The entry and its line in one block, every byte of it written here.
    // Plain malloc: the zeroing of xmalloc makes it calloc, which skips the
    // allocator's per-thread cache.
    size_t length = strlen(line);
    size_t size = sizeof(LOGBUFFER_ENTRY) + length + 1;
    auto* entry = static_cast<LOGBUFFER_ENTRY*>(malloc(size));
    ASSERT_ALLOC(entry, size);
    entry->line = reinterpret_cast<char*>(entry + 1);
    memcpy(entry->line, line, length + 1);
    entry->newer = nullptr;
    entry->older = ring->incoming.load();
    while (!ring->incoming.compare_exchange_weak(entry->older, entry)) {
    }
    // A line added while another thread links is seen by that thread's last
    // look after it stops linking (both sides sequentially consistent).
    while (!ring->linking.load() && !ring->linking.exchange(true)) {
        ring_link(ring);
        ring->linking.store(false);
        if (ring->incoming.load() == nullptr) break;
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
