/*
 * Drives the worker with a test body that pops until told to stop and records each non-null item
 * in order, along with the last pop result. A gate mutex can hold the body so the worker stays
 * busy. Tests cover ordered delivery with leftovers drained after stop, capacities zero and one,
 * stopping with a full queue, a queue terminated in advance, draining past stop markers, invalid
 * arguments, and destroying a running worker without stopping it.
 */
#include "runtime/orva_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <mutex>
#include <vector>

#include "common/result_code.h"

namespace {

// What a worker body saw: the items it processed, in order, and how it ended.
struct Seen {
  OrvaThread worker = nullptr;
  std::mutex m;
  std::vector<intptr_t> items;
  // Written under m by the body; tests read it only after the join that stopOrvaThread or
  // destroyOrvaThread performs.
  int lastRc = 1;
  apr_thread_mutex_t* gate = nullptr;  // held by the test to keep the body busy
};

void* APR_THREAD_FUNC body(apr_thread_t*, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  for (;;) {
    void* item = nullptr;
    int32_t stop = 0;
    int rc = threadQueuePopWait(seen->worker, &item, &stop, nullptr);
    {
      std::lock_guard<std::mutex> g(seen->m);
      seen->lastRc = rc;
    }
    // A failed pop without the stop flag means the queue was terminated, so the body ends. With
    // the flag set it falls through, so an item popped in that call is still recorded before the
    // break.
    if (!stop && rc != RC_OK) break;
    // Blocking on the gate the test holds keeps the worker busy with the item it just popped, so
    // the test can fill the queue behind it.
    if (seen->gate) {
      apr_thread_mutex_lock(seen->gate);
      apr_thread_mutex_unlock(seen->gate);
    }
    if (item) {  // an item popped with the stop flag set is still ours
      std::lock_guard<std::mutex> g(seen->m);
      seen->items.push_back(reinterpret_cast<intptr_t>(item));
    }
    if (stop) break;
  }
  return nullptr;
}

void* item(intptr_t n) { return reinterpret_cast<void*>(n); }

std::vector<intptr_t> drained;
void collect(void* it, LogHandle) { drained.push_back(reinterpret_cast<intptr_t>(it)); }

class OrvaThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { destroyOrvaThread(&seen_.worker, nullptr); }
  void create(int32_t capacity) { ASSERT_EQ(createOrvaThread(&seen_.worker, capacity, nullptr), RC_OK); }
  void start() { ASSERT_EQ(startOrvaThread(seen_.worker, body, &seen_, nullptr), RC_OK); }
  Seen seen_;
};

}  // namespace

TEST_F(OrvaThreadTest, ItemsArriveInOrderAndStopJoins) {
  create(64);
  start();
  for (intptr_t i = 1; i <= 50; ++i) ASSERT_EQ(threadQueuePush(seen_.worker, item(i), nullptr), RC_OK);
  // The stop flag is read after every pop, so items still queued may be left
  // for the owner to drain; none is lost and order is kept.
  EXPECT_EQ(stopOrvaThread(seen_.worker, nullptr), RC_OK);
  // stopOrvaThread clears the thread only after joining, so null here shows the join took place.
  EXPECT_EQ(seen_.worker->thread, nullptr);
  drained.clear();
  EXPECT_EQ(threadQueueDrain(seen_.worker, collect, nullptr), RC_OK);
  std::vector<intptr_t> all = seen_.items;
  all.insert(all.end(), drained.begin(), drained.end());
  std::vector<intptr_t> want;
  for (intptr_t i = 1; i <= 50; ++i) want.push_back(i);
  EXPECT_EQ(all, want);
}

TEST_F(OrvaThreadTest, CapacityZeroIsAlwaysFullAndStillStops) {
  create(0);
  start();
  EXPECT_EQ(threadQueuePush(seen_.worker, item(1), nullptr), RC_QUEUE_FULL);
  // The worker sleeps on an empty queue that takes no marker: stopping must
  // terminate the queue rather than hang.
  EXPECT_EQ(stopOrvaThread(seen_.worker, nullptr), RC_OK);
  // The worker could wake only through the terminated queue, so its last pop reported the queue
  // missing.
  EXPECT_EQ(seen_.lastRc, RC_QUEUE_MISSING);
}

TEST_F(OrvaThreadTest, CapacityOneRefusesSecondItemUntilTaken) {
  create(1);
  EXPECT_EQ(threadQueuePush(seen_.worker, item(1), nullptr), RC_OK);
  EXPECT_EQ(threadQueuePush(seen_.worker, item(2), nullptr), RC_QUEUE_FULL);
  void* got = nullptr;
  int32_t stop = -1;
  // No thread was started, so the test pops by itself; an item is waiting, so the call returns at
  // once.
  EXPECT_EQ(threadQueuePopWait(seen_.worker, &got, &stop, nullptr), RC_OK);
  EXPECT_EQ(got, item(1));
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(threadQueuePush(seen_.worker, item(2), nullptr), RC_OK);
}

