// Host records from name resolution, and the system calls the proxy reaches
// through its own names.
#pragma once

#include <poll.h>

#include <cstddef>

struct HOSTENT {
    char* addr; // heap block: the IPv4 address in network order
    int len;    // always 4
};

// Resolves a name to its first IPv4 address; NULL when it does not resolve.
// Safe to call from several threads at once.
HOSTENT* p_gethostbyname(const char* name);
// A new record of the 4 bytes at address (network order).
HOSTENT* hostent_new(const char* address);
void hostent_free(HOSTENT* host);

// mremap that may move the mapping; MAP_FAILED on failure.
void* p_mremap(void* addr, size_t old_size, size_t new_size);
int p_clearenv();
int p_setenv(const char* name, const char* value, int overwrite);
int p_poll(struct pollfd* fds, nfds_t count, int timeout);
