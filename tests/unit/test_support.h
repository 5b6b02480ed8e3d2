// Helpers shared by the unit tests: run code in a child process and collect
// what it printed and how it ended; temporary directories; the process-wide
// records and the native log for the length of a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Waits up to limit_ms for condition; its last value.
inline bool eventually(const std::function<bool()>& condition, int limit_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Sets the zone (TZ) and the program clock's offset for a scope, and
// restores both.
class TimeZone
{
public:
    TimeZone(const char* zone, int offset);
    ~TimeZone();
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    bool had_zone_ = false;
    std::string saved_zone_;
    int saved_offset_;
};

struct GLOBAL_T;
class FieldVector;
class Section;
class Subsection;
class Stats;
class StatGroup;

struct CHILD_RESULT {
    bool exited = false; // ended through exit/_exit
    int status = -1;     // exit status when exited
    int signal = 0;      // terminating signal otherwise
    std::string out;     // standard output
    std::string err;     // standard error
};

// Forks, runs body in the child (which then exits 0 unless body ended it),
// and waits at most timeout_seconds for it.
CHILD_RESULT run_in_child(const std::function<void()>& body, int timeout_seconds = 20);

// The threads of this process (its entries in /proc/self/task).
int process_thread_count();

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points the native log at path ("" for none), closing a log left open.
void log_to(const std::string& path);
// Closes the access and the extended log and gives them these paths ("" =
// not written).
void record_logs_to(const std::string& access, const std::string& extended);

// The native log written to a file of its own while it lives, with levels
// added to loglevel; both are put back at the end.
class CapturedLog
{
public:
    explicit CapturedLog(int levels = 0);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const;
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    TempDir dir_;
    int saved_level_;
};

// A process record of the test's own in `global` while it lives, the record
// before put back at the end. The performance log start-up makes is made too
// when absent, and kept as start-up keeps it: tests read its counters as
// differences.
class RuntimeScope
{
public:
    RuntimeScope();
    ~RuntimeScope();
    RuntimeScope(const RuntimeScope&) = delete;
    RuntimeScope& operator=(const RuntimeScope&) = delete;

private:
    GLOBAL_T* saved_;
};

struct HOSTENT;
struct HASH_TABLE;

// A DNS cache of the test's own in `global` and resolver behind it while it
// lives; the cache and resolver before put back at the end.
class ResolverScope
{
public:
    explicit ResolverScope(HOSTENT* (*resolver)(const char* name));
    ~ResolverScope();
    ResolverScope(const ResolverScope&) = delete;
    ResolverScope& operator=(const ResolverScope&) = delete;

private:
    HASH_TABLE* saved_cache_;
    HOSTENT* (*saved_resolver_)(const char* name);
};

// The stored value of a counter of a statistics set, 0 when it is absent.
uint64_t stat_value(Stats* stats, const std::string& group, const std::string& counter);
// Starts args[0] with args, its output appended to log_path; the pid, or -1.
// The child dies with this process, so no server outlives a crashed test.
pid_t child_spawn(const std::vector<std::string>& args, const std::string& log_path);
// A descriptor connected to port on 127.0.0.1; -1 when nothing answers.
int connect_local(int port);
// A listener on a free 127.0.0.1 port, which it stores in *port.
int listener_open(int* port);
// A 127.0.0.1 port that was free a moment ago.
int free_loopback_port();
// Whether fd turns readable within ms.
bool readable(int fd, int ms);
// The group of that name; a test failure and an empty group when there is none.
StatGroup& stat_group(Stats* stats, const char* name);
// The names of a group's counters, in order.
std::vector<std::string> counter_names(const StatGroup& group);

// Makes the fopen seam open path for /proc/self/statm ("" makes that open
// fail with ENOENT); other paths open as usual. syscalls_reset undoes it.
void statm_fake(const std::string& path);

// run_in_child with the native log at dir/native.log, read back by native_log.
CHILD_RESULT run_logged(const TempDir& dir, const std::function<void()>& body,
                        int timeout_seconds = 20);
std::string native_log(const TempDir& dir);

// Stub shutdown and pool hooks that append "listen ", "cache ", "taxora ",
// "client-pool " and "server-pool " to path in the order they run. They use
// plain system calls only: crash handlers run them too.
void record_subsystem_steps(const std::string& path);
// Appends one word to that file, as the recording hooks do.
void record_step(const char* step);

// run_logged with a pid file dir/z.pid and the recording hooks writing to
// dir/steps: for the paths that end the process in order.
CHILD_RESULT run_exit_path(const TempDir& dir, const std::function<void()>& body,
                           int timeout_seconds = 20);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Loads section's values through the configuration loader from a document
// whose only section element is the section's own, holding inner ("<f>1</f>"
// and item elements). The document in force is not touched. 1 when loaded;
// 0 when the text is not well-formed or the section refused it (logged).
int section_values_load(Section& section, const std::string& inner, int replace = 1);

// Texts of fields by position, as a configuration file writes them ("true",
// "8080", "a,b").
using FIELD_TEXTS = std::vector<std::pair<size_t, std::string>>;
// The elements of those fields, named as fields declares them: the inner
// text of a section's globals or of one item.
std::string fields_xml(const FieldVector& fields, const FIELD_TEXTS& texts);
// The element of one item of subsection.
std::string item_xml(const Subsection& subsection, const FIELD_TEXTS& texts);
// Loads one item into subsection k of section, after its items (replace 0)
// or instead of all items of the section (replace 1). A load sets every
// global, so globals gives the ones the test needs (the rest take their
// declared defaults). 1 when loaded.
int item_load(Section& section, size_t k, const FIELD_TEXTS& item, const FIELD_TEXTS& globals = {},
              int replace = 0);

// A server program run for a test (args[0] with args, its output in
// dir/name.out) until it listens on port of 127.0.0.1; ended with SIGTERM,
// then SIGKILL, on destruction. failure says why it is not there.
class PeerProcess
{
public:
    PeerProcess(const std::vector<std::string>& args, const TempDir& dir, int port);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::string failure;

private:
    pid_t pid_ = -1;
};
