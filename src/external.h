// External programs: the runner that starts a program on a message and
// collects what it writes. Template programs use it now; the "external"
// section's filter and authentication rules will use it too.
#pragma once

class Filebuf;
struct CONNECTION_T;

// How a program gets its input.
enum {
    EXTERNAL_INPUT_STDIN = 0, // on standard input
    EXTERNAL_INPUT_FILE = 1,  // in a temporary file named as the last argument
};

// Runs command, split into words without a shell (a first word without '/'
// is looked up in the system's default command path), with the connection's
// template variables as its whole environment (NULL: an empty one) and input
// (NULL: none) given as mode says. Standard error stays the proxy's; no other
// descriptor of the proxy reaches the program.
// The program may run for the general section's time-out for the connection;
// then it is killed with its process group and the run counts as failed.
// Its output may hold connection_download_cap bytes; a program that writes
// more is killed and logged. Everything it wrote on its standard output, in
// a new buffer the caller deletes; NULL when it could not be started or was
// killed. *status, when
// status is not NULL, receives its exit status: the exit code, 128 plus the
// signal's number when a signal ended it, -1 when it could not be learnt.
Filebuf* external_exec(CONNECTION_T* connection, const char* command, Filebuf* input, int mode,
                       int* status);
