#include "startup.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "access.h"
#include "cache.h"
#include "clamav.h"
#include "clientpool.h"
#include "connection.h"
#include "cookies.h"
#include "dnsbl.h"
#include "dnscache.h"
#include "external.h"
#include "forward.h"
#include "fprot.h"
#include "general.h"
#include "global.h"
#include "hash.h"
#include "headerfilter.h"
#include "icap.h"
#include "interface.h"
#include "kaspersky.h"
#include "keywords.h"
#include "limitrules.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "mimefilter.h"
#include "misc.h"
#include "modules.h"
#include "network.h"
#include "password_cache.h"
#include "perflog.h"
#include "prefetch.h"
#include "profilerules.h"
#include "redirect.h"
#include "registry.h"
#include "request.h"
#include "rewrite.h"
#include "seams.h"
#include "section.h"
#include "serverpool.h"
#include "signals.h"
#include "sophie.h"
#include "ssl.h"
#include "stats.h"
#include "sync.h"
#include "taxoras.h"
#include "templates.h"
#include "threads.h"
#include "timers.h"
#include "urlblacklist.h"
#include "urlfilter.h"
#include "version.h"
#include "wrappers.h"
#include "xml.h"

namespace
{

// The workers' handler takes no interest in the pipeline's result.
void request_handle(CONNECTION_T* connection)
{
    handle_request(connection);
}

// The service bodies take no argument.
void service_body_run(void* body)
{
    reinterpret_cast<void (*)()>(body)();
}

// ---------------------------------------------------------------------------

void appendf(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string* text, const char* format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0) text->append(line, std::min(static_cast<size_t>(length), sizeof line - 1));
}

// The log categories in bit order, for the help.
constexpr const char* LOG_CATEGORY_NAMES[] = {
    "requests",
    "network",
    "url filtering",
    "header filtering",
    "mime filtering",
    "cookie filtering",
    "redirections",
    "templates",
    "keyword filtering",
    "rewriting",
    "limits",
    "caching",
    "prefetching",
    "ICP",
    "forwarding",
    "config syncronization",
    "antivirus",
    "external parsers",
    "ICAP",
    "DNS blacklist",
    "URL blacklist",
    "URL commands",
    "modules",
    "security",
    "warnings",
    "errors",
    "profiles",
    "debug",
};

constexpr const char BANNER[] = "Zelvantor: a filtering and caching forward proxy";
constexpr const char OPTION_LETTERS[] = "hfvc:s:l:a:e:r:p:u:g:H:x:L:M:S:E:I:K:m:P:t:z:T:C:o:d:b:k:";

// -L's address is a dotted quad.
constexpr size_t LISTENIP_MAX = sizeof listenip - 1;
// Stack sizes of worker threads, as powers of two, that a thread can run on.
constexpr int OPT_STACK_SHIFT_MIN = 14;
constexpr int OPT_STACK_SHIFT_MAX = 30;
// Reads above this size raise BLOCKSIZE.
constexpr int BUFFER_DEFAULT = 8192;

struct TEXT_OPTION {
    int letter;
    char* buffer;
    size_t size;
};

const TEXT_OPTION text_options[] = {
    {'c', configfile, sizeof configfile},
    {'s', sectionfile, sizeof sectionfile},
    {'l', logfile, sizeof logfile},
    {'a', slogfile, sizeof slogfile},
    {'e', elogfile, sizeof elogfile},
    {'r', plogfile, sizeof plogfile},
    {'p', pidfile, sizeof pidfile},
    {'u', username, sizeof username},
    {'g', group, sizeof group},
    {'H', proxyhost, sizeof proxyhost},
    {'x', pamfile, sizeof pamfile},
    {'S', syncsections, sizeof syncsections},
    {'E', nosyncsections, sizeof nosyncsections},
};

struct NUMBER_OPTION {
    int letter;
    int* value;
};

