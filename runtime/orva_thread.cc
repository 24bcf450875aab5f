/*
 * Runs one worker thread fed through a bounded pointer queue, with the thread, mutexes and queue
 * all allocated in one pool. Producers push without waiting, and the worker's body pops with
 * threadQueuePopWait, which also reports the stop flag read under stateMutex. stopOrvaThread sets
 * that flag, wakes the worker with a null marker or by terminating the queue, and joins it.
 * threadQueueDrain then removes any leftovers, and destroyOrvaThread terminates, joins and frees
 * everything.
 */
#include "runtime/orva_thread.h"

#include <apr_errno.h>

#include <new>

#include "runtime/mem_pool.h"
#include "common/result_code.h"
#include "runtime/trace.h"

namespace {

// Reads the flag under stateMutex, the lock stopOrvaThread holds while setting it, so a worker
// woken by the marker sees the flag that was set before the push.
int32_t readStop(OrvaThread w) {
  apr_thread_mutex_lock(w->stateMutex);
  int32_t stop = w->stop;
  apr_thread_mutex_unlock(w->stateMutex);
  return stop;
}

}  // namespace

int createOrvaThread(OrvaThread* worker, int32_t capacity, LogHandle log) {
  ORVA_TRACE_IN(log);
  // A negative capacity is refused before the cast to unsigned below, where -1 would become a huge
  // bound; *worker is still nulled when it exists.
  if (!worker || capacity < 0) {
    if (worker) *worker = nullptr;
    ORVA_TRACE_FAIL(log, RC_INVALID_PARAM);
    return RC_INVALID_PARAM;
  }
  *worker = nullptr;
  OrvaThread w = new (std::nothrow) OrvaThreadRec;
  if (!w) {
    ORVA_TRACE_FAIL(log, RC_MEMORY);
    return RC_MEMORY;
  }
  // The pool owns the mutexes, the queue and the thread, so destroying it releases them; the
  // record itself is deleted on its own.
  int rc = memPoolCreate(&w->pool, nullptr, 32, log);
  if (rc != RC_OK) {
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d");
    delete w;
    ORVA_TRACE_FAIL(log, rc);
    return rc;
  }
  if (apr_thread_mutex_create(&w->stateMutex, APR_THREAD_MUTEX_DEFAULT, w->pool) != APR_SUCCESS ||
      apr_thread_mutex_create(&w->userMutex, APR_THREAD_MUTEX_DEFAULT, w->pool) != APR_SUCCESS) {
    memPoolDestroy(&w->pool, log);  // the pool's clean-ups destroy a created mutex
    delete w;
    ORVA_TRACE_FAIL(log, RC_MUTEX_CREATE);
    return RC_MUTEX_CREATE;
  }
  if (pointerQueueCreate(&w->queue, static_cast<unsigned>(capacity), w->pool) != APR_SUCCESS) {
    memPoolDestroy(&w->pool, log);
    delete w;
    ORVA_TRACE_FAIL(log, RC_MEMORY);
    return RC_MEMORY;
  }
  w->capacity = capacity;
  *worker = w;
  ORVA_TRACE_OUT(log);
  return RC_OK;
}

int startOrvaThread(OrvaThread worker, OrvaThreadBody body, void* arg, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!worker || !body || worker->thread) {
    ORVA_TRACE_FAIL(log, RC_INVALID_PARAM);
    return RC_INVALID_PARAM;
  }
  apr_thread_t* t = nullptr;
  if (apr_thread_create(&t, nullptr, body, arg, worker->pool) != APR_SUCCESS) {
    ORVA_TRACE_FAIL(log, RC_THREAD_CREATE);
    return RC_THREAD_CREATE;
  }
  worker->thread = t;
  ORVA_TRACE_OUT(log);
  return RC_OK;
}

int threadQueuePush(OrvaThread worker, void* item, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!worker) {
    ORVA_TRACE_FAIL(log, RC_QUEUE_MISSING);
    return RC_QUEUE_MISSING;
  }
  apr_status_t st = pointerQueueTryPush(worker->queue, item);
  if (st == APR_SUCCESS) {
    ORVA_TRACE_OUT(log);
    return RC_OK;
  }
  // A full queue returns its own code and only a warning, so the caller decides whether to retry
  // or drop the item.
  if (APR_STATUS_IS_EAGAIN(st)) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_WARNING, log, "Thread queue is full %s: %d");
    return RC_QUEUE_FULL;
  }
  if (APR_STATUS_IS_EOF(st)) {
    ORVA_TRACE_FAIL(log, RC_QUEUE_MISSING);
    return RC_QUEUE_MISSING;
  }
  ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d (%d)", st);
  return RC_QUEUE;
}

