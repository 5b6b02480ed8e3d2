#include "ssl.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "mem.h"

pthread_mutex_t* lock_cs = nullptr;
long* lock_count = nullptr;

namespace
{

// A failed allocation here is fatal: the library cannot be made safe without
// it. The table starts zeroed.
void* lock_table(size_t size)
{
    void* table = xmalloc(size);
    ASSERT_ALLOC(table, size);
    return table;
}

} // namespace

void SSL_thread_setup()
{
    int locks = CRYPTO_num_locks();
    lock_cs = static_cast<pthread_mutex_t*>(lock_table(locks * sizeof(pthread_mutex_t)));
    lock_count = static_cast<long*>(lock_table(locks * sizeof(long)));
    for (int i = 0; i < locks; i++)
        pthread_mutex_init(&lock_cs[i], nullptr);
    // Current libraries lock for themselves and ignore both callbacks.
    CRYPTO_set_id_callback(SSL_pthreads_thread_id);
    CRYPTO_set_locking_callback(SSL_pthreads_locking_callback);
}

void SSL_thread_cleanup()
{
    CRYPTO_set_locking_callback(nullptr);
    int locks = CRYPTO_num_locks();
    for (int i = 0; i < locks; i++)
        pthread_mutex_destroy(&lock_cs[i]);
    free(lock_cs);
    free(lock_count);
    lock_cs = nullptr;
    lock_count = nullptr;
}

unsigned long SSL_pthreads_thread_id()
{
    return static_cast<unsigned long>(pthread_self());
}

void SSL_pthreads_locking_callback(int mode, int type, const char*, int)
{
    if (mode & CRYPTO_LOCK) {
        pthread_mutex_lock(&lock_cs[type]);
        lock_count[type]++;
    } else {
        pthread_mutex_unlock(&lock_cs[type]);
    }
}
