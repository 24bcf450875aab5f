/*
 * Reads a collected archive, plain or gzip-compressed tar, from a file or from memory, or a
 * collection directory, and hands each report it recognizes to a ReportSink as begin, data pieces
 * and end, within ReadLimits. Archive bytes go from Input through Inflater, which undoes gzip
 * itself and counts every output byte, then through Stream, which for files inflates on a worker
 * thread a few pieces ahead, into libarchive by streamRead; Pump walks the members, checks the
 * limits and classifies the names. After the last member the rest of the compressed stream is
 * drained so that a damaged tail is reported.
 */
#include "lan/tools/diagnostics/summary/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "lan/tools/diagnostics/archive_contract.h"

namespace sitediag {
namespace {

// The collection directory's name with its slash.
const std::string kTop = std::string(kCollectionDirName) + "/";

struct Known {
  const char* name;
  ReportKind kind;
};
namespace n = report_name;
// Fixed report names and their kinds; both error-log names map to kErrorLog. Other names are
// reports only when copiedLogName accepts them.
constexpr Known kKnown[] = {
    {n::kDaemon, ReportKind::kDaemon},         {n::kWebpage, ReportKind::kWebpage},
    {n::kDiskSpace, ReportKind::kDiskSpace},   {n::kPidList, ReportKind::kPidList},
    {n::kProcList, ReportKind::kProcList},     {n::kNetwork, ReportKind::kNetwork},
    {n::kDaemonControl, ReportKind::kDaemonControl},
    {n::kSystemctl, ReportKind::kSystemctl},   {n::kJournal, ReportKind::kJournal},
    {n::kSyslog, ReportKind::kSyslog},         {n::kManifest, ReportKind::kManifest},
    {n::kConf, ReportKind::kConf},             {n::kNoConf, ReportKind::kNoConf},
    {n::kErrorLog, ReportKind::kErrorLog},     {n::kWwwErrorLog, ReportKind::kErrorLog},
};

// The copy rule of the collector: the first "log" in the name ends it.
bool copiedLogName(std::string_view n) {
  // "daemon.log" passes (first "log" at 7, size 10); "logfile.log" fails because its first "log"
  // is at 0; a name over 255 bytes fails.
  size_t p = n.find("log");
  return p != std::string_view::npos && p + 3 == n.size() && n.size() <= 255;
}

using Archive = std::unique_ptr<archive, Free<archive_read_free>>;

// The compressed bytes, from a descriptor or from memory.
struct Input {
  // fd below zero selects the memory source, which never fails and returns 0 once memLeft is used
  // up.
  int fd = -1;
  const unsigned char* mem = nullptr;
  size_t memLeft = 0;
  // Reads up to n bytes; 0 at the end, -1 on error.
  ssize_t read(unsigned char* p, size_t n) {
    if (fd < 0) {
      size_t k = std::min(n, memLeft);
      memcpy(p, mem, k);
      mem += k;
      memLeft -= k;
      return static_cast<ssize_t>(k);
    }
    for (;;) {
      ssize_t k = ::read(fd, p, n);
      // A read interrupted by a signal is retried rather than reported.
      if (k < 0 && errno == EINTR) continue;
      return k;
    }
  }
};

// Inflates the gzip stream for the tar reader. Done here rather than by the
// library's own filter so that the gzip check value is verified (the tar
// reader stops at its end marker, before the trailer) and every byte that
// is inflated counts against the total limit. Plain tar passes through.
class Inflater {
 public:
  Inflater(Input in, uint64_t limit) : in_(in), limit_(limit), inBuf_(64 << 10), outBuf_(64 << 10) {}
  ~Inflater() {
    if (zInit_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next piece of the tar stream: its length, 0 at the end, -1 with error() set.
  ssize_t next(const void** out) {
    // Errors are sticky: once error_ is set every call returns -1.
    if (!error_.empty()) return -1;
    // Damage found while inflating waits in deferred_ until the output inflated before it has been
    // handed on, and is reported on this next call.
    if (!deferred_.empty()) return fail(deferred_);
    if (!started_ && !start()) return -1;
    if (plain_) {
      // The first chunk, read by start() to look for the gzip magic, is still in inBuf_ with its
      // length in z_.avail_in and is handed on once before reading resumes.
      if (pendingPlain_) {
        pendingPlain_ = false;
        *out = inBuf_.data();
        return static_cast<ssize_t>(z_.avail_in);
      }
      ssize_t k = in_.read(inBuf_.data(), inBuf_.size());
      if (k < 0) return fail(std::string("read error: ") + strerror(errno));
      *out = inBuf_.data();
      // Plain tar bytes count against the same limit as inflated ones.
      return count(k) ? k : -1;
    }
    if (ended_) return 0;
    for (;;) {
      if (memberEnd_) {
        // gzip allows members one after another; anything else after one is ignored, as gzip does.
        if (z_.avail_in == 0 && !inEof_ && !refill()) return -1;
        // After a member's trailer the next two bytes must be the gzip magic to start another
        // member; fewer bytes or another pair ends the stream.
        if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) {
          ended_ = true;
          return 0;
        }
        // inflateReset keeps the allocated state and the unread input, so the next member starts
        // where the last one stopped.
        inflateReset(&z_);
        memberEnd_ = false;
      }
      // Input is read only once the previous chunk is used up; at end of file avail_in stays 0 and
      // inflate still runs to flush what it holds.
      if (z_.avail_in == 0 && !inEof_) {
        ssize_t k = in_.read(inBuf_.data(), inBuf_.size());
        if (k < 0) return fail(std::string("read error: ") + strerror(errno));
        if (k == 0) inEof_ = true;
        z_.next_in = inBuf_.data();
        z_.avail_in = static_cast<uInt>(k);
      }
      z_.next_out = outBuf_.data();
      z_.avail_out = static_cast<uInt>(outBuf_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = outBuf_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        memberEnd_ = true;
      } else if (rc == Z_BUF_ERROR && inEof_ && got == 0) {
        return fail("truncated compressed data");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // What was inflated before the damage is still handed on.
        deferred_ = std::string("corrupt compressed data") + (z_.msg ? std::string(": ") + z_.msg : "");
        if (got == 0) return fail(deferred_);
      }
      // A pass with no output, such as one that consumed only header bytes, loops to read or
      // inflate more.
      if (got > 0) {
        *out = outBuf_.data();
        return count(static_cast<ssize_t>(got)) ? static_cast<ssize_t>(got) : -1;
      }
    }
  }

  const std::string& error() const { return error_; }
  uint64_t inflated() const { return total_; }

 private:
  // False only on a read error, as fail returns -1; end of file is true with avail_in 0.
  bool refill() {
    ssize_t k = in_.read(inBuf_.data(), inBuf_.size());
    if (k < 0) return fail(std::string("read error: ") + strerror(errno)) >= 0;
    if (k == 0) inEof_ = true;
    z_.next_in = inBuf_.data();
    z_.avail_in = static_cast<uInt>(k);
    return true;
  }

  bool start() {
    started_ = true;
    ssize_t k = in_.read(inBuf_.data(), inBuf_.size());
    if (k < 0) return fail(std::string("read error: ") + strerror(errno)) >= 0;
    z_.next_in = inBuf_.data();
    z_.avail_in = static_cast<uInt>(k);
    // Fewer than two bytes, or another first pair than the gzip magic, means plain tar; an empty
    // input is plain with nothing pending, so the next call returns 0.
    if (k < 2 || inBuf_[0] != 0x1f || inBuf_[1] != 0x8b) {
      plain_ = true;
      pendingPlain_ = k > 0;
      if (k > 0 && !count(k)) return false;
      return true;
    }
    // 15 + 16 asks zlib for the largest window with gzip header and trailer decoding.
    if (inflateInit2(&z_, 15 + 16) != Z_OK) return fail("out of memory") >= 0;
    zInit_ = true;
    return true;
  }
  // Only a total above the limit fails: with a limit of 100, exactly 100 bytes still pass.
  bool count(ssize_t k) {
    total_ += static_cast<uint64_t>(k);
    if (total_ > limit_) {
      fail("more than " + std::to_string(limit_) + " bytes after decompression");
      return false;
    }
    return true;
  }
  // The first reason is kept; later failures return -1 without replacing it.
  ssize_t fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return -1;
  }

