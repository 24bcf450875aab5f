#include "lan/tools/diagnostics/messages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/file_text.h"
#include "tests/test_dir.h"

namespace sitediag {
namespace {

// Standard error and output go to files while f runs (no terminal: the
// progress line is never shown, as through a pipe).
template <class F>
std::string captured(FILE* stream, F f) {
  TestDir dir("messages");
  const std::string path = (dir / "out").string();
  fflush(stream);
  const int saved = dup(fileno(stream));
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, fileno(stream));
  close(file);
  f();
  fflush(stream);
  dup2(saved, fileno(stream));
  close(saved);
  return readFileText(path);
}

TEST(Messages, OneLineWithTheNameOrExactlyAsGiven) {
  EXPECT_EQ(captured(stderr, [] { sayError("cannot lock %s: %s", "/run/x", "Permission denied"); }),
            "sitediag: cannot lock /run/x: Permission denied\n");
  EXPECT_EQ(captured(stderr, [] { sayFinalError("%s", ""); }), "sitediag: \n");
  EXPECT_EQ(captured(stdout, [] { sayLegacyLine(stdout, "File open error for %s, continuing...\n", "f"); }),
            "File open error for f, continuing...\n");
  const std::string longText(5000, 'x');
  EXPECT_EQ(captured(stderr, [&] { sayError("%s", longText.c_str()); }), "sitediag: " + longText + "\n");
  // A hint for a person: nothing when standard error is no terminal.
  EXPECT_EQ(captured(stderr, [] { sayNote("waiting for pid %d", 7); }), "");
}

}  // namespace
}  // namespace sitediag
