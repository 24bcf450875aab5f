/*
 * Writes the network sections of a report to a FILE, each ending with kSeparator. The interface
 * section walks the getifaddrs list. A link entry with statistics prints its counters, its MAC and
 * then every later IPv4/IPv6 address of the same name. A name with no link entry is printed once,
 * at its first address. ifaceSeen keeps the printed names for the rest of the run. The socket
 * sections read the kernel's /proc tables line by line through formatSocketRow and look up socket
 * owners only once a row has an inode; failed opens print a note and go on.
 */
#include "lan/tools/diagnostics/network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "build_settings.h"
#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/hexconv.h"
#include "lan/tools/diagnostics/messages.h"
#include "lan/tools/diagnostics/progress.h"
#include "lan/tools/diagnostics/report.h"
#include "lan/tools/diagnostics/socket_owners.h"
#include "lan/tools/diagnostics/table_rows.h"

namespace sitediag {
namespace {

// The interfaces the report has listed so far (ifaceSeen), names cut to 63
// characters; past kMaxListed none is remembered.
constexpr int kMaxListed = 64;
// 64 bytes each: 63 characters and the NUL.
char listedInterfaces[kMaxListed][64];
int listedCount = 0;

// Whole lines, however long: the kernel's IPv6 lines may pass 179 characters.
class LineReader {
 public:
  explicit LineReader(FILE* f) : f_(f) {}
  ~LineReader() { free(buf_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  bool next(std::string_view& line) {
    // getline grows buf_ as needed and the buffer is reused, so the view points into it and stays
    // valid only until the next call.
    ssize_t n = getline(&buf_, &cap_, f_);
    if (n < 0) return false;
    // The line keeps its newline, if the file has one.
    line = std::string_view(buf_, static_cast<size_t>(n));
    return true;
  }

 private:
  FILE* f_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

socklen_t addressLength(int family) {
  // Callers pass only IPv4 or IPv6 addresses, so every other family is taken as IPv6.
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Numeric host text of an IPv4/IPv6 address, its scope suffix dropped.
bool numericHost(const sockaddr* sa, std::string& out) {
  char host[1025];
  if (getnameinfo(sa, addressLength(sa->sa_family), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    sayLegacyLine(stdout, "getnameinfo error, continuing...\n");
    return false;
  }
  // Drops the scope: "fe80::1%eth0" becomes "fe80::1", cut at the last '%'.
  if (char* pct = strrchr(host, '%')) *pct = '\0';
  out = host;
  return true;
}

bool isInet(const ifaddrs* a) {
  return a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6);
}

// Address lines of every later IPv4/IPv6 entry of the same name.
void laterAddresses(const ifaddrs* from, const char* name, FILE* report) {
  // Starts after from, so that entry is not printed twice; link entries fail isInet and are
  // skipped.
  for (const ifaddrs* b = from->ifa_next; b; b = b->ifa_next) {
    if (!isInet(b) || strcmp(b->ifa_name, name) != 0) continue;
    std::string host;
    if (!numericHost(b->ifa_addr, host)) continue;
    fprintf(report, "\t\t%s[%s]\n", b->ifa_addr->sa_family == AF_INET ? "ip4: " : "ip6: ", host.c_str());
  }
}

void nameLine(const char* name, FILE* report, bool reportFull) {
  fprintf(report, "\n%s:\t", name);
  // ifaceSeen returns 0 when all 64 slots are taken; only the link-entry path notes that in the
  // section.
  if (!ifaceSeen(name, 1) && reportFull)
    fprintf(report, "error adding interface %s to list of seen, continuing...\n", name);
  // Names of up to 7 characters get a second tab so the columns line up.
  if (strlen(name) <= 7) fputs("\t", report);
}

bool hasLinkEntry(const ifaddrs* all, const char* name) {
  for (const ifaddrs* b = all; b; b = b->ifa_next)
    if (b->ifa_addr && b->ifa_addr->sa_family == AF_PACKET && !strcmp(b->ifa_name, name)) return true;
  return false;
}

constexpr size_t kTableReadBuffer = 64 * 1024;

// Rows of one kernel socket table; the owner index is built at the first row
// that needs it, so an empty table costs no walk of /proc.
void socketTable(FILE* report, const char* path, const char* label, bool ipv6, const char* heading) {
  // Declared before f, so f is closed before buffer is freed; setvbuf's buffer must outlive the
  // stream.
  std::unique_ptr<char[]> buffer(new char[kTableReadBuffer]);  // outlives f
  File f(fopen(path, "re"));
  if (!f) {
    fprintf(report, "file open error for %s, continuing...", path);
    return;
  }
  // /proc files announce 1 KiB blocks, and the kernel walks a UDP table from
  // its start on every read: small reads make a busy host's table quadratic.
  setvbuf(f.get(), buffer.get(), _IOFBF, kTableReadBuffer);
  LineReader lines(f.get());
  std::string_view line;
  // The first line is the table's header.
  lines.next(line);
  if (heading) fputs(heading, report);
  SocketOwners owners;
  bool built = false;
  SocketRow row;
  while (lines.next(line)) {
    // Lines that formatSocketRow cannot read are skipped.
    if (!formatSocketRow(line, label, ipv6, row)) continue;
    fputs(row.text.c_str(), report);
    if (!row.hasInode) {
      // A row without an inode gets "--" in place of an owner.
      fputs("--\n", report);
      continue;
    }
    if (!built) {
      // Built once per table, so many rows cost one walk, and rows without inodes cost none.
      buildSocketOwners(owners);
      built = true;
    }
    printPIDandProgramName(owners, row.inode, report);
  }
}

bool probe(const char* target, bool byName, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (byName) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Only the first IPv4 result is tried; a failed lookup counts as a failed probe.
    if (getaddrinfo(target, nullptr, &hints, &res) != 0 || !res) return false;
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  } else if (inet_pton(AF_INET, target, &sa.sin_addr) != 1) {
    return false;
  }
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // True only when the socket was made and connect succeeded; Fd closes the socket either way.
  return s && connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

int ifaceSeen(const char* name, int add) {
  if (add) {
    // When the list is full the name is not stored, and the caller gets 0.
    if (listedCount >= kMaxListed) return 0;
    // "%.63s" cuts longer names to fit the slot, and the lookup below compares the same 63
    // characters, so a long name still matches its cut copy.
    snprintf(listedInterfaces[listedCount++], sizeof listedInterfaces[0], "%.63s", name);
    return 1;
  }
  for (int i = 0; i < listedCount; ++i)
    if (strncmp(listedInterfaces[i], name, 63) == 0) return 1;
  return 0;
}

void interfaces(FILE* report) {
  writeHostLine(report);
  fputs("Devices\n=====================\n", report);
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    sayLegacyLine(stdout, "get interfaces error, continuing...\n");
    return;
  }
  IfAddrs all(raw);
  for (const ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    const char* name = a->ifa_name;
    // A link entry with statistics: it prints the name, counters and MAC, then the addresses of
    // the same name that come later in the list.
    if (a->ifa_addr->sa_family == AF_PACKET && a->ifa_data) {
      auto* st = static_cast<const rtnl_link_stats*>(a->ifa_data);
      nameLine(name, report, true);
      fprintf(report, "tx_packets = %10u; rx_packets = %10u\n\t\ttx_bytes   = %10u; rx_bytes   = %10u\n",
              st->tx_packets, st->rx_packets, st->tx_bytes, st->rx_bytes);
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      fprintf(report, "\t\tmac: [%02x:%02x:%02x:%02x:%02x:%02x]\n", ll->sll_addr[0], ll->sll_addr[1],
              ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
      laterAddresses(a, name, report);
    } else if (!ifaceSeen(name, 0) && !hasLinkEntry(raw, name)) {
      nameLine(name, report, false);
      std::string host;
      if (!isInet(a) || !numericHost(a->ifa_addr, host)) continue;
      fprintf(report, "%s[%s]\n", a->ifa_addr->sa_family == AF_INET ? "ip4: " : "ip6: ", host.c_str());
      laterAddresses(a, name, report);
    }
  }
  fputs(kSeparator, report);
}

void ifcfg(FILE* report) {
  // The trailing slash lets the entry name be appended directly.
  static const char* const dir = "/etc/sysconfig/network-scripts/";
  fputs("ifcfg scripts:\n\n", report);
  Dir d(opendir(dir));
  if (!d) {
    fprintf(report, "directory open error for %s, continuing...\n", dir);
    fputs(kSeparator, report);
    return;
  }
  while (dirent* e = readdir(d.get())) {
    // Takes any name containing "ifcfg" that entryType reports as a regular file.
    if (!strstr(e->d_name, "ifcfg") || entryType(dir, e) != DT_REG) continue;
    std::string path = std::string(dir) + e->d_name;
    fprintf(report, "%s\n", path.c_str());
    File f = openRegularStream(path.c_str());
    // A file that cannot be opened keeps its path line and nothing more.
    if (!f) continue;
    copyStream(f.get(), report);
    fputs("\n", report);
  }
  fputs(kSeparator, report);
}

void udevRules(FILE* report) {
  static const char* const path = "/etc/udev/rules.d/70-persistent-net.rules";
  fputs("udev rules:\n", report);
  fprintf(report, "\n%s\n", path);
  File f = openRegularStream(path);
  if (f)
    copyStream(f.get(), report);
  else
    fprintf(report, "file open error for %s, continuing...\n", path);
  fputs(kSeparator, report);
}

void routes(FILE* report) {
  static const char* const path = "/proc/net/route";
  fputs("routes:\n\n", report);
  File f(fopen(path, "re"));
  if (!f) {
    fprintf(report, "file open error for %s, continuing...", path);
    fputs(kSeparator, report);
    return;
  }
  LineReader lines(f.get());
  std::string_view line;
  // Skips the kernel's header; the fixed heading below takes its place.
  lines.next(line);
  fputs("Kernel IP routing table\n", report);
  fputs("Destination\tGateway\t\tGenmask\t\tIface\n", report);
  std::string row;
  while (lines.next(line))
    if (formatRouteRow(line, row)) fputs(row.c_str(), report);
  fputs(kSeparator, report);
}

void writeProbeLine(FILE* report, int port, const char* target, bool ok) {
  fprintf(report, "connection to port %3d of %16s %s\n", port, target, ok ? "success" : "failure");
}

void connectionTests(FILE* report) {
  fputs("connection tests:\n\n", report);
  struct Probe {
    int port;
    const char* target;
    bool byName;
  };
  // Ports 80 and 443 are each tried by the address literal and by the host name from the build
  // settings.
  static const Probe probes[] = {{80, ORVA_SERVICE_ADDR, false},
                                 {80, ORVA_SERVICE_HOST, true},
                                 {443, ORVA_SERVICE_ADDR, false},
                                 {443, ORVA_SERVICE_HOST, true}};
  for (const auto& p : probes) writeProbeLine(report, p.port, p.target, probe(p.target, p.byName, p.port));
  fputs(kSeparator, report);
}

void netstat(FILE* report) {
  fputs("netstat:\n\n", report);
  // Only this first table gets the heading; netstat6, udp and udp6 follow under it, before the one
  // separator.
  socketTable(report, "/proc/net/tcp", "tcp\t", false,
              "Active Internet connections (only servers)\n"
              "Proto\tLocal Address\t\tForeign Address\t\tState\t\tPID/Program name\n");
  netstat6(report);
  udp(report);
  udp6(report);
  fputs(kSeparator, report);
}

void netstat6(FILE* report) { socketTable(report, "/proc/net/tcp6", "tcp6\t", true, nullptr); }
void udp(FILE* report) { socketTable(report, "/proc/net/udp", "udp\t", false, nullptr); }
void udp6(FILE* report) { socketTable(report, "/proc/net/udp6", "udp6\t", true, nullptr); }

}  // namespace sitediag