const NUMBER_OPTION number_options[] = {
    {'I', &syncinterval},
    {'T', &THREAD_TIMEOUT},
    {'o', &overload_factor},
    {'d', &loglevel},
};

// Decimal without error check: what is not a number reads as 0.
int number_read(const char* text)
{
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The numbers of a value split at ':', empty pieces dropped, into the
// settings in order; a missing or empty piece leaves its setting alone.
void pieces_read(const char* value, int* const settings[], size_t count)
{
    char** pieces = string_break(value, ':');
    for (size_t i = 0; i < count && pieces[i] != nullptr; i++)
        if (pieces[i][0] != '\0') *settings[i] = number_read(pieces[i]);
    array_free(pieces);
}

// Copies the text before the separator into a buffer.
void prefix_copy(char* buffer, size_t size, const char* value, const char* separator)
{
    s_strncpy(buffer, value, std::min(size, static_cast<size_t>(separator - value) + 1));
}

// The value of an option that takes "a:b"; false when it cannot be used.
bool listen_option(const char* value)
{
    const char* colon = strchr(value, ':');
    if (colon == nullptr || static_cast<size_t>(colon - value) > LISTENIP_MAX) return false;
    prefix_copy(listenip, sizeof listenip, value, colon);
    listenport = number_read(colon + 1);
    return true;
}

bool master_option(const char* value)
{
    const char* colon = strchr(value, ':');
    if (colon == nullptr) return true;
    if (static_cast<size_t>(colon - value) >= sizeof masterhost) return false;
    slave = 1;
    prefix_copy(masterhost, sizeof masterhost, value, colon);
    masterport = number_read(colon + 1);
    return true;
}

bool password_cache_option(const char* value)
{
    const char* colon = strchr(value, ':');
    if (colon == nullptr) return false;
    int size = number_read(value);
    int age = number_read(colon + 1);
    if (size == 0 && age == 0) {
        authflag = 1;
    } else if (size > 0 && age > 0) {
        // A table needs a bucket and entries a lifetime; other values are
        // ignored like a thread count above the limit.
        password_cachesize = size;
        password_cachexpire = age;
        authflag = 0;
    }
    return true;
}

void buffer_option(const char* value)
{
    int* const settings[] = {&SND_BUF, &RCV_BUF};
    pieces_read(value, settings, 2);
    if (SND_BUF > BUFFER_DEFAULT || RCV_BUF > BUFFER_DEFAULT)
        BLOCKSIZE = std::max(SND_BUF, RCV_BUF);
}

void keepalive_option(const char* value)
{
    int* const settings[] = {&TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS};
    pieces_read(value, settings, 3);
}

void moduledir_option(const char* value)
{
    s_strncpy(moduledir, value, sizeof moduledir);
    size_t length = strlen(moduledir);
    if (length == 0 || moduledir[length - 1] != '/') s_strncat(moduledir, "/", sizeof moduledir);
}

// Values that would leave the process without threads, spinning or on an
// impossible stack are ignored, keeping the setting.
void threads_option(const char* value)
{
    int n = number_read(value);
    if (n > 0 && n <= MAXTHREADS_LIMIT) MAXTHREADS = n;
}

void stack_option(const char* value)
{
    int n = number_read(value);
    if (n >= OPT_STACK_SHIFT_MIN && n <= OPT_STACK_SHIFT_MAX) opt_stack = max_opt_stack = 1 << n;
}

void client_pool_timeout_option(const char* value)
{
    int n = number_read(value);
    if (n > 0) CLIENT_POOL_TIMEOUT = n;
}

bool table_option(int letter, const char* value)
{
    for (const auto& option : text_options) {
        if (option.letter == letter) {
            s_strncpy(option.buffer, value, option.size);
            return true;
        }
    }
    for (const auto& option : number_options) {
        if (option.letter == letter) {
            *option.value = number_read(value);
            return true;
        }
    }
    return false;
}

// The exit status of a value that cannot be used, else OPTIONS_CONTINUE.
int option_apply(int letter, const char* value, char** argv)
{
    bool usable = true;
    switch (letter) {
    case 'L':
        usable = listen_option(value);
        break;
    case 'M':
        usable = master_option(value);
        break;
    case 'K':
        usable = sync_key_load(value);
        break;
    case 'P':
        usable = password_cache_option(value);
        break;
    case 'b':
        buffer_option(value);
        break;
    case 'k':
        keepalive_option(value);
        break;
    case 'm':
        moduledir_option(value);
        break;
    case 't':
        threads_option(value);
        break;
    case 'z':
        stack_option(value);
        break;
    case 'C':
        client_pool_timeout_option(value);
        break;
    default:
        table_option(letter, value);
        break;
    }
    if (usable) return OPTIONS_CONTINUE;
    show_help(argv);
    return 1;
}

void arguments_blank(int argc, char** argv)
{
    for (int i = 1; i < argc; i++)
        memset(argv[i], 0, strlen(argv[i]));
}

// Reentrant user and group lookups, growing the buffer as the record needs.
template <typename KEY, typename RECORD>
bool identity_lookup(int (*lookup)(KEY, RECORD*, char*, size_t, RECORD**), KEY key, RECORD* record,
                     std::vector<char>* buffer)
{
    constexpr size_t BUFFER_LIMIT = 1 << 20;
    buffer->resize(4096);
    for (;;) {
        RECORD* found = nullptr;
        int err = lookup(key, record, buffer->data(), buffer->size(), &found);
        if (err == ERANGE && buffer->size() < BUFFER_LIMIT) {
            buffer->resize(buffer->size() * 2);
            continue;
        }
        return err == 0 && found != nullptr;
    }
}

[[noreturn]] void start_fail(const char* message)
{
    fputs(message, stderr);
    exit(1);
}

[[noreturn]] void identity_refused(const char* call)
{
    perror(call);
    exit(1);
}

// Root's supplementary groups must not stay with the new identity: the
// user's own groups and gid, or gid alone when no user is named.
void supplementary_groups_set(gid_t gid)
{
    if (geteuid() != 0) return;
    int result = username[0] != '\0' ? initgroups(username, gid) : setgroups(1, &gid);
    if (result != 0) identity_refused(username[0] != '\0' ? "initgroups" : "setgroups");
}

// A live process answers the probe or refuses it for lack of rights.
bool process_alive(pid_t pid)
{
    return kill(pid, SIGCHLD) == 0 || errno == EPERM;
}

// The pid at the file's start when that process is alive, else 0.
pid_t pidfile_live_pid(const char* path)
{
    FILE* file = s_fopen(path, "r");
    if (file == nullptr) return 0;
    char text[32] = "";
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    char* end = nullptr;
    long pid = strtol(text, &end, 10);
    // 0 and negative numbers would probe whole process groups.
    if (end == text || pid <= 0 || pid > INT_MAX || pid == getpid()) return 0;
    return process_alive(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

// The pid file appears complete and only where no file stands: it is
// written aside, flushed to disk and then linked to its name. False with
// errno telling why.
bool pidfile_write(const char* path)
{
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd == -1) return false;
    char text[32];
    int length = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
    errno = EIO; // a short write sets none
    bool written = fchmod(fd, 0644) == 0 && write(fd, text, length) == length && fsync(fd) == 0;
    int err = written ? 0 : errno;
    if (close(fd) != 0 && written) written = false, err = errno;
    if (written && link(temporary.c_str(), path) != 0) written = false, err = errno;
    unlink(temporary.c_str());
    errno = err;
    return written;
}

// Forks; the parent ends with status 0 and the child goes on.
void fork_leaving_parent(const char* failure)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) start_fail(failure);
    if (pid > 0) _exit(0);
}

