#include "common/locked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "common/file_io.h"
#include "tests/test_dir.h"
#include "tests/file_text.h"

namespace {

namespace fs = std::filesystem;

size_t entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(LockedFile, ReplaceKeepsModeAndLinkAndLeavesNothingBehind) {
  TestDir dir;
  const std::string target = dir.path() + "/real.conf", link = dir.path() + "/link.conf";
  writeFileText(target, "old text");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("real.conf", link.c_str()), 0);

  LockedFile f;
  ASSERT_EQ(f.open(link, O_RDWR | O_CREAT, 0666, LOCK_EX), 0);
  EXPECT_FALSE(f.created());
  ASSERT_EQ(f.replace("new text", 8), 0);
  ASSERT_EQ(f.close(), 0);

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFileText(target), "new text");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(entries(dir.path()), 2u);  // no temporary file left
}

TEST(LockedFile, FileCreatedByTheOpenIsWrittenOwnerOnly) {
  TestDir dir;
  const std::string path = dir.path() + "/new.conf";
  mode_t old = ::umask(0);
  LockedFile f;
  int rc = f.open(path, O_RDWR | O_CREAT, 0666, LOCK_EX);
  ::umask(old);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(f.created());
  ASSERT_EQ(f.replace("x", 1), 0);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(LockedFile, SpecialFilesAreRefusedWithoutWaiting) {
  TestDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* path;
    int flags;
  };
  const Case cases[] = {{fifo.c_str(), O_RDONLY}, {fifo.c_str(), O_RDWR | O_CREAT}, {"/dev/null", O_RDONLY},
                        {dir.path().c_str(), O_RDONLY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LockedFile f;
    int rc = f.open(c.path, c.flags, 0600, LOCK_EX);
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.lockFailed());
  }
  LockedFile missing;
  EXPECT_EQ(missing.open(dir.path() + "/none", O_RDONLY, 0, LOCK_EX), ENOENT);
  EXPECT_FALSE(fs::exists(dir.path() + "/none"));
}

// A holder that waited on the old file while it was replaced ends up with
// the new one: it never reads text that is no longer the file's.
TEST(LockedFile, WaiterFollowsTheReplacement) {
  TestDir dir;
  const std::string path = dir.path() + "/shared.conf";
  writeFileText(path, "first");
  LockedFile writer;
  ASSERT_EQ(writer.open(path, O_RDWR, 0, LOCK_EX), 0);

  std::atomic<bool> locked{false};
  std::string seen;
  std::thread reader([&] {
    LockedFile r;
    if (r.open(path, O_RDONLY, 0, LOCK_SH) != 0) return;
    locked = true;
    char buf[32] = {};
    ssize_t n = ::pread(r.fd(), buf, sizeof buf - 1, 0);
    if (n > 0) seen.assign(buf, static_cast<size_t>(n));
  });
  usleep(100 * 1000);
  EXPECT_FALSE(locked.load());  // waits for the writer
  ASSERT_EQ(writer.replace("second", 6), 0);
  ASSERT_EQ(writer.close(), 0);
  reader.join();
  EXPECT_EQ(seen, "second");
}

TEST(LockedFile, FailedReplaceLeavesTheOldFile) {
  TestDir dir;
  const std::string path = dir.path() + "/kept.conf";
  writeFileText(path, "old text that must survive");
  LockedFile f;
  ASSERT_EQ(f.open(path, O_RDWR, 0, LOCK_EX), 0);

  // A file size limit makes the write fail part way, as a full disk would.
  std::string big(64 * 1024, 'x');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = f.replace(big.data(), big.size());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(rc, EFBIG);
  EXPECT_EQ(readFileText(path), "old text that must survive");
  EXPECT_EQ(entries(dir.path()), 1u);
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A command's standard output (tools nobody here wrote: getfacl, getfattr, stat).
std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string carried(const std::string& path) {
  return output("getfacl -p '" + path + "' 2>&1; getfattr -d -m - '" + path + "' 2>&1; stat -c '%u:%g %a' '" +
                path + "'");
}

ino_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// What a child process saw, in memory shared with the test.
struct Seen {
  int rc = -1;
  bool inPlace = false;
  ReplaceReport::Step step = ReplaceReport::Step::None;
  int cause = 0;
  char text[9000] = "";  // the file's text afterwards, as the child sees it
};

// Runs f in a child process; its exit status, or 128 + the signal that ended it.
template <class F>
int inChild(F f) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) _exit(f());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// In the child: a mount namespace of its own, so nothing it mounts reaches
// the host.
bool ownMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool becomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0;
}

