// A bounded FIFO queue of pointers for any number of producers and
// consumers, on APR's thread mutex and condition variable and living in a
// pool (destroying the pool releases it). Pushes never wait; pop waits while
// the queue is empty; terminating it wakes every waiter for good.
// The statuses are those of APR-util's apr_queue, which it replaces so that
// the programs need not load that library: APR_EAGAIN full (push) or empty
// (trypop), APR_EOF terminated, APR_ENOMEM at creation.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

struct PointerQueue;

apr_status_t pointerQueueCreate(PointerQueue** queue, unsigned capacity, apr_pool_t* pool);
apr_status_t pointerQueueTryPush(PointerQueue* queue, void* item);
// Waits for the oldest item; APR_EOF once the queue is terminated, even
// with items left in it.
apr_status_t pointerQueuePop(PointerQueue* queue, void** item);
apr_status_t pointerQueueTryPop(PointerQueue* queue, void** item);
apr_status_t pointerQueueTerm(PointerQueue* queue);
unsigned pointerQueueSize(PointerQueue* queue);
