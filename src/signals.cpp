#include "signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "log.h"
#include "mem.h"
#include "wrappers.h"

namespace
{

constexpr int BACKTRACE_FRAMES = 20;
// Room for the crash handler on an overflowed thread: a log line of up to
// 8 KiB and the shutdown steps.
constexpr size_t ALTSTACK_SIZE = 512 * 1024;

// One byte per deferred signal: written by the handlers, read by the service
// thread. The write end never blocks, so a handler cannot stall a thread.
int signal_pipe[2] = {-1, -1};

// Set while this thread handles a crash; a second crash on it ends the process.
thread_local bool crashing = false;

void signal_record(int signo)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t written = write(signal_pipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

void hup_steps()
{
    putlog(LOGLEVEL_ADVICE, "Recieved HUP Signal for cleaning cache and closing all FDs");
    shutdown_steps();
    fd_failure();
}

void term_steps()
{
    putlog(LOGLEVEL_ADVICE, "Recieved TERM Signal to EXIT");
    sigterm();
}

void usr1_steps()
{
    putlog(LOGLEVEL_ADVICE, "Recieved Signal for Log Rotation");
    logrotate();
}

void usr2_steps()
{
    putlog(LOGLEVEL_ADVICE, "Recieved Test Signal for USR2");
}

void pipe_steps()
{
    putlog(LOGLEVEL_ERROR, "Recieved Signal for Broken pipe");
}

struct SIGNAL_ENTRY {
    int signo;
    void (*handler)(int);
    // Work for the service thread; null for the crash signals.
    void (*steps)();
};

// In the order of installation.
constexpr SIGNAL_ENTRY signal_table[] = {
    {SIGHUP, sighup, hup_steps},    {SIGTERM, sigterm_handler, term_steps},
    {SIGUSR1, sigusr1, usr1_steps}, {SIGUSR2, sigusr2, usr2_steps},
    {SIGABRT, sigiot, nullptr},     {SIGSEGV, sigsegv, nullptr},
    {SIGPIPE, sigpipe, pipe_steps},
};

bool is_crash(const SIGNAL_ENTRY& entry)
{
    return entry.steps == nullptr;
}

void run_steps(int signo)
{
    // Once the orderly exit has begun, a clean-up here would race its steps.
    if (process_dying.load()) return;
    for (const auto& entry : signal_table)
        if (entry.signo == signo && !is_crash(entry)) entry.steps();
}

void* signal_service(void*)
{
    signal_altstack();
    for (;;) {
        unsigned char signo;
        ssize_t n = read(signal_pipe[0], &signo, 1);
        if (n == 1)
            run_steps(signo);
        else if (n == 0 || errno != EINTR)
            return nullptr;
    }
}

// The backtrace goes out without putlog: no lock, no time stamp, no
// allocation.
void write_backtrace()
{
    void* frames[BACKTRACE_FRAMES];
    int depth = backtrace(frames, BACKTRACE_FRAMES);
    int fd = __atomic_load_n(&logfd, __ATOMIC_RELAXED);
    backtrace_symbols_fd(frames, depth, fd != -1 ? fd : STDERR_FILENO);
}

[[noreturn]] void crash_exit(int category, const char* message)
{
    // A crash inside the crash handling: straight to the exit, which ends at
    // once when this thread already runs it.
    if (crashing) shutdown_exit(1);
    crashing = true;
    // A crash handler that waits on a lock the crashed code still holds is
    // ended by SIGALRM instead of hanging.
    shutdown_alarm();
    write_backtrace();
    // The crash may have happened inside the allocator; the ring would need it.
    putlog_ring.store(nullptr);
    putlog(category, "%s", message);
    shutdown_exit(1);
}

sigset_t deferred_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const auto& entry : signal_table)
        if (!is_crash(entry)) sigaddset(&set, entry.signo);
    return set;
}

void install(const SIGNAL_ENTRY& entry)
{
    struct sigaction action = {};
    action.sa_handler = entry.handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (is_crash(entry)) {
        // On the thread's alternate stack when it has one; a crash inside the
        // handler enters it again rather than being killed by the kernel.
        action.sa_flags |= SA_ONSTACK | SA_NODEFER;
        action.sa_mask = deferred_signals();
    }
    sigaction(entry.signo, &action, nullptr);
}

// The calling thread's alternate signal stack, with a guard page below it.
class AltStack
{
public:
    AltStack() = default;
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;
    ~AltStack();
    void install();

private:
    char* mapping_ = nullptr;
    size_t guard_ = 0;
};

void AltStack::install()
{
    if (mapping_ != nullptr) return;
    size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, guard + ALTSTACK_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    // Without one the crash handler runs on the thread's own stack.
    if (mapping == MAP_FAILED) return;
    mprotect(mapping, guard, PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = ALTSTACK_SIZE;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, guard + ALTSTACK_SIZE);
        return;
    }
    mapping_ = static_cast<char*>(mapping);
    guard_ = guard;
}

AltStack::~AltStack()
{
    if (mapping_ == nullptr) return;
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == mapping_ + guard_) {
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    munmap(mapping_, guard_ + ALTSTACK_SIZE);
}

thread_local AltStack alt_stack;

} // namespace

void sighup(int signo)
{
    signal_record(signo);
}
void sigterm_handler(int signo)
{
    signal_record(signo);
}
void sigusr1(int signo)
{
    signal_record(signo);
}
void sigusr2(int signo)
{
    signal_record(signo);
}
void sigpipe(int signo)
{
    signal_record(signo);
}

void sigiot(int)
{
    crash_exit(LOGLEVEL_ERROR, "Recieved Signal for IOT trap ");
}
void sigsegv(int)
{
    crash_exit(LOGLEVEL_ADVICE, "Recieved Signal for Segmentation violation");
}

void signal_altstack()
{
    alt_stack.install();
}

void signal_setup()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;

    // The first backtrace loads the unwinder; a crash must not need the
    // loader or the allocator for it.
    void* frame;
    backtrace(&frame, 1);
    signal_altstack();

    int made = pipe2(signal_pipe, O_CLOEXEC);
    ASSERT(made == 0);
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    pthread_t service;
    int started = pthread_create(&service, nullptr, signal_service, nullptr);
    ASSERT(started == 0);
    pthread_detach(service);

    for (const auto& entry : signal_table)
        install(entry);
}
