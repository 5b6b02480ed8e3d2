/*
 * Gives the unit tests forked children with captured output, temporary files, loopback sockets,
 * config XML and scoped replacements for process-wide state. The child runners are layered:
 * run_exit_path prepares a pid file and step hooks around run_logged, which redirects the log and
 * hands the body to run_in_child. The scope classes save a global on construction and put it back
 * on destruction, so they must unwind in reverse order. ResolverScope dereferences the current
 * global, which must therefore be set first, for instance by a RuntimeScope that outlives it.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "dnscache.h"
#include "global.h"
#include "hash.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "seams.h"
#include "section.h"
#include "stats.h"
#include "xml.h"

// Starts argv[0] with its output in log_path; the pid, or -1. The child dies
// with this process, so no server outlives a crashed test.
pid_t child_spawn(const std::vector<std::string>& args, const std::string& log_path)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    // execve needs a null at the end of the array; the other pointers borrow from args, which
    // outlives the call.
    argv.push_back(nullptr);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log == -1) return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, no death signal would come, but the parent
        // pid has changed by then.
        if (getppid() != parent) _exit(127);
        // The duplicates on 1 and 2 lack close-on-exec, so they survive execve while the log
        // descriptor itself closes.
        dup2(log, 1);
        dup2(log, 2);
        execve(argv[0], argv.data(), environ);
        // Reached when execve fails. The caller still got a valid pid and learns of the failure by
        // waiting for status 127.
        _exit(127);
    }
    close(log);
    return pid;
}

int connect_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    close(fd);
    return -1;
}

// Binding with port 0 lets the kernel choose a free port, which getsockname then reads back for
// the caller.
int listener_open(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// The listener is closed before returning, so nothing reserves the port for the caller.
int free_loopback_port()
{
    int port = 0;
    close(listener_open(&port));
    return port;
}

// A hangup or error also makes poll return 1, so true can mean end of file as well as data.
bool readable(int fd, int ms)
{
    pollfd watch = {fd, POLLIN, 0};
    return poll(&watch, 1, ms) == 1;
}

StatGroup& stat_group(Stats* stats, const char* name)
{
    // Gives the caller a valid reference to return after a failed lookup, so the test records a
    // failure instead of dereferencing null.
    static StatGroup missing("(missing)", STAT_GROUP_PLAIN);
    StatGroup* found = stats->Find(name);
    if (found != nullptr) return *found;
    ADD_FAILURE() << "no group " << name;
    return missing;
}

std::vector<std::string> counter_names(const StatGroup& group)
{
    std::vector<std::string> names;
    for (const StatCounter& counter : group.counters)
        names.push_back(counter.name);
    return names;
}

// Linux lists one directory per thread here. If opening fails, the iterator equals the end
// iterator and the count is 0.
int process_thread_count()
{
    std::error_code error;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", error);
    return static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator()));
}

namespace
{

// Stops at end of file, or when a non-blocking descriptor has nothing more. On a blocking one it
// would wait until the writers close.
void drain(int fd, std::string* into)
{
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0)
        into->append(chunk, static_cast<size_t>(n));
}

} // namespace

// The body works on a copy of the process, so its changes to globals, and any test failures it
// records, stay in the child. The parent learns of them through output, exit status, signal or
// files.
CHILD_RESULT run_in_child(const std::function<void()>& body, int timeout_seconds)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) abort();
    // Text still buffered at the fork would otherwise be written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        body();
        fflush(nullptr);
        _exit(0);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

    CHILD_RESULT result;
    int status = 0;
    time_t deadline = time(nullptr) + timeout_seconds;
    for (;;) {
        struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        // The 50 ms limit lets the exit and deadline checks run even when the child is silent.
        // Draining in every round keeps a full pipe from blocking the child.
        poll(fds, 2, 50);
        drain(out_pipe[0], &result.out);
        drain(err_pipe[0], &result.err);
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // Whole seconds are compared strictly: with a timeout of 5 and a start at 100, the kill
        // comes once the clock reads 106.
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            // This blocking wait reaps the child and refreshes status, so a timeout normally shows
            // up as SIGKILL in the result.
            waitpid(pid, &status, 0);
            break;
        }
    }
    // The child may have written between the last drain and its exit, and that output is still in
    // the pipes.
    drain(out_pipe[0], &result.out);
    drain(err_pipe[0], &result.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

namespace
{

// Descriptor, flag and name change under one lock, so a thread holding it cannot pair the new name
// with the old descriptor. The path buffer must hold at least 256 bytes.
void log_file_to(pthread_mutex_t* lock, int* fd, int* flag, char* path, const std::string& name)
{
    MutexGuard guard(lock);
    if (*fd != -1) close(*fd);
    *fd = -1;
    *flag = 0;
    s_strncpy(path, name.c_str(), 256);
}

} // namespace

void log_to(const std::string& path)
{
    log_file_to(&logfile_lock, &logfd, &logflg, logfile, path);
}

void record_logs_to(const std::string& access, const std::string& extended)
{
    log_file_to(&slogfile_lock, &slogfd, &slogflg, slogfile, access);
    log_file_to(&elogfile_lock, &elogfd, &elogflg, elogfile, extended);
}

CapturedLog::CapturedLog(int levels) : saved_level_(loglevel)
{
    log_to(dir_.file("native.log"));
    // Levels are added to those already on, so existing logging continues.
    loglevel |= levels;
}

CapturedLog::~CapturedLog()
{
    // This closes the log descriptor before the temporary directory member is destroyed.
    log_to("");
    loglevel = saved_level_;
}

std::string CapturedLog::text() const
{
    return native_log(dir_);
}

RuntimeScope::RuntimeScope() : saved_(global)
{
    global = global_new();
    // Created once and kept: the destructor does not free it, so later scopes share it.
    if (performance_log == nullptr) performance_log = new PerformanceLog();
}

RuntimeScope::~RuntimeScope()
{
    global_free(global);
    global = saved_;
}

ResolverScope::ResolverScope(HOSTENT* (*resolver)(const char* name))
    : saved_cache_(global->dnscache), saved_resolver_(dnscache_resolver)
{
    // An empty cache makes lookups in this scope start without entries from the earlier one.
    global->dnscache = hash_create(DNSCACHE_BUCKETS);
    dnscache_resolver = resolver;
}

ResolverScope::~ResolverScope()
{
    dnscache_resolver = saved_resolver_;
    hash_destroy(global->dnscache);
    global->dnscache = saved_cache_;
}

// Returns 0 for an unknown group or counter as well as for a real zero; use stat_group where a
// missing group should fail the test.
uint64_t stat_value(Stats* stats, const std::string& group, const std::string& counter)
{
    StatGroup* found = stats->Find(group);
    if (found == nullptr) return 0;
    MutexGuard lock(&found->mutex);
    for (const StatCounter& candidate : found->counters)
        if (candidate.name == counter) return candidate.value;
    return 0;
}

namespace
{

std::string statm_path;

FILE* statm_fopen(const char* path, const char* mode)
{
    if (strcmp(path, "/proc/self/statm") != 0) return fopen(path, mode);
    // An empty path imitates a missing file, with errno set as a failed open would set it.
    if (statm_path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return fopen(statm_path.c_str(), mode);
}

} // namespace

// The hook stays installed after this call. Paths other than the statm one still go to the real
// fopen.
void statm_fake(const std::string& path)
{
    statm_path = path;
    syscalls.fopen = statm_fopen;
}

CHILD_RESULT run_logged(const TempDir& dir, const std::function<void()>& body, int timeout_seconds)
{
    return run_in_child(
        [&] {
            // Runs in the child, so the parent's log settings are untouched, yet the file remains
            // for native_log to read afterwards.
            log_to(dir.file("native.log"));
            body();
        },
        timeout_seconds);
}

std::string native_log(const TempDir& dir)
{
    return read_file(dir.file("native.log"));
}

namespace
{

// Kept at file scope because the hook lambdas capture nothing.
std::string steps_file;

} // namespace

void record_step(const char* step)
{
    // Opening, appending and closing for each step leaves nothing in a stdio buffer, so steps
    // already recorded survive an abrupt exit.
    int fd = open(steps_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd == -1) return;
    ssize_t written = write(fd, step, strlen(step));
    (void)written;
    close(fd);
}

// Names end in a space, so the file reads as a sequence: listen followed by cache gives "listen
// cache ".
void record_subsystem_steps(const std::string& path)
{
    steps_file = path;
    subsystem_hooks.listen_closeall = [] { record_step("listen "); };
    subsystem_hooks.cache_graceful_exit = [] { record_step("cache "); };
    subsystem_hooks.taxora_write = [] { record_step("taxora "); };
    subsystem_hooks.client_pool_clean = [] { record_step("client-pool "); };
    subsystem_hooks.server_pool_clean = [] { record_step("server-pool "); };
}

CHILD_RESULT run_exit_path(const TempDir& dir, const std::function<void()>& body,
                           int timeout_seconds)
{
    // The pid file exists before the body starts, so the caller can inspect what the exit path did
    // with it.
    write_file(dir.file("z.pid"), "1\n");
    return run_logged(
        dir,
        [&] {
            s_strncpy(pidfile, dir.file("z.pid").c_str(), sizeof(pidfile));
            record_subsystem_steps(dir.file("steps"));
            body();
        },
        timeout_seconds);
}

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/zvtest.XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) abort();
    path_ = made;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload reports failure without throwing from the destructor.
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Returns 1 if the section accepts the values and 0 if it rejects them. Malformed XML also gives 0
// but fails the test, since that is a mistake in the test's input. The inner text is inserted as
// it stands and must already be escaped.
int section_values_load(Section& section, const std::string& inner, int replace)
{
    std::string text = std::string("<") + CONFIG_ROOT + "><" + section.name + ">" + inner + "</" +
                       section.name + "></" + CONFIG_ROOT + ">";
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> parsed = config_document_parse(text.c_str(), &error);
    if (parsed == nullptr) {
        ADD_FAILURE() << "not well-formed: " << error << "\n" << text;
        return 0;
    }
    // The section loads with the document lock held; the lock is released before the parsed
    // document is freed.
    std::lock_guard<std::mutex> lock(documentlock);
    try {
        section.load(parsed.get(), replace);
    } catch (const ConfigError&) {
        return 0;
    } catch (const FlawedValue&) {
        return 0;
    }
    return 1;
}

namespace
{

// Ampersand and less-than are the characters that would break element text here. Working one input
// character at a time keeps inserted entities from being escaped again.
std::string xml_escaped(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

// Each key in texts is an index into fields, and elements follow the order of texts.
std::string fields_xml(const FieldVector& fields, const FIELD_TEXTS& texts)
{
    std::string text;
    for (const auto& [position, value] : texts) {
        const std::string& name = fields[position].name;
        text += "<" + name + ">" + xml_escaped(value) + "</" + name + ">";
    }
    return text;
}

std::string item_xml(const Subsection& subsection, const FIELD_TEXTS& texts)
{
    return "<" + subsection.name + ">" + fields_xml(subsection.fields, texts) + "</" +
           subsection.name + ">";
}

// Global fields are placed ahead of the item in the same section; k must index an existing
// subsection.
int item_load(Section& section, size_t k, const FIELD_TEXTS& item, const FIELD_TEXTS& globals,
              int replace)
{
    return section_values_load(
        section, fields_xml(section.globals, globals) + item_xml(section.subsections[k], item),
        replace);
}

// Problems are reported through failure rather than thrown, so callers need to check it. A
// successful connection is the sign of readiness, tried up to 250 times with 20 ms pauses, about
// five seconds.
PeerProcess::PeerProcess(const std::vector<std::string>& args, const TempDir& dir, int port)
{
    if (access(args[0].c_str(), X_OK) != 0) {
        failure = args[0] + " is missing: the project's setup installs it";
        return;
    }
    std::string output = dir.file(std::filesystem::path(args[0]).filename().string() + ".out");
    pid_ = child_spawn(args, output);
    for (int tries = 0; tries < 250 && pid_ > 0; tries++) {
        int fd = connect_local(port);
        if (fd != -1) {
            close(fd);
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // The child has been reaped, so its pid may be reused; -1 keeps the destructor from
            // signalling it.
            pid_ = -1;
            break;
        }
        usleep(20 * 1000);
    }
    // After a timeout pid_ is still set, so the destructor stops the process.
    failure = args[0] + " did not listen: " + read_file(output);
}

PeerProcess::~PeerProcess()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Allows about three seconds (150 times 20 ms) for a normal shutdown before SIGKILL.
    for (int tries = 0; tries < 150; tries++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(20 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

// The offset is not derived from the zone, so the caller must pass a matching pair.
TimeZone::TimeZone(const char* zone, int offset) : saved_offset_(gmtoffset)
{
    const char* old = getenv("TZ");
    had_zone_ = old != nullptr;
    // Copied because setenv may invalidate the pointer getenv returned.
    if (had_zone_) saved_zone_ = old;
    setenv("TZ", zone, 1);
    tzset();
    gmtoffset = offset;
}

TimeZone::~TimeZone()
{
    // An unset TZ differs from an empty one, so the flag decides whether to restore or remove it.
    if (had_zone_)
        setenv("TZ", saved_zone_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    gmtoffset = saved_offset_;
}
