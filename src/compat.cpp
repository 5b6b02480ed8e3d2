/*
 * Resolves names to IPv4 host records and wraps a few system calls. p_gethostbyname works in a
 * buffer of its own and returns a separate heap record made by hostent_new, which hostent_free
 * releases. The other wrappers pass their arguments on and return the system's result unchanged.
 */
#include "compat.h"

#include <netdb.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mem.h"

namespace
{

constexpr size_t RESOLVE_BUFFER_FIRST = 1024;
// Names with many aliases or addresses need more than the first buffer;
// beyond this the answer is treated as not resolving.
constexpr size_t RESOLVE_BUFFER_MAX = 64 * 1024;

} // namespace

HOSTENT* hostent_new(const char* address)
{
    HOSTENT* host = static_cast<HOSTENT*>(xmalloc(sizeof(HOSTENT)));
    ASSERT_ALLOC(host, sizeof(HOSTENT));
    host->len = 4;
    host->addr = static_cast<char*>(xmalloc(4));
    ASSERT_ALLOC(host->addr, 4);
    memcpy(host->addr, address, 4);
    return host;
}

HOSTENT* p_gethostbyname(const char* name)
{
    if (name == nullptr) return nullptr;
    std::vector<char> buffer(RESOLVE_BUFFER_FIRST);
    struct hostent answer;
    struct hostent* result = nullptr;
    int h_error = 0;
    for (;;) {
        int rc = gethostbyname_r(name, &answer, buffer.data(), buffer.size(), &result, &h_error);
        if (rc != ERANGE) break;
        // ERANGE means the buffer was too small. It doubles from 1024 up to 65536 bytes, and
        // ERANGE at that size gives up with NULL.
        if (buffer.size() >= RESOLVE_BUFFER_MAX) return nullptr;
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->h_addrtype != AF_INET || result->h_length != 4 ||
        result->h_addr_list[0] == nullptr)
        return nullptr;
    // The answer's pointers lead into buffer, which ends with this function, so the address has to
    // be copied out.
    return hostent_new(result->h_addr_list[0]);
}

void hostent_free(HOSTENT* host)
{
    if (host == nullptr) return;
    free(host->addr);
    // The record goes last, since addr is read from it.
    free(host);
}

void* p_mremap(void* addr, size_t old_size, size_t new_size)
{
    return mremap(addr, old_size, new_size, MREMAP_MAYMOVE);
}

int p_clearenv()
{
    return clearenv();
}

int p_setenv(const char* name, const char* value, int overwrite)
{
    return setenv(name, value, overwrite);
}

int p_poll(struct pollfd* fds, nfds_t count, int timeout)
{
    return poll(fds, count, timeout);
}
