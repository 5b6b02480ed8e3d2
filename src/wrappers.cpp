#include "wrappers.h"

#include "seams.h"

int s_open(const char* path, int flags, mode_t mode) { return syscalls.open(path, flags, mode); }
int s_open64(const char* path, int flags, mode_t mode) { return syscalls.open64(path, flags, mode); }
FILE* s_fopen(const char* path, const char* mode) { return syscalls.fopen(path, mode); }
DIR* s_opendir(const char* path) { return syscalls.opendir(path); }
int s_socket(int family, int type, int protocol) { return syscalls.socket(family, type, protocol); }
int s_accept(int fd, struct sockaddr* address, socklen_t* length)
{
    return syscalls.accept(fd, address, length);
}
void fd_failure() {}
void client_pool_failure() {}
void server_pool_failure() {}
int create_recursive_directory(const char*) { return -1; }