TEST_F(OrvaThreadTest, StopWithFullQueueLosesNothing) {
  create(3);
  ASSERT_EQ(apr_thread_mutex_create(&seen_.gate, APR_THREAD_MUTEX_DEFAULT, seen_.worker->pool), APR_SUCCESS);
  apr_thread_mutex_lock(seen_.gate);
  start();
  ASSERT_EQ(threadQueuePush(seen_.worker, item(1), nullptr), RC_OK);
  // Wait until the worker holds item 1 (blocked on the gate), then fill up.
  while (pointerQueueSize(seen_.worker->queue) != 0) apr_thread_yield();
  for (intptr_t i = 2; i <= 4; ++i) ASSERT_EQ(threadQueuePush(seen_.worker, item(i), nullptr), RC_OK);
  ASSERT_EQ(threadQueuePush(seen_.worker, item(5), nullptr), RC_QUEUE_FULL);

  std::atomic<bool> stopped{false};
  // Stop runs on another thread because it joins the worker, which cannot finish until the gate is
  // released below. With the queue full, the stop goes ahead without a marker.
  std::thread stopper([&] {
    stopOrvaThread(seen_.worker, nullptr);
    stopped = true;
  });
  apr_thread_mutex_unlock(seen_.gate);
  stopper.join();
  EXPECT_TRUE(stopped);
  drained.clear();
  threadQueueDrain(seen_.worker, collect, nullptr);
  std::vector<intptr_t> all = seen_.items;
  all.insert(all.end(), drained.begin(), drained.end());
  // Items recorded by the worker, followed by the drained rest, must give 1 to 4 in order; item 5
  // was refused.
  EXPECT_EQ(all, (std::vector<intptr_t>{1, 2, 3, 4}));
}

TEST_F(OrvaThreadTest, TerminatedQueueFailsFastAndStopStillReturns) {
  create(4);
  start();
  ASSERT_EQ(pointerQueueTerm(seen_.worker->queue), APR_SUCCESS);
  EXPECT_EQ(threadQueuePush(seen_.worker, item(1), nullptr), RC_QUEUE_MISSING);
  void* got = item(9);
  int32_t stop = 0;
  EXPECT_EQ(threadQueuePopWait(seen_.worker, &got, &stop, nullptr), RC_QUEUE_MISSING);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(stopOrvaThread(seen_.worker, nullptr), RC_OK);
  EXPECT_EQ(seen_.lastRc, RC_QUEUE_MISSING);
}

TEST_F(OrvaThreadTest, DrainSkipsStopMarkersAndEmptyQueue) {
  create(4);
  drained.clear();
  EXPECT_EQ(threadQueueDrain(seen_.worker, collect, nullptr), RC_OK);
  EXPECT_TRUE(drained.empty());
  threadQueuePush(seen_.worker, item(7), nullptr);
  // Null goes in as an ordinary item; the drain removes it without calling collect.
  threadQueuePush(seen_.worker, nullptr, nullptr);
  threadQueuePush(seen_.worker, item(8), nullptr);
  EXPECT_EQ(threadQueueDrain(seen_.worker, collect, nullptr), RC_OK);
  EXPECT_EQ(drained, (std::vector<intptr_t>{7, 8}));
  EXPECT_EQ(pointerQueueSize(seen_.worker->queue), 0u);
}

TEST(OrvaThreadEdges, InvalidArgumentsAndNullDestroy) {
  // A non-null start value shows that create nulls *worker even when it rejects the capacity.
  OrvaThread w = reinterpret_cast<OrvaThread>(1);
  EXPECT_EQ(createOrvaThread(&w, -1, nullptr), RC_INVALID_PARAM);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(destroyOrvaThread(&w, nullptr), RC_OK);
  EXPECT_EQ(stopOrvaThread(nullptr, nullptr), RC_OK);
  EXPECT_EQ(threadQueuePush(nullptr, nullptr, nullptr), RC_QUEUE_MISSING);
}

TEST(OrvaThreadEdges, DestroyWithoutStopEndsTheWorker) {
  Seen seen;
  ASSERT_EQ(createOrvaThread(&seen.worker, 2, nullptr), RC_OK);
  ASSERT_EQ(startOrvaThread(seen.worker, body, &seen, nullptr), RC_OK);
  EXPECT_EQ(destroyOrvaThread(&seen.worker, nullptr), RC_OK);
  EXPECT_EQ(seen.worker, nullptr);
  EXPECT_EQ(seen.lastRc, RC_QUEUE_MISSING);
}