  Input in_;
  uint64_t limit_;
  std::vector<unsigned char> inBuf_, outBuf_;
  z_stream z_{};
  bool zInit_ = false, started_ = false, memberEnd_ = false, plain_ = false, pendingPlain_ = false, inEof_ = false, ended_ = false;
  uint64_t total_ = 0;
  std::string error_, deferred_;
};

// The tar stream for the reader: straight from the Inflater, or inflated one
// piece ahead on a thread of its own, so that inflating and reading the
// reports share two cores as gzip and tar do. A piece stays valid until the
// next call, as libarchive needs.
class Stream {
 public:
  Stream(Inflater& inf, bool ahead) : inf_(inf) {
    if (!ahead) return;
    // If a buffer or the thread throws, free_ is cleared and worker_ is not joinable, so next()
    // calls the Inflater directly.
    try {
      for (auto& b : bufs_) b.resize(kPiece);
      for (size_t i = 0; i < kSlots; ++i) free_.push_back(i);
      worker_ = std::thread([this] { produce(); });
    } catch (const std::exception&) {
      // No thread (a small address-space limit, say): inflate in line.
      free_.clear();
    }
  }
  // stop_ set under the lock wakes a producer waiting for a slot; one busy inside the Inflater is
  // joined once that call returns.
  ~Stream() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  ssize_t next(const void** out) {
    if (!worker_.joinable()) return inf_.next(out);
    std::unique_lock<std::mutex> l(m_);
    // After the end or an error the same length is returned to every later call without waiting.
    if (ended_) return endLen_;
    // The slot handed out last time goes back only now, because libarchive may read it until it
    // asks for the next piece.
    if (held_ >= 0) {
      free_.push_back(static_cast<size_t>(held_));
      held_ = -1;
      cv_.notify_all();
    }
    cv_.wait(l, [&] { return !ready_.empty(); });
    auto [slot, len] = ready_.front();
    ready_.pop_front();
    // 0 or -1 ends the stream for the consumer; the producer stopped after queueing it.
    if (len <= 0) {
      ended_ = true;
      endLen_ = len;
      return len;
    }
    held_ = static_cast<long>(slot);
    *out = bufs_[slot].data();
    return len;
  }

