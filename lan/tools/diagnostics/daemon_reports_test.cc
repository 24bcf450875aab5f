#include "lan/tools/diagnostics/daemon_reports.h"

#include <gtest/gtest.h>

#include <string>

namespace sitediag {
namespace {

std::string grep(const std::string& log, const char* pattern) {
  FILE* in = fmemopen(const_cast<char*>(log.data()), log.size(), "r");
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  grepPieces(in, pattern, out);
  fclose(in);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(GrepPieces, MatchesWithinPiecesOf179Characters) {
  std::string head = "Dec 14 RelayHarbourd[1]: " + std::string(154, 'a');  // 179 characters
  ASSERT_EQ(head.size(), 179u);
  std::string longLine = head + std::string(121, 'b') + "\n";                 // 300 characters
  EXPECT_EQ(grep(longLine, "RelayH"), head);  // only the first piece, no newline
  std::string tail = std::string(179, 'c') + "xx RelayH end\n";
  EXPECT_EQ(grep(tail, "RelayH"), "xx RelayH end\n");
  // A match split across the piece boundary is not found, as in pieces.
  std::string split = std::string(176, 'd') + "RelayH\n";
  EXPECT_EQ(grep(split, "RelayH"), "");
  EXPECT_EQ(grep("one RelayH\nnone\ntwo RelayH\n", "RelayH"), "one RelayH\ntwo RelayH\n");
  EXPECT_EQ(grep("", "RelayH"), "");
}

}  // namespace
}  // namespace sitediag
