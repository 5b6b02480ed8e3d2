// The process itself: the command line, the identity switch, the daemon and
// its pid file, the start-up order of every subsystem and the accept loop.
#pragma once

#include <ctime>
#include <string>

// main's body.
[[noreturn]] void startup_main(int argc, char** argv);

// Result of options_read when start-up goes on.
constexpr int OPTIONS_CONTINUE = -1;

// Reads the options left to right into the command-line globals. -h, -v and
// values that cannot be used print what they must and give the exit status;
// otherwise OPTIONS_CONTINUE.
int options_read(int argc, char** argv);
// The feed file's name from the access log's, after the options.
void txfeed_derive();
// The configuration and section files the options name must exist: 0, or
// the exit status after the message.
int files_check();

// The help, with the current values of the settings it shows.
std::string help_text(const char* program);
void show_help(char** argv);
int get_my_release_build();

// 0 when the pid file was written; the pid it names while that process is
// alive; 1 when it cannot be written.
int pid_check(const char* path);

// Switch to group, then user; an empty name is filled from the current
// identity instead. Failures end the process with status 1.
void fix_gid();
void fix_uid();

// Seconds to add to the system time for the program clock, on which mktime
// of a GMT date lands: the local zone's seconds west of GMT.
int gmtoffset_get(time_t now);
// The next client id; 0 is never given.
unsigned clientid_next();

// Builds every process-wide object in order.
void config();
[[noreturn]] void mainloop();

// Writes the hosts of the access log's URLs to the feed file.
void create_feedlog();

// "current: %ld  maximum: %ld", with "unlimited" for -1; a new text.
char* print_rlimit(long current, long maximum);