  // After next() gave -1: why.
  std::string error() {
    std::lock_guard<std::mutex> l(m_);
    return error_.empty() ? inf_.error() : error_;
  }

  // Reads on to the end of the compressed stream after the tar end marker,
  // so that a damaged or cut tail is noticed. True when the stream is whole.
  bool drain() {
    const void* p;
    ssize_t k;
    // Stops at the first 0 or -1; only 0 means the whole compressed stream, trailers included, was
    // read cleanly.
    while ((k = next(&p)) > 0) {
    }
    return k == 0;
  }

 private:
  // Inflater pieces are at most 64 KiB, the size of its buffers, so each fits a slot; at most
  // kSlots pieces are in flight at once.
  static constexpr size_t kSlots = 4, kPiece = 64 << 10;

  void produce() {
    for (;;) {
      size_t slot;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        slot = free_.back();
        free_.pop_back();
      }
      const void* p = nullptr;
      ssize_t k;
      std::string why;
      try {
        // Inflating runs outside the lock so the consumer can take ready pieces meanwhile; the
        // copy keeps the piece valid after the Inflater reuses its buffer.
        k = inf_.next(&p);
        if (k > static_cast<ssize_t>(kPiece)) k = -1, why = "piece larger than the buffer";
        if (k > 0) memcpy(bufs_[slot].data(), p, static_cast<size_t>(k));
      } catch (const std::bad_alloc&) {
        k = -1;
        why = "out of memory";
      }
      {
        std::lock_guard<std::mutex> l(m_);
        if (!why.empty()) error_ = why;
        // The end and errors are queued like data so a waiting next() wakes and sees them; with k
        // at 0 or -1 the thread then exits.
        ready_.emplace_back(slot, k);
      }
      cv_.notify_all();
      if (k <= 0) return;
    }
  }