// The new file takes everything the old one carries: owner, group, mode,
// ACL (with its mask), extended attributes; and nothing the directory would
// give a new file (its group when setgid, its default ACL).
TEST(LockedFile, ReplaceKeepsOwnerGroupAclAndAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (chown, setgid directory)";
  struct Case {
    const char* what;
    const char* setup;  // D: the directory, F: the file
  };
  const Case cases[] = {
      {"access ACL with a mask", "setfacl -m u:65534:rw,m::r \"$F\""},
      {"user attribute", "setfattr -n user.orva -v kept \"$F\""},
      {"setgid directory of another group", "chgrp 65534 \"$D\" && chmod g+s \"$D\""},
      {"default ACL on the directory, none on the file", "setfacl -d -m u:65534:rwx \"$D\""},
      {"another owner and group", "chown 65534:100 \"$F\""},
      {"all at once", "chown 65534:100 \"$F\" && setfacl -m u:1000:r,g:65534:rw \"$F\" && "
                      "setfattr -n user.a -v 1 \"$F\" && chgrp 65534 \"$D\" && chmod g+s \"$D\" && "
                      "setfacl -d -m u:65534:rwx \"$D\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    const std::string path = dir.path() + "/real.conf";
    writeFileText(path, "old text");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::string setup = std::string("D='") + dir.path() + "'; F='" + path + "'; " + c.setup;
    ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
    const std::string before = carried(path);
    const ino_t oldInode = inode(path);

    LockedFile f;
    ASSERT_EQ(f.open(path, O_RDWR, 0, LOCK_EX), 0);
    ASSERT_EQ(f.replace("new text", 8), 0);
    EXPECT_FALSE(f.lastReplace().inPlace);
    ASSERT_EQ(f.close(), 0);

    EXPECT_EQ(readFileText(path), "new text");
    EXPECT_NE(inode(path), oldInode);  // replaced, not rewritten
    EXPECT_EQ(carried(path), before);
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

// Copies left by writers that died: every one is removed under the lock,
// those of an older program and a fresh pid namespace's (this pid) too; a
// copy still locked by its writer stays, and so do names that are not
// copies.
TEST(LockedFile, StaleCopiesOfDeadWritersAreRemoved) {
  TestDir dir;
  const std::string path = dir.path() + "/real.conf";
  writeFileText(path, "old text");
  std::set<std::string> stale = {"real.conf.new-1234-0", "real.conf.new-77-0123456789abcdef"};
  for (int i = 0; i < 100; ++i) stale.insert("real.conf.new-" + std::to_string(::getpid()) + "-" + std::to_string(i));
  const std::set<std::string> kept = {"real.conf", "real.conf.new-5-live", "real.conf.bak", "real.conf.new-x",
                                      "other.conf.new-1-0"};
  for (const auto& n : stale) writeFileText(dir / n, "proxy password");
  for (const auto& n : kept)
    if (n != "real.conf") writeFileText(dir / n, "x");
  UniqueFd live(::open((dir / "real.conf.new-5-live").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

  LockedFile f;
  ASSERT_EQ(f.open(path, O_RDWR, 0, LOCK_EX), 0);
  ASSERT_EQ(f.replace("new text", 8), 0);
  EXPECT_EQ(names(dir.path()), kept);
  EXPECT_EQ(readFileText(path), "new text");
}

// INT, TERM or HUP while the new text is written: the program ends through
// the signal as before, the old file is whole and nothing is left beside
// it. Both kinds of copy: unnamed, and named (no /proc to link an unnamed
// file through, and not root).
TEST(LockedFile, SignalsLeaveNoCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace without /proc)";
  const std::string big(48u << 20, 'x');
  for (bool named : {false, true}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(named ? "named copy, " : "unnamed copy, ") + strsignal(sig));
      TestDir dir;
      const std::string path = dir.path() + "/real.conf";
      writeFileText(path, "old text");
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      std::fflush(nullptr);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        if (named && (!ownMounts() || ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || !becomeNobody()))
          _exit(20);
        LockedFile f;
        if (f.open(path, O_RDWR, 0, LOCK_EX) != 0) _exit(21);
        (void)!::write(ready[1], "r", 1);
        f.replace(big.data(), big.size());
        _exit(0);
      }
      ::close(ready[1]);
      char c = 0;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
      ::close(ready[0]);
      if (named) {
        // The copy's name has appeared: the signal lands while it exists.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (entries(dir.path()) < 2 && std::chrono::steady_clock::now() < until) usleep(200);
        EXPECT_EQ(entries(dir.path()), 2u);
      } else {
        usleep(5 * 1000);
      }
      ::kill(pid, sig);
      int st = 0;
      ::waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
      EXPECT_EQ(readFileText(path), "old text");
      EXPECT_EQ(names(dir.path()), std::set<std::string>{"real.conf"});
    }
  }
  // The handlers are the replacement's only: the program's own come back.
  struct sigaction mine {}, now {};
  mine.sa_handler = [](int) {};
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, &mine, &saved), 0);
  TestDir dir;
  LockedFile f;
  ASSERT_EQ(f.open(dir.path() + "/x.conf", O_RDWR | O_CREAT, 0600, LOCK_EX), 0);
  ASSERT_EQ(f.replace("x", 1), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &saved, &now), 0);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
}