// How long the caller of a daemon waits for it to serve.
constexpr int READY_WAIT_MS = 10000;
// The daemon's word to its caller that it serves. Whatever else comes down
// the pipe is why it does not: its standard error during start-up.
constexpr char READY_MARK = '\0';

// The caller's side of the pipe: 0 once the daemon serves; otherwise the
// reason goes to standard error and the status is 1.
int ready_wait(int fd)
{
    std::string reason;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        pollfd ready = {fd, POLLIN, 0};
        int polled = waited < READY_WAIT_MS ? poll(&ready, 1, int(READY_WAIT_MS - waited)) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            fputs(reason.c_str(), stderr);
            fprintf(stderr, "the daemon did not report that it serves within %d seconds\n",
                    READY_WAIT_MS / 1000);
            return 1;
        }
        char text[4096];
        ssize_t got = read(fd, text, sizeof text);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const void* mark = memchr(text, READY_MARK, size_t(got));
        reason.append(text, mark != nullptr ? size_t(static_cast<const char*>(mark) - text)
                                            : size_t(got));
        if (mark != nullptr) {
            // Errors it got over on the way are still worth a look.
            fputs(reason.c_str(), stderr);
            return 0;
        }
    }
    if (reason.empty()) reason = "the daemon ended during start-up without a reason\n";
    fputs(reason.c_str(), stderr);
    return 1;
}

