#pragma once

#include <pthread.h>

// A mutex for very short critical sections that many threads enter at a high rate
// (a log line appended to a buffer): a thread that finds it taken spins a little
// before it sleeps, so a holder that is about to let go costs no system call to
// either side. Use it with std::lock_guard / std::unique_lock; not recursive.
class AdaptiveMutex
{
public:
    AdaptiveMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&_mutex); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&_mutex); }

private:
    pthread_mutex_t _mutex;
};