int threadQueuePopWait(OrvaThread worker, void** item, int32_t* stop, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (item) *item = nullptr;
  if (stop) *stop = 0;
  if (!worker || !item || !stop) {
    ORVA_TRACE_FAIL(log, RC_QUEUE_MISSING);
    return RC_QUEUE_MISSING;
  }
  // The queue waits out spurious wake-ups itself: it returns an item or
  // that it was terminated, never an interrupted wait.
  apr_status_t st = pointerQueuePop(worker->queue, item);
  *stop = readStop(worker);
  // The flag is read after the pop returns, so an item taken while stopping still comes back with
  // *stop set; on a terminated queue *item stays null from the reset above.
  if (APR_STATUS_IS_EOF(st)) {
    ORVA_TRACE_FAIL(log, RC_QUEUE_MISSING);
    return RC_QUEUE_MISSING;
  }
  if (st != APR_SUCCESS) {
    ORVA_TRACE_FAIL(log, RC_QUEUE);
    return RC_QUEUE;
  }
  ORVA_TRACE_OUT(log);
  return RC_OK;
}

int threadQueueDrain(OrvaThread worker, OrvaDrainCallback callback, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (worker) {
    void* item = nullptr;
    // The non-waiting pop ends the loop at the first empty result; null stop markers are removed
    // but never handed to the callback.
    while (pointerQueueTryPop(worker->queue, &item) == APR_SUCCESS) {
      if (item && callback) callback(item, log);
    }
  }
  ORVA_TRACE_OUT(log);
  return RC_OK;
}

int stopOrvaThread(OrvaThread worker, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!worker) {
    ORVA_TRACE_TOLERATED(log);
    return RC_OK;
  }
  apr_thread_mutex_lock(worker->stateMutex);
  worker->stop = 1;
  apr_thread_mutex_unlock(worker->stateMutex);

  // The null marker wakes a worker waiting on an empty queue; it pops the marker, sees the flag
  // set above and ends.
  int rc = threadQueuePush(worker, nullptr, log);
  bool forced = false;
  if (rc == RC_QUEUE_MISSING) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_WARNING, log, "Queue already shutdown %s: %d");
  } else if (rc == RC_QUEUE_FULL) {
    // A full queue holds items, so the worker's next pop returns at once and
    // it sees the stop flag: no marker is needed and nothing is discarded.
    // Capacity 0 is full and empty at once; only terminating wakes a waiter.
    if (pointerQueueSize(worker->queue) == 0) forced = true;
  } else if (rc != RC_OK) {
    forced = true;
  }
  // Terminating makes the pending pop and every later one return at once, so a worker asleep on a
  // queue that takes no marker still wakes.
  if (forced) {
    pointerQueueTerm(worker->queue);
    ORVA_TRACE_MSG(LVL_EXIT | LVL_WARNING, log, "Forcing thread down %s: %d");
  }
  // Joined on every path: the worker ends on the flag or on the terminated
  // queue, and must be gone before its pool can be destroyed.
  if (worker->thread) {
    apr_status_t ignored;
    apr_thread_join(&ignored, worker->thread);
    worker->thread = nullptr;
  }
  if (!forced && rc != RC_QUEUE_MISSING) ORVA_TRACE_OUT(log);
  return RC_OK;
}

int destroyOrvaThread(OrvaThread* worker, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!worker || !*worker) {
    ORVA_TRACE_TOLERATED(log);
    return RC_OK;
  }
  OrvaThread w = *worker;
  // Terminating first ends the pop of a worker that was never stopped, so the join returns before
  // the mutexes and pool it uses are destroyed.
  apr_status_t st = pointerQueueTerm(w->queue);
  if (st != APR_SUCCESS) ORVA_TRACE_MSG(LVL_WARNING, log, "%s: %d (%d)", st);
  if (w->thread) {  // never stopped: the terminated queue ends its pop
    apr_status_t ignored;
    apr_thread_join(&ignored, w->thread);
  }
  apr_thread_mutex_destroy(w->stateMutex);
  if (st != APR_SUCCESS) ORVA_TRACE_MSG(LVL_WARNING, log, "%s: %d");
  apr_thread_mutex_destroy(w->userMutex);
  if (st != APR_SUCCESS) ORVA_TRACE_MSG(LVL_WARNING, log, "%s: %d");
  memPoolDestroy(&w->pool, log);
  delete w;
  *worker = nullptr;
  ORVA_TRACE_OUT(log);
  return RC_OK;
}