  Inflater& inf_;
  std::array<std::vector<unsigned char>, kSlots> bufs_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<size_t> free_;
  std::deque<std::pair<size_t, ssize_t>> ready_;
  long held_ = -1;
  bool stop_ = false, ended_ = false;
  ssize_t endLen_ = 0;
  std::string error_;
  std::thread worker_;  // last: started once everything above exists
};

la_ssize_t streamRead(archive* a, void* self, const void** out) {
  auto* st = static_cast<Stream*>(self);
  ssize_t k = st->next(out);
  // A negative length carries the reason into libarchive, which reports it through
  // archive_error_string.
  if (k < 0) archive_set_error(a, EIO, "%s", st->error().c_str());
  return static_cast<la_ssize_t>(k);
}

class Pump {
 public:
  Pump(const ReadLimits& l, ReportSink& s) : limits_(l), sink_(s) {}

  ReadResult run(archive* a) {
    std::vector<char> buf(64 << 10);
    for (;;) {
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(a, &e);
      if (rc == ARCHIVE_EOF) break;
      // ARCHIVE_RETRY asks for the header again; ARCHIVE_WARN and better are read on, anything
      // lower stops.
      if (rc == ARCHIVE_RETRY) continue;
      if (rc < ARCHIVE_WARN) return stop(a, "reading the next member header");
      // Every header counts, skipped ones too: with maxMembers 100 the 101st header stops the
      // read.
      if (++r_.members > limits_.maxMembers)
        return stop(nullptr, "more than " + std::to_string(limits_.maxMembers) + " members");
      const char* name = archive_entry_pathname(e);
      std::string shown = name ? name : "(no name)";
      // A header without a size counts as 0; a negative size is refused like an oversized one.
      int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      if (size < 0 || static_cast<uint64_t>(size) > limits_.maxMemberBytes)
        return stop(nullptr, "member " + quoted(shown) + " of " + std::to_string(size) + " bytes, over the limit of " +
                                 std::to_string(limits_.maxMemberBytes));
      // Declared sizes are summed before any data is read: with maxTotalBytes 10, members of 6 and
      // 6 stop at the second.
      declared_ += static_cast<uint64_t>(size);
      if (declared_ > limits_.maxTotalBytes)
        return stop(nullptr, "member " + quoted(shown) + ": more than " + std::to_string(limits_.maxTotalBytes) +
                                 " bytes in all");
      std::string base;
      // Only named regular files are classified; directories, links and unknown names are skipped.
      ReportKind kind = name && archive_entry_filetype(e) == AE_IFREG ? classifyMember(name, base) : ReportKind::kNone;
      if (kind == ReportKind::kNone) {
        // Skipping still inflates; the size checks above bound that work.
        if (archive_read_data_skip(a) < ARCHIVE_WARN) return stop(a, "in member " + quoted(shown));
        continue;
      }
      // Each begin gets an end, also when reading the member's data fails.
      sink_.begin(kind, base);
      for (;;) {
        la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0 && n != ARCHIVE_WARN && n != ARCHIVE_RETRY) {
          sink_.end();
          return stop(a, "in member " + quoted(shown));
        }
        // Negative ARCHIVE_WARN or ARCHIVE_RETRY results carry no data, and reading the member
        // goes on.
        if (n < 0) continue;
        r_.bytes += static_cast<uint64_t>(n);
        sink_.data(buf.data(), static_cast<size_t>(n));
      }
      sink_.end();
    }
    return r_;
  }