// A descriptor at 3 or above, so that the standard streams cannot take it.
int above_standard_streams(int fd)
{
    if (fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Later descriptors must not take 0 to 2, where a stray write of the
// library or of an assertion would land in a log or a client's socket.
// Standard input and output go to /dev/null and standard error to errors;
// standard streams stay open across exec.
void standard_streams_set(int errors)
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(errors >= 0 ? errors : null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
}

// The daemon serves: its caller may go, and standard error goes quiet.
void ready_report()
{
    if (putlog_startup_fd.exchange(-1) < 0) return;
    char mark = READY_MARK;
    if (write(STDERR_FILENO, &mark, 1) != 1) {
        // The caller has gone already; it said why.
    }
    standard_streams_set(-1);
}

void pidfile_take()
{
    pid_t live = pidfile_live_pid(pidfile);
    if (live != 0) {
        fprintf(stderr, "already running: pid %d (pid file %s)\n", int(live), pidfile);
        exit(1);
    }
    if (pid_check(pidfile) != 0) {
        fprintf(stderr, "the pid file %s cannot be written: %s\n", pidfile,
                errno_text(errno).c_str());
        exit(1);
    }
}

// The caller waits on a pipe until the daemon serves or says why it cannot:
// until then the daemon's standard error is that pipe, and its error log
// lines go there too.
void daemon_start()
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) start_fail("failed to fork daemon: no pipe to wait on\n");
    int ready_read = above_standard_streams(ready[0]);
    int ready_write = above_standard_streams(ready[1]);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) start_fail("failed to fork daemon: first fork failed\n");
    if (pid > 0) {
        close(ready_write);
        _exit(ready_wait(ready_read));
    }
    close(ready_read);
    if (chdir("/") != 0) perror("chdir");
    setsid();
    umask(0);
    standard_streams_set(ready_write);
    close(ready_write);
    putlog_startup_fd.store(STDERR_FILENO, std::memory_order_release);
    fork_leaving_parent("failed to fork daemon: second fork failed\n");
    umask(022);
    fix_gid();
    fix_uid();
    // The pid file is not ours until written: an exit here leaves it.
    if (pidfile[0] != '\0') pidfile_take();
}

// ---------------------------------------------------------------------------
// config's steps

void tls_init()
{
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
        putlog(LOGLEVEL_ERROR, "unable to initialise the TLS library");
    SSL_thread_setup();
    // Added to the system-seeded generator, never its only seed.
    unsigned char seed[1024];
    for (auto& byte : seed)
        byte = static_cast<unsigned char>(rand() % 255);
    RAND_add(seed, sizeof seed, 0.0);
}

constexpr int LOGBUFFER_LINES = 1000;

