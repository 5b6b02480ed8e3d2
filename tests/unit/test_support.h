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

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
