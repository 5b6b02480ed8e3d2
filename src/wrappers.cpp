#include "wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log.h"
#include "misc.h"
#include "seams.h"

namespace
{

// Longest directory path create_recursive_directory builds.
constexpr size_t DIRECTORY_PATH_MAX = 255;

// Both the system-wide table (ENFILE) and our own limit (EMFILE) are eased by
// dropping idle connections.
bool descriptor_table_full(int err)
{
    return err == ENFILE || err == EMFILE;
}

bool call_failed(int fd)
{
    return fd < 0;
}
bool call_failed(const void* handle)
{
    return handle == nullptr;
}

// Calls report(errno) and leaves errno as it found it, so the caller
// still sees the error the failing call set.
template <typename Report> void report_errno(Report report)
{
    int err = errno;
    report(err);
    errno = err;
}

// Makes the call; when the descriptor table is full, frees idle connections
// and makes it once more. Only a failed retry is reported: any other failure
// is the caller's to report.
template <typename Call, typename Report> auto call_retrying(Call call, Report report)
{
    auto result = call();
    if (!call_failed(result) || !descriptor_table_full(errno)) return result;
    fd_failure();
    result = call();
    if (call_failed(result)) report_errno(report);
    return result;
}

void clean_client_pool()
{
    if (auto clean = subsystem_hooks.client_pool_clean) clean();
}

void clean_server_pool()
{
    if (auto clean = subsystem_hooks.server_pool_clean) clean();
}

// Each pool's own lock is taken inside its clean step, so the two are held
// one after the other, never together.
void pools_clean()
{
    clean_client_pool();
    clean_server_pool();
}

} // namespace

int s_open(const char* path, int flags, mode_t mode)
{
    return call_retrying([&] { return syscalls.open(path, flags | O_CLOEXEC, mode); },
                         [&](int err) {
                             putlog_system(LOGLEVEL_ERROR, "", "open", err, "s_open",
                                           "failed to open file %s", path);
                         });
}

int s_open64(const char* path, int flags, mode_t mode)
{
    return call_retrying([&] { return syscalls.open64(path, flags | O_CLOEXEC, mode); },
                         [&](int err) {
                             putlog_system(LOGLEVEL_ERROR, "", "open64", err, "s_open64",
                                           "failed to open file %s", path);
                         });
}

FILE* s_fopen(const char* path, const char* mode)
{
    std::string cloexec_mode = std::string(mode) + "e";
    return call_retrying([&] { return syscalls.fopen(path, cloexec_mode.c_str()); },
                         [](int err) {
                             putlog_system(LOGLEVEL_ERROR, "", "fopen", err, "s_fopen",
                                           "unable to open file");
                         });
}

DIR* s_opendir(const char* path)
{
    // opendir opens its descriptor close-on-exec itself.
    return call_retrying([&] { return syscalls.opendir(path); },
                         [](int err) {
                             putlog_system(LOGLEVEL_ERROR, "", "opendir", err, "s_opendir",
                                           "unable to open directory");
                         });
}

int s_socket(int family, int type, int protocol)
{
    return call_retrying([&] { return syscalls.socket(family, type | SOCK_CLOEXEC, protocol); },
                         [](int err) {
                             // The one system-call line with no comma before its message.
                             putlog(LOGLEVEL_ERROR,
                                    "[system: socket:%d:%s], in %s unable to create socket", err,
                                    errno_text(err).c_str(), "s_socket");
                         });
}

int s_accept(int fd, struct sockaddr* address, socklen_t* length)
{
    return s_accept_repeated(fd, address, length, 0);
}

int s_accept_repeated(int fd, struct sockaddr* address, socklen_t* length, int reported)
{
    auto report = [reported](int err) {
        if (err == reported) return;
        putlog_system(LOGLEVEL_ERROR, "", "accept", err, "s_accept",
                      "unable to connect on a socket");
    };
    // The seam's accept hands out close-on-exec, non-blocking descriptors.
    int client = syscalls.accept(fd, address, length);
    if (client >= 0 || errno == ENOTSOCK) return client;
    int err = errno;
    report_errno(report);
    if (!descriptor_table_full(err)) return client;
    if (err == reported)
        pools_clean();
    else
        fd_failure();
    client = syscalls.accept(fd, address, length);
    if (client < 0) report_errno(report);
    return client;
}

void fd_failure()
{
    putlog(LOGLEVEL_ERROR, "failure opening file descriptor, attempting to free resources");
    pools_clean();
}

void client_pool_failure()
{
    putlog(LOGLEVEL_ERROR, "flushing client pool, attempting to free resources");
    clean_client_pool();
}

void server_pool_failure()
{
    putlog(LOGLEVEL_ERROR, "flushing outbound connections, attempting to free resources");
    clean_server_pool();
}

int create_recursive_directory(const char* path)
{
    auto report = [path](int err) {
        putlog_system(LOGLEVEL_ERROR, "", "mkdir", err, "create_recursive_directory",
                      "failed to create directory %s", path);
    };
    char** steps = string_break(path, '/');

    // Measure first: a path too long to build creates nothing at all.
    size_t full_length = 0;
    for (char** step = steps; *step != nullptr; step++)
        full_length += 1 + strlen(*step);
    if (full_length > DIRECTORY_PATH_MAX) {
        array_free(steps);
        errno = ENAMETOOLONG;
        report_errno(report);
        return -1;
    }

    std::string built;
    int result = 1;
    for (char** step = steps; *step != nullptr; step++) {
        built += '/';
        built += *step;
        if (mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
            report_errno(report);
            result = -1;
            break;
        }
    }
    array_free(steps);
    return result;
}