void global_build()
{
    global = global_new();
    global->logbuffer = logbuffer_new(LOGBUFFER_LINES);
    ASSERT(global->logbuffer != nullptr);
    putlog_ring.store(global->logbuffer, std::memory_order_release);
    global->dnscache = hash_create(DNSCACHE_BUCKETS);
    global->dnsfailed = hash_create(DNSCACHE_BUCKETS);
    global->password_cache = password_cache_create(password_cachesize);
    global->serverpool = new ServerPool();
    global->clientpool = new ClientPool();
    subsystem_hooks.client_pool_clean = clientpool_clean;
    global->timers = timers_init();
    timer_thread_list.store(global->timers);
}

void section_file_read()
{
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> parsed = xml_document_read(sectionfile, &error);
    if (parsed == nullptr) {
        putlog(LOGLEVEL_ERROR, "Error when parsing section.xml: %s", error.c_str());
        putlog(LOGLEVEL_ADVICE, "Please correct errors in section.xml: %s", error.c_str());
        shutdown_exit(1);
    }
    sectionxml = parsed.release();
}

// A section with its own class, stored in its section global; the class
// names itself.
template <typename T, T*& global> Section* section_construct(const char*)
{
    global = new T();
    return global;
}

// The category passes skip requests for the interface, recognised as the
// interface itself recognises them.
Section* taxoras_construct(const char* name)
{
    taxoras_interface_request = interface_request;
    return section_construct<TAXORAS_Section, taxoras_section>(name);
}

struct SECTION_CONSTRUCTOR {
    const char* name;
    Section* (*construct)(const char* name);
};

// In this order: it is the order in which their processors of one stage run.
constexpr SECTION_CONSTRUCTOR SECTION_CONSTRUCTORS[] = {
    {"access", section_construct<AccessSection, access_section>},
    {"url-filtering", section_construct<FilterSection, filter_section>},
    {"prefetch", section_construct<PrefetchSection, prefetch_section>},
    {"cache", section_construct<CacheSection, cache_section>},
    {"general", section_construct<GeneralSection, general_section>},
    {"dnsbl", section_construct<DnsblSection, dnsbl_section>},
    {"network", section_construct<NetworkSection, network_section>},
    {"header-filtering", section_construct<HeaderSection, header_section>},
    {"templates", section_construct<TemplateSection, template_section>},
    {"cookies-filtering", section_construct<CookieSection, cookie_section>},
    {"rewrite", section_construct<RewriteSection, rewrite_section>},
    {"icap", section_construct<ICAPSection, icap_section>},
    {"fprot", section_construct<FProtSection, fprot_section>},
    {"kaspersky", section_construct<KasperskySection, kaspersky_section>},
    {"sophie", section_construct<SophieSection, sophie_section>},
    {"Taxoras", taxoras_construct},
    {"external", section_construct<ExternalSection, external_section>},
    {"ftp", section_construct<FtpSection, ftp_section>},
    {"profiles", section_construct<ProfileSection, profile_section>},
    {"mime-filtering", section_construct<MimeSection, mime_section>},
    {"redirect", section_construct<RedirectSection, redirect_section>},
    {"keywords-filtering", section_construct<KeywordSection, keyword_section>},
    {"forward", section_construct<ForwardSection, forward_section>},
    {"limits", section_construct<LimitSection, limit_section>},
    {"clamav", section_construct<ClamAVSection, clamav_section>},
    {"urlblacklist", section_construct<URLBLSection, urlbl_section>},
};

void sections_create()
{
    for (const SECTION_CONSTRUCTOR& entry : SECTION_CONSTRUCTORS) {
        const Section* built = entry.construct(entry.name);
        // The table is read as the start-up order, so a row must build the
        // section it names.
        ASSERT(built->name == entry.name);
    }
}

void configuration_load()
{
    // The proxy does not run on a configuration it was not given: every
    // reason a load fails has been logged.
    if (configfile[0] != '\0' && config_load(3, configfile) == 0) shutdown_exit(1);
    if (slave) config_sync(nullptr);
}

