#include "runtime/pointer_queue.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

void* item(intptr_t n) { return reinterpret_cast<void*>(n); }

class PointerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS); }
  void TearDown() override { apr_pool_destroy(pool_); }
  PointerQueue* make(unsigned capacity) {
    PointerQueue* q = nullptr;
    EXPECT_EQ(pointerQueueCreate(&q, capacity, pool_), APR_SUCCESS);
    return q;
  }
  apr_pool_t* pool_ = nullptr;
};

}  // namespace

// Pushes and pops in uneven runs carry the ring's ends round it many times:
// order is kept, a full queue refuses at once, an empty one says so.
TEST_F(PointerQueueTest, KeepsOrderRoundTheRingAndReportsFullAndEmpty) {
  PointerQueue* q = make(3);
  std::vector<intptr_t> pushed, popped;
  intptr_t next = 1;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 1 + round % 4; ++i) {
      apr_status_t st = pointerQueueTryPush(q, item(next));
      if (pushed.size() - popped.size() == 3) {
        EXPECT_TRUE(APR_STATUS_IS_EAGAIN(st));
        continue;
      }
      ASSERT_EQ(st, APR_SUCCESS);
      pushed.push_back(next++);
    }
    EXPECT_EQ(pointerQueueSize(q), pushed.size() - popped.size());
    for (int i = 0; i < 1 + (round * 2) % 3; ++i) {
      void* got = nullptr;
      apr_status_t st = pointerQueueTryPop(q, &got);
      if (pushed.size() == popped.size()) {
        EXPECT_TRUE(APR_STATUS_IS_EAGAIN(st));
        continue;
      }
      ASSERT_EQ(st, APR_SUCCESS);
      popped.push_back(reinterpret_cast<intptr_t>(got));
    }
  }
  for (void* got = nullptr; pointerQueueTryPop(q, &got) == APR_SUCCESS;) popped.push_back(reinterpret_cast<intptr_t>(got));
  EXPECT_GT(pushed.size(), 20u);
  EXPECT_EQ(popped, pushed);
}

TEST_F(PointerQueueTest, CapacityZeroIsFullAndEmptyAtOnce) {
  PointerQueue* q = make(0);
  void* got = item(5);
  EXPECT_TRUE(APR_STATUS_IS_EAGAIN(pointerQueueTryPush(q, item(1))));
  EXPECT_TRUE(APR_STATUS_IS_EAGAIN(pointerQueueTryPop(q, &got)));
  EXPECT_EQ(got, item(5));
}

// Terminating wakes a waiting consumer with EOF, and every later call fails
// the same way, items left in the queue or not.
TEST_F(PointerQueueTest, TerminationWakesTheWaiterAndEndsTheQueue) {
  PointerQueue* q = make(2);
  apr_status_t waited = APR_SUCCESS;
  std::thread consumer([&] {
    void* got = nullptr;
    waited = pointerQueuePop(q, &got);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // usually asleep by now; either way it ends
  ASSERT_EQ(pointerQueueTerm(q), APR_SUCCESS);
  consumer.join();
  EXPECT_TRUE(APR_STATUS_IS_EOF(waited));
  void* got = nullptr;
  EXPECT_TRUE(APR_STATUS_IS_EOF(pointerQueueTryPush(q, item(1))));
  EXPECT_TRUE(APR_STATUS_IS_EOF(pointerQueuePop(q, &got)));
  EXPECT_TRUE(APR_STATUS_IS_EOF(pointerQueueTryPop(q, &got)));
}

TEST_F(PointerQueueTest, AWaitingConsumerGetsTheNextItem) {
  PointerQueue* q = make(1);
  void* got = nullptr;
  std::thread consumer([&] { EXPECT_EQ(pointerQueuePop(q, &got), APR_SUCCESS); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(pointerQueueTryPush(q, item(7)), APR_SUCCESS);
  consumer.join();
  EXPECT_EQ(got, item(7));
}
