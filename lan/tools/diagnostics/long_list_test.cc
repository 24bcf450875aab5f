/*
 * Checks formatLongList column by column against hand-built lines, checks that dates are UTC
 * whatever TZ says, and checks the failure marker and the numeric fallback for unknown user and
 * group ids.
 */
#include "lan/tools/diagnostics/long_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace sitediag {
namespace {

TEST(LongList, TypePermissionsPaddingAndUtcDate) {
  struct Case {
    mode_t mode;
    off_t size;
    const char* user;
    const char* group;
    const char* perms;
    int namePad;  // blanks after "user group "
    int sizePad;  // blanks before the size
  };
  // namePad is 18 minus len(user)+len(group) when that sum is 7 to 16, else 1; sizePad is 9 minus
  // the digits past the first, floored at 1.
  const Case cases[] = {
      {S_IFDIR | 0755, 4096, "root", "root", "drwxr-xr-x", 10, 6},
      {S_IFDIR | 01777, 4096, "root", "root", "drwxrwxrwx", 10, 6},  // sticky bit not shown
      {S_IFREG | 06644, 0, "root", "root", "-rw-r--r--", 10, 9},     // set-id bits not shown
      {S_IFREG | 0600, 9, "root", "root", "-rw-------", 10, 9},
      {S_IFREG | 0600, 10, "root", "root", "-rw-------", 10, 8},
      {S_IFREG | 0600, 123456789, "root", "root", "-rw-------", 10, 1},
      {S_IFREG | 0600, 12345678, "root", "root", "-rw-------", 10, 2},
      {S_IFREG | 0600, 1234567890123, "root", "root", "-rw-------", 10, 1},
      {S_IFREG | 0644, 10, "abc", "defg", "-rw-r--r--", 11, 8},               // L=7
      {S_IFREG | 0644, 10, "a", "bcde", "-rw-r--r--", 1, 8},                  // L=5
      {S_IFREG | 0644, 10, "abcdefgh", "abcdefgh", "-rw-r--r--", 2, 8},       // L=16
      {S_IFREG | 0644, 10, "abcdefghij", "abcdefghij", "-rw-r--r--", 1, 8},   // L=20
      {S_IFCHR | 0666, 0, "root", "root", "crw-rw-rw-", 10, 9},
      {S_IFBLK | 0660, 0, "root", "disk", "brw-rw----", 10, 9},
      {S_IFIFO | 0123, 0, "root", "root", "p--x-w--wx", 10, 9},
      {S_IFSOCK | 0777, 0, "root", "root", "srwxrwxrwx", 10, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.perms) + " " + std::to_string(c.size));
    struct stat st;
    // Zeroed so that only mode, size and mtime differ between cases.
    memset(&st, 0, sizeof st);
    st.st_mode = c.mode;
    st.st_size = c.size;
    st.st_mtime = 1709596800;  // 2024-03-05 00:00:00 UTC
    // For the first case this gives drwxr-xr-x, two blanks, "root root ", 10 blanks, 6 blanks,
    // 4096, two blanks, then the date and two blanks.
    std::string want = std::string(c.perms) + "  " + c.user + " " + c.group + " " + std::string(c.namePad, ' ') +
                       std::string(c.sizePad, ' ') + std::to_string(c.size) + "  Tue Mar 05 2024  ";
    EXPECT_EQ(formatLongList(&st, c.user, c.group), want);
  }
}

TEST(LongList, DateIsUtcNotLocal) {
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_mode = S_IFREG | 0644;
  st.st_mtime = 1709596800 - 1;  // 23:59:59 UTC the day before
  // Tokyo is ahead of UTC, so local time would already be Tuesday; finding Monday shows the date
  // is taken in UTC.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_NE(formatLongList(&st, "root", "root").find("Mon Mar 04 2024  "), std::string::npos);
  // Restored so that later tests see the default zone again.
  unsetenv("TZ");
  tzset();
}

TEST(LongList, FailedStatusQueryWritesNothingButTheMarker) {
  EXPECT_EQ(formatLongList(nullptr, "", ""), "????  ");
}

TEST(LongList, UnknownIdsShowAsNumbers) {
  // Relies on the test host having root as uid 0 and no entry for 3999999.
  EXPECT_EQ(userName(0), "root");
  EXPECT_EQ(userName(3999999), "3999999");
  EXPECT_EQ(groupName(3999999), "3999999");
}

}  // namespace
}  // namespace sitediag
