// The reader of the collector's manifest (manifest.json, written by
// manifest.cc): how each step ended. Read leniently: a field of the wrong type
// is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sitediag {

struct ManifestChild {
  std::string command;  // argv[0]
  std::string end;      // exited, signaled, timed_out, not_started
  long exitCode = -1;
  std::string error;    // why it did not start (newer collectors)
  uint64_t outputBytes = 0;     // captured output (newer collectors)
  uint64_t outputCutBytes = 0;  // bytes dropped by the output cap (newer collectors)
};

// A copy the collector cut to its size limit (newer collectors).
struct ManifestCutFile {
  std::string file;  // its name in the archive
  uint64_t cutBytes = 0;
};

struct ManifestStep {
  int number = 0;
  std::string name, report, outcome, timedOutCommand;
  std::string error;  // with the "failed" outcome (newer collectors)
  double seconds = 0;
  std::vector<ManifestChild> children;  // the first 16
  std::vector<ManifestCutFile> cutFiles;  // the first 64 well-formed entries
  size_t cutFilesListed = 0;              // every well-formed entry, past that cap too
};

// A file system as the collector's statfs saw it; ok false with the error.
struct ManifestFileSystem {
  std::string path;
  bool ok = false;
  uint64_t total = 0, free = 0, available = 0;
};

struct Manifest {
  int version = 0;
  std::string program, programVersion, host, kernel, started;
  bool passwordGiven = false;
  std::optional<bool> runAsRoot;  // absent in older manifests
  // What systemctl is-active said before the collector's stop and after its
  // start; absent when the run did not stop the daemon (and in older manifests).
  std::optional<std::string> daemonBefore, daemonAfter;
  double seconds = 0;
  std::vector<ManifestStep> steps;
  bool hasFileSystems = false;  // the "filesystems" array is there (older manifests lack it)
  std::vector<ManifestFileSystem> fileSystems;
};

// False with a reason when the text is not a manifest of a known version.
bool parseManifest(std::string_view text, Manifest& out, std::string& error);

}  // namespace sitediag
