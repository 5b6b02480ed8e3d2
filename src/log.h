// The native activity log and the ring of recent log lines.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

enum {
    LOGLEVEL_ADVICE = 0,
    LOGLEVEL_REQUEST = 0x1,
    LOGLEVEL_NETWORK = 0x2,
    LOGLEVEL_URLFILTER = 0x4,
    LOGLEVEL_HEADER = 0x8,
    LOGLEVEL_MIMEFILTER = 0x10,
    LOGLEVEL_COOKIEFILTER = 0x20,
    LOGLEVEL_REDIRECT = 0x40,
    LOGLEVEL_TEMPLATE = 0x80,
    LOGLEVEL_KEYWORDFILTER = 0x100,
    LOGLEVEL_REWRITING = 0x200,
    LOGLEVEL_LIMITS = 0x400,
    LOGLEVEL_CACHE = 0x800,
    LOGLEVEL_PREFETCH = 0x1000,
    LOGLEVEL_ICP = 0x2000,
    LOGLEVEL_FORWARDING = 0x4000,
    LOGLEVEL_SYNC = 0x8000,
    LOGLEVEL_ANTIVIRUS = 0x10000,
    LOGLEVEL_EXTERNAL = 0x20000,
    LOGLEVEL_ICAP = 0x40000,
    LOGLEVEL_DNSBL = 0x80000,
    LOGLEVEL_URLBLACKLIST = 0x100000,
    LOGLEVEL_URLCOMMAND = 0x200000,
    LOGLEVEL_MODULE = 0x400000,
    LOGLEVEL_SECURITY = 0x800000,
    LOGLEVEL_WARNING = 0x1000000,
    LOGLEVEL_ERROR = 0x2000000,
    LOGLEVEL_PROFILES = 0x4000000,
    LOGLEVEL_DEBUG = 0x8000000,
    LOGLEVEL_VERIFY = 0x10000000,
};

constexpr int LOGLEVEL_DEFAULT = 134217727;
constexpr int LOGLINE_MAX = 8192;

struct LOGBUFFER_ENTRY {
    LOGBUFFER_ENTRY* older;
    LOGBUFFER_ENTRY* newer;
    char* line;
};

struct LOGBUFFER {
    pthread_rwlock_t lock;
    int count;
    int capacity;
    LOGBUFFER_ENTRY* newest;
    LOGBUFFER_ENTRY* oldest;
    // Lines added and not linked yet, the newest first (chained by older).
    // One adder at a time links them all, so that the lock is taken once
    // per batch rather than once per line of every thread.
    std::atomic<LOGBUFFER_ENTRY*> incoming;
    std::atomic<bool> linking;
};

extern int loglevel;
extern char logfile[256];
extern int logfd;
extern int logflg;
extern pthread_mutex_t logfile_lock;
extern int daemonize;
// The ring that putlog fills; null until start-up has built the global record.
extern std::atomic<LOGBUFFER*> putlog_ring;
// While a daemon starts, its error lines also go to this descriptor (the
// pipe its waiting parent reads), without the time and client id; -1: none.
extern std::atomic<int> putlog_startup_fd;

void putlog(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Whether debug lines are written at all: a caller under a busy lock asks
// before it calls for them.
inline bool putlog_debugging()
{
    return (loglevel & LOGLEVEL_DEBUG) != 0;
}
// A failed system call: lead, then "[system: call:err:text], in function, ",
// then the message. The lead is the category text some lines start with
// ("error: network: "), or "".
void putlog_system(int category, const char* lead, const char* call, int err, const char* function,
                   const char* format, ...) __attribute__((format(printf, 6, 7)));
// A line about one client: lead, then "[IP:ip] ", then the message.
void putlog_ip(int category, const char* lead, const char* ip, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

LOGBUFFER* logbuffer_new(int capacity);
void logbuffer_add(LOGBUFFER* ring, const char* line);
void logbuffer_resize(LOGBUFFER* ring, int n);
void logbuffer_clear(LOGBUFFER* ring);

// Requests rotation of the native, access and extended logs at their next write.
void logrotate();

// A log file that many threads append to. A line joins the file's pending
// text under its lock; the thread that finds nobody writing becomes the
// writer and writes the pending text with the lock released; the others go
// on at once, and what they added meanwhile goes to the log writer thread
// (before that thread runs, the writer writes it too). Under load (a few lines
// a millisecond, for some milliseconds), the file goes to the log writer
// thread instead, which keeps it, with short pauses between its writes,
// while the load lasts: appenders only append, and the lines of many
// requests go out in one write. It gives the file back, with nothing
// pending, once the load is gone. Lines go out in the order they came.
//
// Before each write the writer carries out a pending rotation request (flag
// -1) when the file is open: fsync, close and rename to "%s/%s-%s"
// (directory, time, file name); a path without a directory stays open. A
// closed log is opened for appending, without the descriptor recovery of the
// retrying wrappers (their logging would come back here), and gets the
// legend, when one is given, while it is empty. A log that cannot be opened
// loses what was pending.
class LogFile
{
public:
    // path: the file; nullptr for a descriptor already in *fd that is never
    // opened, closed or rotated. lock guards *fd, *flag and the pending text.
    LogFile(const char* path, int* fd, int* flag, pthread_mutex_t* lock, const char* legend);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Whether the file has a path (start-up set it, or not at all).
    bool used() const { return path_ != nullptr && path_[0] != '\0'; }
    void Append(const char* data, size_t length, time_t when);
    // Rotation at the next write.
    void RequestRotation();
    // At the exit: writes what is pending, waiting for the lock and for a
    // writer at work until the deadline, and writing beside a writer that
    // has not ended by then.
    void Flush(time_t when, const struct timespec& deadline);
    // The log writer's round on a file handed over to it: one write of what
    // is pending; false once a round finds nothing, which gives the file
    // back to the appenders.
    bool writer_round(time_t when);

private:
    int ready(time_t when);
    // Counts a line in the given window, or in the current one when that is
    // later; whether the file is under load.
    bool line_count(long long window);
    // Whether the log writer keeps it, without counting a line.
    bool still_loaded() const;
    // The lines of the window before the given one.
    unsigned lines_before(long long window) const;
    // Writes all pending text with the lock given up; the caller holds the
    // lock and is the writer.
    void write_round(time_t when);

    const char* path_;
    int* fd_;
    int* flag_;
    pthread_mutex_t* lock_;
    const char* legend_;
    std::string pending_;
    std::string writing_text_; // the writer's alone
    bool writing_ = false;
    bool held_ = false;           // handed over to the log writer thread
    pthread_cond_t written_cond_; // a write has ended, or the log writer gave the file back
    long long window_ = 0;
    unsigned window_lines_ = 0;
    unsigned window_lines_before_ = 0; // in the window just before
};

// Flush on every log file of the process, at the exit, a second at most
// in all.
void log_flush_all();
// The log writer service thread's body; never returns.
[[noreturn]] void log_writer_thread();

// Writes the whole text, going on after short writes and interruptions;
// false when a write failed.
bool log_write_all(int fd, const char* data, size_t length);

// A time's local text in one strftime format, made again only when the
// second changes: lines come many to the second.
struct SECOND_TEXT {
    time_t second = -1;
    char text[64] = {};
    size_t length = 0;
};
__attribute__((format(strftime, 3, 0))) const char* second_text(SECOND_TEXT* cache, time_t when,
                                                                const char* format);
// The text of an error number, for a log line.
std::string errno_text(int err);
