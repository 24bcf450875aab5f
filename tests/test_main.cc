// Shared main of every unit-test binary: APR must be initialised once per
// process before any pool is made.
#include <apr_general.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  apr_app_initialize(&argc, const_cast<const char* const**>(&argv), nullptr);
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  apr_terminate();
  return rc;
}