 private:
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  // An archive is passed only when libarchive has an error to add; the limit checks pass nullptr
  // as it has none then.
  ReadResult& stop(archive* a, const std::string& where) {
    r_.status = ReadResult::kStopped;
    r_.stopped = "reading stopped after " + std::to_string(r_.members) + " members and " +
                 std::to_string(r_.bytes) + " report bytes: " + where;
    if (a) {
      const char* why = archive_error_string(a);
      r_.stopped += std::string(": ") + (why ? why : "unreadable data");
    }
    return r_;
  }

  const ReadLimits& limits_;
  ReportSink& sink_;
  ReadResult r_;
  uint64_t declared_ = 0;
};

Archive newReader() {
  Archive a(archive_read_new());
  if (!a) return a;
  // Only the identity filter is enabled: the Inflater undoes gzip before libarchive sees the
  // bytes.
  archive_read_support_filter_none(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  return a;
}

ReadResult readStream(Input in, const ReadLimits& limits, ReportSink& sink) {
  ReadResult r;
  Archive a = newReader();
  if (!a) {
    r.status = ReadResult::kUnreadable;
    r.stopped = "out of memory";
    return r;
  }
  // Headers and padding come on top of the member bytes the limit counts.
  Inflater inf(in, limits.maxTotalBytes + limits.maxMembers * 1536 + (1 << 20));
  Stream st(inf, in.fd >= 0);  // files one piece ahead; memory (tests, fuzzing) in line
  // The Stream is libarchive's client data for streamRead; a failing first read or an unknown
  // format ends here as unreadable.
  if (archive_read_open(a.get(), &st, nullptr, streamRead, nullptr) != ARCHIVE_OK) {
    r.status = ReadResult::kUnreadable;
    const char* why = archive_error_string(a.get());
    r.stopped = std::string("not a readable archive: ") + (why ? why : "unknown format");
    return r;
  }
  r = Pump(limits, sink).run(a.get());
  // drain runs only after a complete read; a cut or corrupt tail turns the result into kStopped
  // with the Stream's reason.
  if (r.status == ReadResult::kComplete && !st.drain()) {
    r.status = ReadResult::kStopped;
    r.stopped = "reading stopped after the last member (" + std::to_string(r.members) + " members read): " + st.error();
  }
  // A read stopped before any member is unreadable; an archive with no members that ended normally
  // stays complete.
  if (r.members == 0 && r.status != ReadResult::kComplete) r.status = ReadResult::kUnreadable;
  return r;
}

}  // namespace

ReportKind classifyMember(std::string_view name, std::string& base) {
  // With D the collection directory, "./D/x.log" and "D/x.log" both give "x.log"; "D/sub/x.log"
  // has a slash after the top and is none.
  if (name.substr(0, 2) == "./") name.remove_prefix(2);
  if (name.substr(0, kTop.size()) != kTop) return ReportKind::kNone;
  std::string_view b = name.substr(kTop.size());
  if (b.empty() || b.find('/') != std::string_view::npos || b.find('\0') != std::string_view::npos)
    return ReportKind::kNone;
  // base is set for any single name under the top, even when its kind turns out none.
  base = std::string(b);
  for (const auto& k : kKnown)
    if (b == k.name) return k.kind;
  // These two names pass the copy rule but are never daemon logs.
  if (copiedLogName(b) && b != "systemctl.log" && b != "journalctl.log") return ReportKind::kDaemonLog;
  return ReportKind::kNone;
}

namespace {

const char* fileKind(mode_t m) {
  return S_ISFIFO(m) ? "a FIFO" : S_ISCHR(m) ? "a character device" : S_ISBLK(m) ? "a block device"
         : S_ISSOCK(m) ? "a socket" : S_ISDIR(m) ? "a directory" : "not a regular file";
}

}  // namespace

