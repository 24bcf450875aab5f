// A worker thread fed by a bounded FIFO queue of pointers, over APR threads
// and mutexes. Producers never wait; the worker waits while the queue is
// empty. A null item is the stop marker.
#pragma once

#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include <cstdint>

#include "runtime/log_handle.h"
#include "runtime/pointer_queue.h"

struct OrvaThreadRec {
  apr_pool_t* pool = nullptr;             // everything below lives in it
  apr_thread_t* thread = nullptr;         // null until startOrvaThread
  apr_thread_mutex_t* stateMutex = nullptr;  // guards stop
  apr_thread_mutex_t* userMutex = nullptr;   // the owner's; unused here
  PointerQueue* queue = nullptr;
  int32_t capacity = 0;
  int32_t stop = 0;
};
using OrvaThread = OrvaThreadRec*;

using OrvaThreadBody = apr_thread_start_t;
using OrvaDrainCallback = void (*)(void* item, LogHandle log);

// Every function takes the log last (null: no records). The logger passes
// null so that a worker never logs into its own queue.
int createOrvaThread(OrvaThread* worker, int32_t capacity, LogHandle log);
int startOrvaThread(OrvaThread worker, OrvaThreadBody body, void* arg, LogHandle log);
// Never waits: -3088 when full, -3047 once the queue is terminated.
int threadQueuePush(OrvaThread worker, void* item, LogHandle log);
// Waits for the oldest item; *stop reports the stop flag.
int threadQueuePopWait(OrvaThread worker, void** item, int32_t* stop, LogHandle log);
// Removes every waiting item without waiting; callback gets each non-null one.
int threadQueueDrain(OrvaThread worker, OrvaDrainCallback callback, LogHandle log);
// Sets the stop flag, wakes the worker and joins it. Items still queued stay
// queued for threadQueueDrain. Always 0.
int stopOrvaThread(OrvaThread worker, LogHandle log);
// Terminates the queue, releases everything and sets *worker to null. Always 0.
int destroyOrvaThread(OrvaThread* worker, LogHandle log);