// When no new file can take the old one's place, the text is written over
// the old one, under the lock, through a journal that is gone afterwards,
// and the report says why; a write that fails there puts the old text back.
TEST(LockedFile, InPlaceWhenNoNewFileCanTakeThePlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (bind mount, another user)";
  using Step = ReplaceReport::Step;
  struct Case {
    const char* what;
    bool bindMount;    // the file is a mount point of its own (containers)
    bool readOnlyDir;  // ... on a directory mounted read-only
    bool full;         // ... on a file system with no room for the new text
    bool asNobody;     // the file's owner, not root, replaces it
    mode_t dirMode;
    gid_t fileGroup;
    int rc;
    Step step;
    int cause;
  };
  const std::string longer(8192, 'n');
  const Case cases[] = {
      {"bind-mounted file", true, false, false, false, 0755, 0, 0, Step::Rename, EBUSY},
      {"file mounted writable on a read-only directory", true, true, false, false, 0755, 0, 0, Step::Create, EROFS},
      {"owner may not write the directory", false, false, false, true, 0755, 65534, 0, Step::Create, EACCES},
      {"group the owner is not in", false, false, false, true, 0777, 0, 0, Step::Owner, EPERM},
      {"bind-mounted from a full file system", true, false, true, false, 0755, 0, ENOSPC, Step::Rename, EBUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir, outside;
    const std::string path = dir.path() + "/real.conf", small = outside.path() + "/small";
    const std::string source = c.full ? small + "/mounted.conf" : outside.path() + "/mounted.conf";
    const std::string journal = outside.path() + "/state";
    const std::string old = "old text\n";
    writeFileText(path, old);
    ASSERT_EQ(::chown(path.c_str(), c.asNobody ? 65534 : 0, c.fileGroup), 0);
    if (c.full) {
      ASSERT_TRUE(fs::create_directory(small));
    } else if (c.bindMount) {
      writeFileText(source, old);
    }
    if (c.asNobody) {  // root's would be refused: the journal directory is its user's alone
      ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0);
      ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), c.dirMode), 0);
    const std::string real = c.bindMount ? source : path;

    auto* seen = static_cast<Seen*>(
        ::mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(seen, MAP_FAILED);
    *seen = Seen{};
    int status = inChild([&] {
      if (c.bindMount && !ownMounts()) return 20;
      if (c.full) {
        // One page for the old text, none left for the longer new one.
        if (::mount("none", small.c_str(), "tmpfs", 0, "size=8k") != 0) return 21;
        writeFileText(source, old);
        UniqueFd pad(::open((small + "/pad").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        while (::write(pad.get(), longer.data(), 4096) > 0) {
        }
      }
      if (c.readOnlyDir && (::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                            ::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
        return 26;
      if (c.bindMount && ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return 22;
      if (c.asNobody && !becomeNobody()) return 23;
      const ino_t before = inode(real);
      LockedFile f;
      f.setJournalDir(journal);
      if (f.open(path, O_RDWR, 0, LOCK_EX) != 0) return 24;
      seen->rc = f.replace(longer.data(), longer.size());
      seen->inPlace = f.lastReplace().inPlace;
      seen->step = f.lastReplace().step;
      seen->cause = f.lastReplace().cause;
      std::snprintf(seen->text, sizeof seen->text, "%s", readFileText(real).c_str());
      return inode(real) == before ? 0 : 25;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen->rc, c.rc);
    EXPECT_TRUE(seen->inPlace);
    EXPECT_EQ(seen->step, c.step);
    EXPECT_EQ(seen->cause, c.cause);
    EXPECT_EQ(std::string(seen->text) == (c.rc == 0 ? longer : old), true);
    // Nothing left beside it, nor in the journal directory, which is the
    // user's alone.
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"real.conf"});
    ASSERT_TRUE(fs::is_directory(journal));
    EXPECT_EQ(entries(journal), 0u);
    EXPECT_EQ(modeOf(journal), 0700u);
    ::munmap(seen, sizeof(Seen));
  }
}

// In-place rewrites on a bind-mounted file, in a mount namespace of their
// own: the file at `path` is `source` from the caller's side.
struct Bound {
  TestDir dir, outside;
  std::string path = dir.path() + "/real.conf";
  std::string source = outside.path() + "/mounted.conf";
  std::string journal = outside.path() + "/state";
  Bound(const std::string& text) {
    writeFileText(path, "");
    writeFileText(source, text);
  }
  bool mount() const { return ownMounts() && ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0; }
};

// Without a journal directory it can trust, no rewrite in place: the old
// text stays, and the report says why.
TEST(LockedFile, InPlaceRefusedWithoutATrustedJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (bind mount, another user)";
  struct Case {
    const char* what;
    const char* setup;  // J: the journal directory, O: beside it
    bool noJournal;
    int cause;
    bool untrusted;
  };
  const Case cases[] = {
      {"none given", "", true, ENOTSUP, false},
      {"group and other may enter", "mkdir -m 0755 \"$J\"", false, EPERM, true},
      {"another user's", "mkdir -m 0700 \"$J\" && chown 65534 \"$J\"", false, EPERM, true},
      {"a link to a directory of ours", "mkdir -m 0700 \"$O/real\" && ln -s real \"$J\"", false, ENOTDIR, true},
      {"a regular file", "touch \"$J\"", false, ENOTDIR, true},
      {"its parent missing", "rmdir \"$O\"", false, ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bound b("old text");
    const std::string parent = b.outside.path() + "/parent", journal = parent + "/state";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    std::string setup = "J='" + journal + "'; O='" + parent + "'; " + c.setup;
    ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
    auto* seen = static_cast<Seen*>(
        ::mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(seen, MAP_FAILED);
    *seen = Seen{};
    int status = inChild([&] {
      if (!b.mount()) return 20;
      LockedFile f;
      if (!c.noJournal) f.setJournalDir(journal);
      if (f.open(b.path, O_RDWR, 0, LOCK_EX) != 0) return 21;
      seen->rc = f.replace("new text", 8);
      seen->inPlace = f.lastReplace().inPlace;
      seen->cause = f.lastReplace().journalCause;
      seen->text[0] = f.lastReplace().journalUntrusted ? 'u' : '-';
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen->rc, c.cause);
    EXPECT_TRUE(seen->inPlace);
    EXPECT_EQ(seen->cause, c.cause);
    EXPECT_EQ(seen->text[0], c.untrusted ? 'u' : '-');
    EXPECT_EQ(readFileText(b.source), "old text");
    ::munmap(seen, sizeof(Seen));
  }
}

// Two texts of a large configuration file that differ in every byte, the
// new one longer or shorter.
std::string bigText(char fill, size_t len) {
  std::string t(len, fill);
  for (size_t i = 63; i < len; i += 64) t[i] = '\n';
  return t;
}

// A rewrite in place killed once it began to overwrite the file, which is
// then given what a kill in the middle of that write leaves: the new text's
// first half over the old text. The journal is whole.
bool tornRewriteOnce(const Bound& b, const std::string& oldText, const std::string& newText) {
  writeFileText(b.source, oldText);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!b.mount()) _exit(20);
    LockedFile f;
    f.setJournalDir(b.journal);
    if (f.open(b.path, O_RDWR, 0, LOCK_EX) != 0) _exit(21);
    f.replace(newText.data(), newText.size());
    _exit(0);
  }
  UniqueFd src(::open(b.source.c_str(), O_RDONLY | O_CLOEXEC));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char first = 0;
  while (std::chrono::steady_clock::now() < until && (::pread(src.get(), &first, 1, 0) != 1 || first != newText[0])) {
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  const size_t half = newText.size() / 2;
  writeFileText(b.source, newText.substr(0, half) + oldText.substr(half));
  return WIFSIGNALED(st) && entries(b.journal) == 1;
}

// The kill can come too late (the writer done): again, then.
bool tornRewrite(const Bound& b, const std::string& oldText, const std::string& newText) {
  for (int i = 0; i < 50; ++i)
    if (tornRewriteOnce(b, oldText, newText)) return true;
  return false;
}

// The next open puts back what a killed rewrite in place left: the old text
// over a file of both texts' parts; and it leaves alone a file that someone
// else wrote since, or another file now at the path. The journal goes either
// way, unless it cannot be trusted.
TEST(LockedFile, OpenUndoesARewriteInPlaceCutShort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (bind mount)";
  using Outcome = RecoveryReport::Outcome;
  struct Case {
    const char* what;
    const char* after;  // shell, after the kill: J the journal directory, S the file
    bool otherFile;     // another file is mounted at the path
    int rc;
    Outcome outcome;
    const char* text;  // the file afterwards: "old", "torn" (as left), or the text
    size_t journals;   // left in the journal directory
  };
  const Case cases[] = {
      {"as left", "", false, 0, Outcome::RolledBack, "old", 0},
      {"journal cut short, file not yet touched", "cp \"$O\" \"$S\" && truncate -s -9 \"$J\"/*", false, 0,
       Outcome::Cleared, "old", 0},
      {"file rewritten since", "printf 'their text' > \"$S\"", false, 0, Outcome::Stale, "their text", 0},
      {"another file at the path", "", true, 0, Outcome::Stale, "torn", 0},
      {"journal directory opened to others", "chmod 0755 \"$J\"", false, EPERM, Outcome::Failed, "torn", 1},
  };
  const std::string oldText = bigText('o', 1u << 20), newText = bigText('n', 3u << 18);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bound b(oldText);
    ASSERT_TRUE(tornRewrite(b, oldText, newText));
    const std::string oldCopy = b.outside.path() + "/old";
    writeFileText(oldCopy, oldText);
    const std::string other = b.outside.path() + "/other.conf";
    writeFileText(other, "other file");
    std::string after = "J='" + b.journal + "'; S='" + b.source + "'; O='" + oldCopy + "'; " + c.after;
    ASSERT_EQ(std::system(after.c_str()), 0) << after;
    const std::string before = readFileText(b.source);

    auto* seen = static_cast<Seen*>(
        ::mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(seen, MAP_FAILED);
    *seen = Seen{};
    int status = inChild([&] {
      if (!ownMounts()) return 20;
      if (::mount((c.otherFile ? other : b.source).c_str(), b.path.c_str(), nullptr, MS_BIND, nullptr) != 0) return 21;
      LockedFile f;
      f.setJournalDir(b.journal);
      seen->rc = f.open(b.path, O_RDWR, 0, LOCK_EX);
      seen->step = static_cast<ReplaceReport::Step>(f.lastRecovery().outcome);
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen->rc, c.rc);
    EXPECT_EQ(static_cast<Outcome>(seen->step), c.outcome);
    const std::string now = readFileText(b.source);
    const std::string want = std::string(c.text) == "old" ? oldText : std::string(c.text) == "torn" ? before : c.text;
    EXPECT_TRUE(now == want) << now.size() << " bytes, not " << want.size();
    if (std::string(c.text) == "torn") {
      EXPECT_TRUE(now != oldText && now != newText);
    }
    EXPECT_EQ(readFileText(other), "other file");
    EXPECT_EQ(entries(b.journal), c.journals);
    ::munmap(seen, sizeof(Seen));
  }
}

// SIGKILL at random instants of a replacement, by rename and in place: the
// next open leaves the old text or the new one, nothing beside the file and
// no journal. The instants spread over a whole unkilled writer's run.
TEST(LockedFile, KillsLeaveTheOldOrTheNewText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (bind mount)";
  constexpr int kKills = 60;  // per path
  struct Tally {
    int runs = 0, oldText = 0, newText = 0, rolledBack = 0, cleared = 0, bad = 0, leftovers = 0;
    int setup = 0;
    long span = 0, change = 0;
    char firstBad[160] = "";
  };
  const std::string oldText = bigText('o', 2u << 20);
  const std::string texts[] = {bigText('n', 3u << 20), bigText('m', 1u << 20)};
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 random(seed);
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "by rename");
    Bound b(oldText);
    auto* t = static_cast<Tally*>(
        ::mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(t, MAP_FAILED);
    *t = Tally{};
    int status = inChild([&] {
      // On tmpfs: a kill stops the process, not the machine, so syncs add
      // only time, and the writes, where the kills matter, take a larger
      // share of each run.
      if (!ownMounts() || ::mount("none", b.outside.path().c_str(), "tmpfs", 0, "size=64m") != 0 ||
          ::mount("none", b.dir.path().c_str(), "tmpfs", 0, "size=64m") != 0)
        return 20;
      writeFileText(b.path, oldText);
      if (inPlace) {
        writeFileText(b.source, oldText);
        if (::mount(b.source.c_str(), b.path.c_str(), nullptr, MS_BIND, nullptr) != 0) return 20;
      }
      using Clock = std::chrono::steady_clock;
      auto since = [](Clock::time_point start) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      };
      // A writer's whole run, killed after delayUs (never when negative).
      // *change: when the file's first byte turned new, watched until the
      // writer ends; *end: when it ended.
      auto write = [&](const std::string& text, long delayUs, long* change = nullptr, long* end = nullptr) {
        std::fflush(nullptr);
        const auto start = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
          LockedFile f;
          f.setJournalDir(b.journal);
          if (f.open(b.path, O_RDWR, 0, LOCK_EX) != 0 || f.replace(text.data(), text.size()) != 0) _exit(1);
          _exit(f.lastReplace().inPlace == inPlace ? 0 : 2);
        }
        int st = 0;
        if (change) {
          *change = -1;
          while (::waitpid(pid, &st, WNOHANG) == 0) {
            UniqueFd now(::open(b.path.c_str(), O_RDONLY | O_CLOEXEC));
            char first = 0;
            if (*change < 0 && now && ::pread(now.get(), &first, 1, 0) == 1 && first == text[0]) *change = since(start);
          }
          *end = since(start);
          UniqueFd now(::open(b.path.c_str(), O_RDONLY | O_CLOEXEC));
          char first = 0;
          if (*change < 0 && now && ::pread(now.get(), &first, 1, 0) == 1 && first == text[0]) *change = *end;
          return st;
        }
        if (delayUs >= 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
          ::kill(pid, SIGKILL);
        }
        ::waitpid(pid, &st, 0);
        return st;
      };
      // A writer killed delayUs after the file began to change.
      auto writeAfterChange = [&](const std::string& text, long delayUs) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
          LockedFile f;
          f.setJournalDir(b.journal);
          if (f.open(b.path, O_RDWR, 0, LOCK_EX) != 0 || f.replace(text.data(), text.size()) != 0) _exit(1);
          _exit(0);
        }
        int st = 0;
        for (char first = 0; ::waitpid(pid, &st, WNOHANG) == 0;) {
          UniqueFd now(::open(b.path.c_str(), O_RDONLY | O_CLOEXEC));
          if (now && ::pread(now.get(), &first, 1, 0) == 1 && first == text[0]) {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
          }
        }
        return st;
      };
      auto restore = [&] { return write(oldText, -1) == 0; };
      // Calibration on unkilled runs: how long one takes, and when the file
      // starts to change (the rename; the first bytes written in place).
      long span = 0, change = -1;
      for (int i = 0; i < 4; ++i) {
        long c = 0, e = 0;
        const int st = write(texts[i % 2], -1, &c, &e);
        if (st != 0 || c < 0 || !restore()) {
          t->setup = st != 0 ? 1000 + st : c < 0 ? 2 : 3;
          return 21;
        }
        span = std::max(span, e);
        change = change < 0 ? c : std::min(change, c);
      }
      t->span = span;
      t->change = change;
      // A third of the instants anywhere in a run, a third from just before
      // the change to the end, a third within 0.5 ms of the change seen: where
      // a kill can cut the text.
      std::uniform_int_distribution<long> anywhere(0, span + span / 5);
      std::uniform_int_distribution<long> late(change - std::min(change, 200L), span);
      std::uniform_int_distribution<long> soon(0, 500);
      for (int i = 0; i < kKills; ++i) {
        const std::string& newText = texts[i % 2];
        if (i % 3 == 2)
          writeAfterChange(newText, soon(random));
        else
          write(newText, i % 3 ? late(random) : anywhere(random));
        ++t->runs;
        LockedFile f;
        f.setJournalDir(b.journal);
        std::string now;
        if (f.open(b.path, O_RDWR, 0, LOCK_EX) != 0 || readAllAt(f.fd(), 0, &now) != 0) now = "(not opened)";
        const auto outcome = f.lastRecovery().outcome;
        t->rolledBack += outcome == RecoveryReport::Outcome::RolledBack;
        t->cleared += outcome == RecoveryReport::Outcome::Cleared;
        (void)f.close();
        if (now == oldText) {
          ++t->oldText;
        } else if (now == newText) {
          ++t->newText;
        } else if (++t->bad == 1) {
          std::snprintf(t->firstBad, sizeof t->firstBad, "kill %d: %zu bytes, '%.20s'", i, now.size(), now.c_str());
        }
        if (names(b.dir.path()) != std::set<std::string>{"real.conf"} ||
            (fs::exists(b.journal) && entries(b.journal) != 0))
          ++t->leftovers;
        if (!restore()) {
          t->setup = 2;
          return 22;
        }
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << "setup " << t->setup;
    EXPECT_EQ(t->runs, kKills);
    EXPECT_EQ(t->bad, 0) << t->firstBad;
    EXPECT_EQ(t->leftovers, 0);
    std::printf(
        "FIGURE kills %s: %d, old %d, new %d (rolled back %d, journal cleared %d), neither %d; run %ld us, change "
        "at %ld us; seed %u\n",
        inPlace ? "in place" : "by rename", t->runs, t->oldText, t->newText, t->rolledBack, t->cleared, t->bad, t->span,
        t->change, seed);
    ::munmap(t, sizeof(Tally));
  }
}

TEST(FileLock, ReleasesOnEveryPath) {
  TestDir dir;
  const std::string path = dir.path() + "/log";
  writeFileText(path, "");
  UniqueFd a(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  UniqueFd b(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  {
    FileLock l;
    ASSERT_EQ(l.take(a.get(), LOCK_EX), 0);
    EXPECT_NE(::flock(b.get(), LOCK_EX | LOCK_NB), 0);
  }
  EXPECT_EQ(::flock(b.get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