void listeners_open()
{
    if (listenip[0] != '\0') net_listen(listenport, listenip);
    network_section->check();
    // Running without a port would look healthy while nobody, not even the
    // interface to mend the configuration, could reach it.
    if (net_listening() == 0) {
        std::string last = net_listen_failure();
        putlog(LOGLEVEL_ERROR, "no listener could be opened (%s): the proxy does not start",
               last.empty() ? "none is configured, and -L is not given" : last.c_str());
        shutdown_exit(1);
    }
    urlbl_section->load();
}

void timers_start()
{
    TIMERS* timers = global->timers;
    timers_add(timers, 1, TIMER_REPEAT, limits_reset, nullptr);
    timers_add(timers, 60, TIMER_REPEAT, dnscache_clean, nullptr);
    timers_add(timers, password_cachexpire, TIMER_REPEAT, password_cache_clean, nullptr);
    timers_add(timers, syncinterval, TIMER_REPEAT, config_sync, nullptr);
}

void service_threads_start()
{
    void (*const bodies[])() = {
        serverpool_clean, icp_thread,        unlink_thread,     clientpool_thread,
        timer_thread,     performance_check, taxoras_cachedump, log_writer_thread,
    };
    for (auto body : bodies)
        thread_create_internal(service_body_run, reinterpret_cast<void*>(body));
}

} // namespace

// ---------------------------------------------------------------------------

int get_my_release_build()
{
    return ZV_BUILD;
}

std::string help_text(const char* program)
{
    std::string text;
    appendf(&text, "\n%s", BANNER);
    appendf(&text, "\n%s", ZV_VARIANT);
    appendf(&text, " - VERSION - %s - BUILD - %d", ZV_RELEASE, get_my_release_build());
    appendf(&text, "\nUsage: %s [options]\n\n", program);
    text += " -c <file>            : location of config file (required)\n"
            " -s <file>            : location of section file (required)\n"
            " -l <file>            : file to log activity to (native log)\n"
            " -a <file>            : alternate format log file (access log)\n"
            " -e <file>            : alternate format log file (extended log)\n"
            " -H <hostname>        : proxy's hostname (overrides configuration file)\n"
            " -L <ip:port>         : specify address and port to listen on\n"
            " -M <host:port>       : master host and port to syncronize configuration from\n"
            " -S <sections>        : comma separated list of sections to syncronize from master "
            "(default: all sections)\n"
            " -E <sections>        : comma separated list of sections to not syncronize from "
            "master (default: none)\n"
            " -I <seconds>         : time interval between syncronization attempts to master\n"
            " -K <file>            : sync key file signing the configuration between master and "
            "slave\n"
            " -m <dir>             : module directory\n"
            " -p <file>            : PID file\n"
            " -u <username>        : run as alternate user\n"
            " -g <groupname>       : run in alternate group\n";
    appendf(&text,
            " -x <pam>             : set the file containing PAM directives (default: %s) \n",
            PAMFILE_DEFAULT);
    appendf(&text,
            " -P <size:age>        : set the maximum size and age of the password_cache "
            "(default: %d:%d)\n",
            PASSWORD_CACHESIZE_DEFAULT, PASSWORD_CACHEXPIRE_DEFAULT);
    appendf(&text,
            " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
            "(less than: %d)\n",
            MAXTHREADS_LIMIT);
    appendf(&text,
            " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, "
            "sets the stack size to %d) \n",
            OPT_STACK_DEFAULT);
    appendf(&text,
            " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another "
            "connection (default: %d)\n",
            THREAD_TIMEOUT);
    appendf(&text,
            " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be "
            "presumed available (default: %d)\n",
            CLIENT_POOL_TIMEOUT);
    appendf(&text,
            " -b <SND_BUF:RCV_BUF>  : specify the TCP Send and Recieve Buffer sizes (default: "
            "%d:%d)\n",
            SND_BUF, RCV_BUF);
    appendf(&text,
            " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
            "parameters (default: %d:%d:%d)\n",
            TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    appendf(&text, " -o <overload_factor> : overload factor (default: %d)\n",
            OVERLOAD_FACTOR_DEFAULT);
    text += " -f                   : don't daemonize (log written to stdout)\n"
            " -h                   : show this help, message and exit \n"
            " -v                   : show zelvantor version, and exit \n";
    appendf(&text, " -d <level>           : set log level (default: %d)\n\n", loglevel);
    text += " Add any of the following to specify logging detail:\n";
    int bit = 1;
    for (const char* name : LOG_CATEGORY_NAMES) {
        appendf(&text, " %9d = %s\n", bit, name);
        bit <<= 1;
    }
    return text;
}

void show_help(char** argv)
{
    const char* program = argv != nullptr && argv[0] != nullptr ? argv[0] : ZV_VARIANT;
    fputs(help_text(program).c_str(), stderr);
}

int options_read(int argc, char** argv)
{
    opterr = 0;
    optind = 0; // a full restart of the parser
    int letter;
    while ((letter = getopt(argc, argv, OPTION_LETTERS)) != -1) {
        switch (letter) {
        case 'h':
            show_help(argv);
            return 0;
        case 'v':
            printf("%s - VERSION - %s - BUILD - %d\n", ZV_VARIANT, ZV_RELEASE,
                   get_my_release_build());
            return 0;
        case 'f':
            daemonize = 0;
            break;
        case '?':
            break;
        default: {
            int status = option_apply(letter, optarg, argv);
            if (status != OPTIONS_CONTINUE) return status;
        }
        }
    }
    return OPTIONS_CONTINUE;
}

void txfeed_derive()
{
    txfeed[0] = '\0';
    if (slogfile[0] == '\0') return;
    // A name cut short could be the access log itself.
    int length = snprintf(txfeed, sizeof txfeed, "%s.txfeed", slogfile);
    if (length < 0 || static_cast<size_t>(length) >= sizeof txfeed) txfeed[0] = '\0';
}

int files_check()
{
    struct stat status;
    if (configfile[0] != '\0') {
        if (stat(configfile, &status) != 0) {
            fprintf(stderr, "couldn't stat %s\n", configfile);
            return 1;
        }
    } else if (!slave) {
        fputs("config file option missing\n", stderr);
        return 1;
    }
    if (sectionfile[0] == '\0') {
        fputs("section file option missing\n", stderr);
        return 1;
    }
    if (stat(sectionfile, &status) != 0) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile);
        return 1;
    }
    return 0;
}

