/*
 * Tests the pool wrappers. A child pool created under a parent is linked to that parent and can
 * allocate. Destroying the parent nulls the pointer and tolerates repeats and a null argument. A
 * file opened in a pool is closed when the pool goes, which shows as fcntl failing on its
 * descriptor.
 */
#include "runtime/mem_pool.h"

#include <apr_file_io.h>
#include <apr_portable.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "common/result_code.h"

TEST(MemPool, CreateChildAndDestroyTwice) {
  apr_pool_t* parent = nullptr;
  ASSERT_EQ(memPoolCreate(&parent, nullptr, 0, nullptr), RC_OK);
  ASSERT_NE(parent, nullptr);
  apr_pool_t* child = nullptr;
  ASSERT_EQ(memPoolCreate(&child, parent, 16, nullptr), RC_OK);
  EXPECT_EQ(apr_pool_parent_get(child), parent);
  EXPECT_NE(apr_palloc(child, 100), nullptr);

  EXPECT_EQ(memPoolDestroy(&parent, nullptr), RC_OK);  // takes the child with it
  EXPECT_EQ(parent, nullptr);
  // The second destroy sees the null pointer and does nothing.
  EXPECT_EQ(memPoolDestroy(&parent, nullptr), RC_OK);
  EXPECT_EQ(memPoolDestroy(nullptr, nullptr), RC_OK);
}

TEST(MemPool, DestroyClosesFilesOpenedInIt) {
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(memPoolCreate(&pool, nullptr, 32, nullptr), RC_OK);
  apr_file_t* f = nullptr;
  ASSERT_EQ(apr_file_open(&f, "/dev/null", APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool), APR_SUCCESS);
  apr_os_file_t fd;
  apr_os_file_get(&fd, f);
  ASSERT_NE(fcntl(fd, F_GETFD), -1);
  memPoolDestroy(&pool, nullptr);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}
