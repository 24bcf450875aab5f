/*
 * Tests the parsing of descriptor link text, the owner column printed from a hand-built map,
 * building the map from a fake /proc tree, and finding this process's own socket in the real
 * /proc. The fake tree mixes pids with a non-pid name and a zero name to check which entries the
 * walk visits.
 */
#include "lan/tools/diagnostics/socket_owners.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lan/tools/diagnostics/handles.h"
#include "tests/test_dir.h"

namespace sitediag {
namespace {

TEST(SocketInode, OnlyTheSocketLinkForm) {
  struct Case { const char* link; const char* want; };
  // "socket:[0]" is a valid inode text; "socket:[]" is too short and "xsocket:[1]" fails the
  // prefix.
  const Case cases[] = {{"socket:[4711]", "4711"}, {"socket:[0]", "0"},   {"socket:[]", ""},
                        {"socket:[12a]", ""},      {"pipe:[4711]", ""},   {"/dev/null", ""},
                        {"socket:[4711", ""},      {"xsocket:[1]", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(socketInode(c.link), c.want);
  }
}

// Captures what printPIDandProgramName writes through an in-memory stream, whose buffer is
// complete only after fclose.
std::string ownerColumn(const SocketOwners& o, const std::string& inode) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  printPIDandProgramName(o, inode, f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(PrintPIDandProgramName, SameTextAsAWalkAtThisRow) {
  SocketOwners o;
  o.procOpened = true;
  o.byInode["100"] = {2, "812", "cupsd\n"};
  o.byInode["200"] = {5, "9", "-\n"};
  // Unreadable entries at 1 and 3: the owner at 2 follows only the first, the one at 5 both, and a
  // missing inode gets both before "-".
  o.unreadable = {{1, "/proc/7/fd"}, {3, "/proc/30/fd"}};
  EXPECT_EQ(ownerColumn(o, "100"), "can't open directory /proc/7/fd, continuing...\n812/cupsd\n");
  EXPECT_EQ(ownerColumn(o, "200"),
            "can't open directory /proc/7/fd, continuing...\ncan't open directory /proc/30/fd, continuing...\n9/-\n");
  EXPECT_EQ(ownerColumn(o, "0"),
            "can't open directory /proc/7/fd, continuing...\ncan't open directory /proc/30/fd, continuing...\n-\n");
  SocketOwners none;
  // A default SocketOwners has procOpened false, so only the fixed /proc/ error line and "-" are
  // written.
  EXPECT_EQ(ownerColumn(none, "100"), "can't open directory /proc/, continuing...\n-\n");
}

TEST(BuildSocketOwners, IndexesSocketLinksOfAFakeProc) {
  TestDir proc("fakeproc");
  std::filesystem::create_directories(proc / "812/fd");
  std::ofstream(proc / "812/comm") << "cupsd\n";
  symlink("socket:[4711]", (proc / "812/fd/3").c_str());
  symlink("socket:[4712]", (proc / "812/fd/4").c_str());
  symlink("/dev/null", (proc / "812/fd/0").c_str());
  // 813 has no fd directory and goes to unreadable; "self" and "0" fail isPid, so only 812's two
  // sockets are indexed.
  std::filesystem::create_directories(proc / "813");  // no fd directory: unreadable
  std::filesystem::create_directories(proc / "self/fd");
  symlink("socket:[9999]", (proc / "self/fd/1").c_str());  // not a pid: never walked
  std::filesystem::create_directories(proc / "0/fd");
  symlink("socket:[8888]", (proc / "0/fd/1").c_str());
  SocketOwners o;
  buildSocketOwners(o, (proc.path() + "/").c_str());
  ASSERT_TRUE(o.procOpened);
  ASSERT_EQ(o.byInode.size(), 2u);
  EXPECT_EQ(o.byInode.at("4711").pid, "812");
  EXPECT_EQ(o.byInode.at("4712").comm, "cupsd\n");
  ASSERT_EQ(o.unreadable.size(), 1u);
  EXPECT_EQ(o.unreadable[0].second, proc.path() + "/813/fd");

  // A rebuild starts from an empty SocketOwners, so a directory that fails to open leaves
  // procOpened false.
  buildSocketOwners(o, (proc / "nonexistent/").c_str());
  EXPECT_FALSE(o.procOpened);
}

TEST(BuildSocketOwners, FindsOurOwnSocketInTheRealProc) {
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(s);
  struct stat st;
  ASSERT_EQ(fstat(s.get(), &st), 0);
  SocketOwners o;
  buildSocketOwners(o);
  // A socket's descriptor link names the same inode fstat reports as st_ino.
  auto it = o.byInode.find(std::to_string(st.st_ino));
  ASSERT_NE(it, o.byInode.end());
  // Another process may share it only if it came first in /proc order.
  EXPECT_EQ(it->second.pid, std::to_string(getpid()));
}

}  // namespace
}  // namespace sitediag
