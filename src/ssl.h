// Thread support of the TLS library, installed once by start-up before any
// thread starts.
#pragma once

#include <pthread.h>

// One mutex and one use counter per lock the library reports.
extern pthread_mutex_t* lock_cs;
extern long* lock_count;

void SSL_thread_setup();
// Nothing calls it during the life of the process.
void SSL_thread_cleanup();

unsigned long SSL_pthreads_thread_id();
void SSL_pthreads_locking_callback(int mode, int type, const char* file, int line);
