// Retrying system-call wrappers: when the descriptor table is full they free
// the idle connections the proxy keeps and try once more.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>

int s_open(const char* path, int flags, mode_t mode = 0);
int s_open64(const char* path, int flags, mode_t mode = 0);
FILE* s_fopen(const char* path, const char* mode);
DIR* s_opendir(const char* path);
int s_socket(int family, int type, int protocol);
int s_accept(int fd, struct sockaddr* address, socklen_t* length);
// s_accept for a caller that has reported a full descriptor table with errno
// reported and is backing off from it: a failure with that errno frees idle
// connections and is retried the same way, without logging it again.
int s_accept_repeated(int fd, struct sockaddr* address, socklen_t* length, int reported);

void fd_failure();
void client_pool_failure();
void server_pool_failure();

int create_recursive_directory(const char* path);