int pid_check(const char* path)
{
    pid_t live = pidfile_live_pid(path);
    if (live != 0) return live;
    unlink(path);
    return pidfile_write(path) ? 0 : 1;
}

void fix_gid()
{
    struct group record;
    std::vector<char> buffer;
    if (group[0] == '\0') {
        gid_t gid = getgid();
        if (identity_lookup(getgrgid_r, gid, &record, &buffer))
            s_strncpy(group, record.gr_name, sizeof group);
        else
            snprintf(group, sizeof group, "%u", static_cast<unsigned>(gid));
        return;
    }
    if (!identity_lookup(getgrnam_r, static_cast<const char*>(group), &record, &buffer))
        start_fail("getgrnam: unknown group\n");
    supplementary_groups_set(record.gr_gid);
    if (setgid(record.gr_gid) != 0) identity_refused("setgid");
}

void fix_uid()
{
    struct passwd record;
    std::vector<char> buffer;
    if (username[0] == '\0') {
        uid_t uid = getuid();
        if (identity_lookup(getpwuid_r, uid, &record, &buffer))
            s_strncpy(username, record.pw_name, sizeof username);
        else
            snprintf(username, sizeof username, "%u", static_cast<unsigned>(uid));
        return;
    }
    if (!identity_lookup(getpwnam_r, static_cast<const char*>(username), &record, &buffer))
        start_fail("getpwnam: unknown user\n");
    supplementary_groups_set(getgid());
    if (setuid(record.pw_uid) != 0) identity_refused("setuid");
    if (record.pw_uid != 0 && setuid(0) == 0) start_fail("setuid: root could be regained\n");
}

