/*
 * A bounded ring of pointers guarded by one mutex: a push fails at once when the ring is full, a
 * pop waits on one condition variable until an item or termination arrives, and termination is
 * permanent. head marks the oldest item and count the filled slots, so the next free slot is (head
 * + count) % capacity. Every call except create locks the mutex around each read and write of that
 * state.
 */
#include "runtime/pointer_queue.h"

#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

struct PointerQueue {
  apr_thread_mutex_t* mutex;
  apr_thread_cond_t* notEmpty;  // no "not full": pushes never wait
  void** slots;
  unsigned capacity;
  unsigned count;
  unsigned head;  // the oldest item's slot
  bool terminated;
};

apr_status_t pointerQueueCreate(PointerQueue** queue, unsigned capacity, apr_pool_t* pool) {
  *queue = nullptr;
  // apr_pcalloc zeroes count, head and terminated, which the other calls take as an empty, live
  // queue.
  auto* q = static_cast<PointerQueue*>(apr_pcalloc(pool, sizeof(PointerQueue)));
  // The pool has no abort function: an allocation that does not fit comes
  // back null (a queue length beyond memory is a refused value).
  void** slots = q ? static_cast<void**>(apr_palloc(pool, static_cast<apr_size_t>(capacity) * sizeof(void*)))
                   : nullptr;
  // On any failure *queue stays null; pool memory already taken is only released with the pool.
  if (!q || !slots) return APR_ENOMEM;
  apr_status_t st = apr_thread_mutex_create(&q->mutex, APR_THREAD_MUTEX_DEFAULT, pool);
  if (st != APR_SUCCESS) return st;
  st = apr_thread_cond_create(&q->notEmpty, pool);
  if (st != APR_SUCCESS) return st;
  q->slots = slots;
  q->capacity = capacity;
  *queue = q;
  return APR_SUCCESS;
}

apr_status_t pointerQueueTryPush(PointerQueue* q, void* item) {
  apr_thread_mutex_lock(q->mutex);
  apr_status_t st = APR_SUCCESS;
  if (q->terminated) {
    st = APR_EOF;
  } else if (q->count == q->capacity) {
    st = APR_EAGAIN;
  } else {
    // Example: capacity 3, head 2, count 1 writes slot (2 + 1) % 3 = 0.
    q->slots[(q->head + q->count) % q->capacity] = item;
    ++q->count;
    // Wakes one waiting pop; a pop that finds the item already taken by another consumer goes back
    // to waiting in its loop.
    apr_thread_cond_signal(q->notEmpty);
  }
  apr_thread_mutex_unlock(q->mutex);
  return st;
}

namespace {

// With the mutex held.
apr_status_t takeOldest(PointerQueue* q, void** item) {
  // Termination wins over stored items, so both pops return APR_EOF even when count is not zero.
  if (q->terminated) return APR_EOF;
  if (q->count == 0) return APR_EAGAIN;
  *item = q->slots[q->head];
  // With capacity 0 this is never reached: count stays 0 because every push is refused, so the
  // check above returns first and the modulo never divides by zero.
  q->head = (q->head + 1) % q->capacity;
  --q->count;
  return APR_SUCCESS;
}

}  // namespace

apr_status_t pointerQueuePop(PointerQueue* q, void** item) {
  apr_thread_mutex_lock(q->mutex);
  while (q->count == 0 && !q->terminated) apr_thread_cond_wait(q->notEmpty, q->mutex);
  apr_status_t st = takeOldest(q, item);
  apr_thread_mutex_unlock(q->mutex);
  return st;
}

apr_status_t pointerQueueTryPop(PointerQueue* q, void** item) {
  apr_thread_mutex_lock(q->mutex);
  apr_status_t st = takeOldest(q, item);
  apr_thread_mutex_unlock(q->mutex);
  return st;
}

apr_status_t pointerQueueTerm(PointerQueue* q) {
  apr_thread_mutex_lock(q->mutex);
  q->terminated = true;
  // Broadcast so that every blocked pop sees terminated and returns, not just one.
  apr_thread_cond_broadcast(q->notEmpty);
  apr_thread_mutex_unlock(q->mutex);
  return APR_SUCCESS;
}

unsigned pointerQueueSize(PointerQueue* q) {
  apr_thread_mutex_lock(q->mutex);
  unsigned n = q->count;
  apr_thread_mutex_unlock(q->mutex);
  return n;
}
