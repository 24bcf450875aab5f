// Cost of logMessage (masked out and enabled) and the writer's per-record
// cost against the bare minimum a shared log needs: flock, seek to end, one
// write, unlock. Files go to $ORVA_BENCH_DIR, or else to a directory of
// their own under $TMPDIR that is removed at the end.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/log.h"
#include "runtime/log_internal.h"

namespace {

// The scratch directory made for this run, if ORVA_BENCH_DIR named none.
std::filesystem::path madeDir;

std::string benchPath(const char* name) {
  const char* dir = getenv("ORVA_BENCH_DIR");
  if (dir) {
    std::filesystem::create_directories(dir);
    return (std::filesystem::path(dir) / name).string();
  }
  if (madeDir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench_log.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      perror("bench_log: mkdtemp");
      exit(1);
    }
    madeDir = tmpl;
  }
  return (madeDir / name).string();
}

// A record as logMessage builds it for a typical exit trace.
const std::string kText =
    "<logmessage type=\"orvaControl\" gress=\"out\" loglevel=33 thid=140234567890123, pid=12345>"
    "control_main.cc: 412(-5035)</logmessage>\n";
constexpr int kTruncateEvery = 200000;  // keep the file small; same for both

void BM_LogMessageMaskedOut(benchmark::State& state) {
  LogHandle log = nullptr;
  logOpen(&log, 0, 1024, 1, benchPath("masked.log").c_str());
  for (auto _ : state) {
    int rc = logMessage(LVL_ENTRY, log, "%s: %d", "control_main.cc", 412);
    benchmark::DoNotOptimize(rc);
  }
  logClose(log);
}
BENCHMARK(BM_LogMessageMaskedOut);

void BM_LogMessageEnabled(benchmark::State& state) {
  LogHandle log = nullptr;
  std::string path = benchPath("enabled.log");
  unlink(path.c_str());
  logOpen(&log, 0, 1 << 20, 4, path.c_str());
  logSetLabel("orvaControl", log);
  int64_t dropped = 0;
  for (auto _ : state) {
    if (logMessage(LVL_EXIT | LVL_ERROR, log, "%s: %d(%d)", "control_main.cc", 412, -5035) != 0) ++dropped;
  }
  logClose(log);
  unlink(path.c_str());
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_LogMessageEnabled);

void writerLoop(benchmark::State& state, uint32_t sizeLimit) {
  LogHandle log = nullptr;
  std::string path = benchPath("writer.log");
  unlink(path.c_str());
  logOpen(&log, 0, 16, 1, path.c_str());
  log->sizeLimit = sizeLimit;  // set before any record reaches the thread
  LogRecord record;
  record.text = const_cast<char*>(kText.data());
  record.textLen = static_cast<int32_t>(kText.size());
  record.handle = log;
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(logTruncation(log, &record));
    if (++n % kTruncateEvery == 0) {
      state.PauseTiming();
      ftruncate(log->fd, 0);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  logClose(log);
  unlink(path.c_str());
}

// The log thread's work per record (user mutex, flock, seek, write, unlock).
void BM_WriterRecord(benchmark::State& state) { writerLoop(state, 0); }
BENCHMARK(BM_WriterRecord)->UseRealTime();
// Same with a size limit that is never reached: adds the size check.
void BM_WriterRecordSizeChecked(benchmark::State& state) { writerLoop(state, 0xFFFFFFFFu); }
BENCHMARK(BM_WriterRecordSizeChecked)->UseRealTime();

void BM_BaselineFlockSeekWrite(benchmark::State& state) {
  std::string path = benchPath("baseline.log");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int n = 0;
  for (auto _ : state) {
    flock(fd, LOCK_EX);
    lseek(fd, 0, SEEK_END);
    benchmark::DoNotOptimize(write(fd, kText.data(), kText.size()));
    flock(fd, LOCK_UN);
    if (++n % kTruncateEvery == 0) {
      state.PauseTiming();
      ftruncate(fd, 0);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
  unlink(path.c_str());
}
BENCHMARK(BM_BaselineFlockSeekWrite)->UseRealTime();

// End to end through the queue: producers' records written by the log
// thread, timed until logClose has written the last one.
void BM_WriterThroughQueue(benchmark::State& state) {
  const int kRecords = 20000;
  std::string path = benchPath("queue.log");
  for (auto _ : state) {
    unlink(path.c_str());
    LogHandle log = nullptr;
    logOpen(&log, 0, kRecords, 1, path.c_str());
    logSetLabel("orvaControl", log);
    for (int i = 0; i < kRecords; ++i) logMessage(LVL_EXIT | LVL_ERROR, log, "%s: %d(%d)", "control_main.cc", i, -5035);
    logClose(log);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  unlink(path.c_str());
}
BENCHMARK(BM_WriterThroughQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  apr_app_initialize(&argc, const_cast<const char* const**>(&argv), nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  apr_terminate();
  if (!madeDir.empty()) std::filesystem::remove_all(madeDir);
  return 0;
}