int gmtoffset_get(time_t now)
{
    struct tm local;
    localtime_r(&now, &local);
    return static_cast<int>(-local.tm_gmtoff);
}

unsigned clientid_next()
{
    unsigned id = clientid;
    clientid = id == UINT_MAX ? 1 : id + 1;
    return id;
}

void create_feedlog()
{
    constexpr int FEED_HOSTS_MAX = 10001;
    constexpr size_t LINE_MAX_LENGTH = 4095;
    if (txfeed[0] == '\0') return;
    FILE* accesslog = s_fopen(slogfile, "r");
    FILE* feed = s_fopen(txfeed, "w");
    if (accesslog == nullptr || feed == nullptr) {
        if (accesslog != nullptr) fclose(accesslog);
        if (feed != nullptr) fclose(feed);
        return;
    }
    char* line = nullptr;
    size_t capacity = 0;
    int hosts = 0;
    while (hosts < FEED_HOSTS_MAX && getline(&line, &capacity, accesslog) != -1) {
        if (strlen(line) > LINE_MAX_LENGTH) line[LINE_MAX_LENGTH] = '\0';
        char url[LINE_MAX_LENGTH + 1];
        char scheme[16];
        char host[1024];
        int port;
        if (sscanf(line, "%*s %*s %*s %*s %*s %*s %4095s", url) != 1) continue;
        if (sscanf(url, "%15[^:]://%1023[^:/]:%d", scheme, host, &port) != 3) continue;
        fprintf(feed, "\n%s", host);
        hosts++;
    }
    free(line);
    fclose(accesslog);
    if (fflush(feed) != 0 || fsync(fileno(feed)) != 0) {
        int err = errno;
        putlog_system(LOGLEVEL_ERROR, "", "fsync", err, "create_feedlog", "unable to write %s",
                      txfeed);
    }
    fclose(feed);
}

char* print_rlimit(long current, long maximum)
{
    auto value = [](long n) { return n == -1 ? std::string("unlimited") : std::to_string(n); };
    std::string text = "current: " + value(current) + "  maximum: " + value(maximum);
    return xstrdup(text.c_str());
}

void config()
{
    gmtoffset = gmtoffset_get(time(nullptr));
    tls_init();
    create_feedlog();
    global_build();
    section_file_read();
    performance_log = new PerformanceLog();
    sections_create();
    modules_load();
    globalstats_init();
    signal_setup();
    net_init();
    configuration_load();
    hooks.Execute(HOOK_POSTCONFIG, nullptr, nullptr);
    putlog(LOGLEVEL_NETWORK, "proxy hostname: %s", general_section->hostname_get().c_str());
    listeners_open();
    timers_start();
    prefetch_section->init_threads();
    service_threads_start();
    putlog(LOGLEVEL_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(gmtoffset));
}

void mainloop()
{
    config();
    ready_report();
    for (;;) {
        CONNECTION_T* connection = net_accept(-1);
        if (connection == nullptr) continue;
        connection->clientid = clientid_next();
        global->clientpool->Add(connection);
    }
}

void startup_main(int argc, char** argv)
{
    std::set_new_handler(out_of_memory);
    allocator_tune();
    srand(static_cast<unsigned>(time(nullptr) + getpid()));
    if (argc < 2) {
        show_help(argv);
        exit(0);
    }
    int status = options_read(argc, argv);
    if (status != OPTIONS_CONTINUE) exit(status);
    txfeed_derive();
    threads_init();
    worker_request_handler = request_handle;
    arguments_blank(argc, argv);
    status = files_check();
    if (status != 0) exit(status);
    if (daemonize == 0) {
        // Another instance's pid file is not ours to remove at exit.
        pidfile[0] = '\0';
        fix_gid();
        fix_uid();
    } else {
        daemon_start();
    }
    umask(027);
    mainloop();
}
