// Helpers shared by the unit tests: run code in a child process and collect
// what it printed and how it ended; temporary directories.
#pragma once

#include <functional>
#include <string>

struct CHILD_RESULT {
    bool exited = false;  // ended through exit/_exit
    int status = -1;      // exit status when exited
    int signal = 0;       // terminating signal otherwise
    std::string out;      // standard output
    std::string err;      // standard error
};

// Forks, runs body in the child (which then exits 0 unless body ended it),
// and waits at most timeout_seconds for it.
CHILD_RESULT run_in_child(const std::function<void()>& body, int timeout_seconds = 20);

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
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
