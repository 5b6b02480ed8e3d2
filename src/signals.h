// Signal handling. HUP, TERM, USR1, USR2 and PIPE only record the signal;
// a service thread carries out their work where locks and the allocator are
// safe to use. SEGV and ABRT are handled on the failing thread.
#pragma once

// Installs the handlers (once) and starts the service thread.
void signal_setup();

// Gives the calling thread an alternate signal stack, so that a stack
// overflow still reaches the crash handler. signal_setup does this for its
// caller; other long-lived threads call it when they start.
void signal_altstack();

// The installed handlers.
void sighup(int signo);
void sigterm_handler(int signo);
void sigusr1(int signo);
void sigusr2(int signo);
void sigiot(int signo);
void sigsegv(int signo);
void sigpipe(int signo);
