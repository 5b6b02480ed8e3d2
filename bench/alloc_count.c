// Heap allocation counter, preloaded into the proxy by bench/cost_bench.sh
// only (never linked into the daemon). Every malloc, calloc, realloc and
// aligned allocation adds one to a slot of a file that ALLOC_COUNT_FILE
// names; the bench sums the slots before and after a run. Each thread has
// a slot of its own on its own cache line, so that counting does not make
// the threads contend and disturb the CPU figures it is measured beside.
//
//   cc -O2 -shared -fPIC bench/alloc_count.c -o build/alloc_count.so
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#define SLOTS 256
#define SLOT_WORDS 8 // 64 bytes apart

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

// Counts made before the file is mapped (the loader's own) are not read.
static uint64_t early[SLOTS * SLOT_WORDS];
static uint64_t* slots = early;
static unsigned next_slot;
static __thread int my_slot = -1;

static void count(void)
{
    if (my_slot < 0) my_slot = (int)(__atomic_fetch_add(&next_slot, 1, __ATOMIC_RELAXED) % SLOTS);
    __atomic_fetch_add(&slots[my_slot * SLOT_WORDS], 1, __ATOMIC_RELAXED);
}

__attribute__((constructor)) static void map_counts(void)
{
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    size_t size = sizeof early;
    if (ftruncate(fd, (off_t)size) == 0) {
        void* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) slots = map;
    }
    close(fd);
}

void* malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* old, size_t size)
{
    count();
    return __libc_realloc(old, size);
}

void* memalign(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    count();
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12; // ENOMEM
    *out = p;
    return 0;
}
