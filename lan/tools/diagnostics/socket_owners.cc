/*
 * Maps socket inodes to the process holding them with one walk over /proc, then prints each socket
 * row's owner column from that map. buildSocketOwners records, for each numeric /proc entry in
 * directory order, its socket links and any descriptor directory it could not open;
 * printPIDandProgramName replays those error lines up to the owner's position so the text matches
 * a walk per row.
 */
#include "lan/tools/diagnostics/socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/report.h"

namespace sitediag {
namespace {

// Digits only and not all zeros: "812" is a pid, "0" and "00" are not.
bool isPid(const char* name) {
  if (!*name) return false;
  bool nonZero = false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (*p != '0') nonZero = true;
  }
  return nonZero;
}

// "-\n" when comm cannot be opened, "\n" when it is empty; a line longer than the 179 bytes fgets
// keeps is cut and given a newline.
std::string readComm(int procFd, const char* pid) {
  std::string path = std::string(pid) + "/comm";
  File f(nullptr);
  int fd = openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) f.reset(fdopen(fd, "re"));
  if (!f) {
    if (fd >= 0) close(fd);
    return "-\n";
  }
  char buf[180];
  if (!fgets(buf, sizeof buf, f.get())) return "\n";
  std::string line = buf;
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

std::string_view socketInode(std::string_view link) {
  constexpr std::string_view head = "socket:[";
  if (link.size() < head.size() + 2 || link.substr(0, head.size()) != head || link.back() != ']') return {};
  std::string_view digits = link.substr(head.size(), link.size() - head.size() - 1);
  for (char c : digits)
    if (c < '0' || c > '9') return {};
  return digits;
}

void buildSocketOwners(SocketOwners& owners, const char* procDir) {
  owners = SocketOwners();
  Dir proc(opendir(procDir));
  if (!proc) return;
  const int procFd = dirfd(proc.get());
  owners.procOpened = true;
  size_t order = 0;
  while (dirent* pe = readdir(proc.get())) {
    if (!isPid(pe->d_name)) continue;
    // order starts at 1 and also counts processes whose fd directory is unreadable, so both lists
    // share one numbering.
    ++order;
    std::string fdPath = std::string(pe->d_name) + "/fd";
    int dfd = openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Dir fds(dfd >= 0 ? fdopendir(dfd) : nullptr);
    if (!fds) {
      if (dfd >= 0) close(dfd);
      owners.unreadable.emplace_back(order, std::string(procDir) + fdPath);
      continue;
    }
    std::string comm;
    bool haveComm = false;
    while (dirent* fe = readdir(fds.get())) {
      if (entryTypeAt(dirfd(fds.get()), fe) != DT_LNK) continue;
      char link[64];
      ssize_t n = readlinkat(dirfd(fds.get()), fe->d_name, link, sizeof link);
      // A link of 64 bytes or more may have been cut by readlinkat and is skipped.
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof link)) continue;
      std::string_view inode = socketInode(std::string_view(link, static_cast<size_t>(n)));
      if (inode.empty()) continue;
      std::string key(inode);
      // The first process in /proc order keeps an inode; comm is read once per process, and only
      // for one that owns a new socket.
      if (owners.byInode.count(key)) continue;
      if (!haveComm) {
        comm = readComm(procFd, pe->d_name);
        haveComm = true;
      }
      owners.byInode.emplace(std::move(key), SocketOwners::Owner{order, pe->d_name, comm});
    }
  }
}

void printPIDandProgramName(const SocketOwners& owners, const std::string& inode, FILE* report) {
  if (!owners.procOpened) {
    fprintf(report, "can't open directory %s, continuing...\n-\n", "/proc/");
    return;
  }
  auto it = owners.byInode.find(inode);
  // With no owner every unreadable entry is printed before "-"; with unreadable entries at 1 and 3
  // and the owner at 2, only the first is printed.
  size_t stopAt = it == owners.byInode.end() ? SIZE_MAX : it->second.order;
  // A walk would have met these unreadable processes before reaching the owner.
  for (const auto& [order, path] : owners.unreadable) {
    if (order >= stopAt) break;
    fprintf(report, "can't open directory %s, continuing...\n", path.c_str());
  }
  if (it == owners.byInode.end()) {
    fputs("-\n", report);
    return;
  }
  // No newline here: comm already ends with one, which ends the row.
  fprintf(report, "%s/%s", it->second.pid.c_str(), it->second.comm.c_str());
}

}  // namespace sitediag
