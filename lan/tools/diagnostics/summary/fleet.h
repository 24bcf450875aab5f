// Many archives at once: each is read and judged alone, then reduced to one
// row, so memory stays that of one archive per worker whatever their number.
#pragma once

#include <string>
#include <vector>

#include "lan/tools/diagnostics/summary/archive_reader.h"
#include "lan/tools/diagnostics/summary/summary.h"

namespace sitediag {

// One input: an archive file, or a collection directory (or the directory
// holding one). An entry found in a directory of archives is read only when
// it is a regular file (regularOnly), so a FIFO or a device there cannot
// block. Never throws except std::bad_alloc.
Summary summariseInput(const std::string& path, const ReadLimits& limits, bool regularOnly = false);

inline constexpr size_t kMaxArchivesInDirectory = 100000;

// A directory that holds archives gives the fleet view of them, whatever
// else it holds (a log, a file named as a report). The paths of its archives
// (.tgz, .tar.gz, .tar) and of an OrvantideDiagnostic directory beside them,
// sorted, in out; false when it holds no archive. False with `error` set
// when it holds more than kMaxArchivesInDirectory: none is dropped in silence.
// A directory without archives is a collection only when it holds one of the
// collector's own reports (daemon.txt, manifest.json, ...), never by a *.log.
bool archiveDirectory(const std::string& dir, std::vector<std::string>& out, std::string& error);

struct FleetRow {
  std::string input;   // as given
  std::string name;    // the input's file name without .tgz/.tar.gz/.tar
  std::string host, collected;
  std::string verdict;  // critical, warning, healthy, unreadable
  std::string worstId, worstTitle;
  std::vector<std::pair<std::string, Severity>> findings;  // ids, ranked
  std::string error;    // why the input could not be read
  int exitStatus = 0;
};

FleetRow fleetRow(const std::string& input, const Summary& s);

// Reads every input with up to `workers` threads, one archive each at a time;
// the rows come back in input order.
std::vector<FleetRow> readFleet(const std::vector<std::string>& inputs, const ReadLimits& limits, unsigned workers,
                                bool regularOnly = false);

int fleetExitStatus(const std::vector<FleetRow>& rows);
// The text: names aligned to the longest (up to a cap), colour when `colour`
// (on a terminal, by the single-host text's rules).
std::string renderFleetText(const std::vector<FleetRow>& rows, bool colour = false);
std::string renderFleetJson(const std::vector<FleetRow>& rows);
std::string renderFleetHtml(const std::vector<FleetRow>& rows);

}  // namespace sitediag