ReadResult readArchiveFile(const char* path, const ReadLimits& limits, ReportSink& sink, bool regularOnly) {
  ReadResult r;
  r.status = ReadResult::kUnreadable;
  struct stat st;
  // stat refuses a FIFO or device without opening it; when stat fails, the open below reports the
  // error.
  if (regularOnly && stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    r.stopped = std::string("not read: ") + fileKind(st.st_mode);
    return r;
  }
  // Without blocking on open; checked again on what was opened, in case the
  // name was replaced in between.
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0)));
  if (!fd) {
    r.stopped = std::string("cannot open: ") + strerror(errno);
    return r;
  }
  if (regularOnly) {
    if (fstat(fd.get(), &st) != 0) {
      r.stopped = std::string("cannot read: ") + strerror(errno);
      return r;
    }
    if (!S_ISREG(st.st_mode)) {
      r.stopped = std::string("not read: ") + fileKind(st.st_mode);
      return r;
    }
    int flags = fcntl(fd.get(), F_GETFL);
    // Blocking reads are restored; a failing fcntl leaves O_NONBLOCK set.
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  Input in;
  in.fd = fd.get();
  return readStream(in, limits, sink);
}

// Memory input is inflated in line, without the worker thread.
ReadResult readArchiveMemory(const void* data, size_t size, const ReadLimits& limits, ReportSink& sink) {
  Input in;
  in.mem = static_cast<const unsigned char*>(data);
  in.memLeft = size;
  return readStream(in, limits, sink);
}

ReadResult readDirectory(const char* path, const ReadLimits& limits, ReportSink& sink) {
  ReadResult r;
  UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    r.status = ReadResult::kUnreadable;
    r.stopped = std::string("cannot open the directory: ") + strerror(errno);
    return r;
  }
  // The known fixed names, then the copied logs found by the same rule as in an archive.
  std::vector<std::string> names;
  for (const auto& k : kKnown) names.push_back(k.name);
  {
    // fdopendir takes over the descriptor it gets, so a duplicate keeps dir open for the openat
    // calls below.
    int dup = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? fdopendir(dup) : nullptr;
    if (!d && dup >= 0) close(dup);
    std::unique_ptr<DIR, Free<closedir>> holder(d);
    uint64_t seen = 0;
    while (d) {
      dirent* e = readdir(d);
      if (!e) break;
      // Too many entries marks the read stopped but keeps the names found so far; those files are
      // still read below and the status stays kStopped.
      if (++seen > limits.maxMembers) {
        r.status = ReadResult::kStopped;
        r.stopped = "reading stopped: more than " + std::to_string(limits.maxMembers) + " directory entries";
        break;
      }
      std::string base;
      if (classifyMember(std::string(kTop) + e->d_name, base) == ReportKind::kDaemonLog) names.push_back(base);
    }
  }
  std::vector<char> buf(64 << 10);
  uint64_t total = 0;
  for (const auto& n : names) {
    // Missing names, links and files that are not regular are skipped without counting; O_NONBLOCK
    // keeps a FIFO from blocking the open.
    UniqueFd fd(openat(dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++r.members;
    // By the short-circuit, total grows only for a file within maxMemberBytes; the file that goes
    // over is counted in members but never reaches the sink.
    if (static_cast<uint64_t>(st.st_size) > limits.maxMemberBytes ||
        (total += static_cast<uint64_t>(st.st_size)) > limits.maxTotalBytes) {
      r.status = ReadResult::kStopped;
      r.stopped = "reading stopped at \"" + n + "\" of " + std::to_string(st.st_size) + " bytes: over the limit";
      return r;
    }
    std::string base;
    ReportKind kind = classifyMember(std::string(kTop) + n, base);
    sink.begin(kind, base);
    uint64_t left = static_cast<uint64_t>(st.st_size);  // a file that grows is read only as far as it was
    while (left > 0) {
      ssize_t got = read(fd.get(), buf.data(), std::min<uint64_t>(buf.size(), left));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file shrank since fstat; the sink then gets fewer bytes than its size, with
      // no error.
      if (got <= 0) break;
      left -= static_cast<uint64_t>(got);
      r.bytes += static_cast<uint64_t>(got);
      sink.data(buf.data(), static_cast<size_t>(got));
    }
    sink.end();
  }
  return r;
}

}  // namespace sitediag
