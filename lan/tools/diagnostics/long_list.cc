/*
 * Builds ls -l-like columns from a stat result, resolves owner and group names with a numeric
 * fallback, and lists directory trees. printLongList stats one path and writes its columns.
 * recursivelyListFileNames lists a directory sorted by name, then descends into each subdirectory.
 */
#include "lan/tools/diagnostics/long_list.h"
#include "lan/tools/diagnostics/report.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace sitediag {
namespace {

// Any other kind, symbolic links included, gives '?'.
char typeLetter(mode_t m) {
  if (S_ISDIR(m)) return 'd';
  if (S_ISREG(m)) return '-';
  if (S_ISBLK(m)) return 'b';
  if (S_ISCHR(m)) return 'c';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISSOCK(m)) return 's';
  return '?';
}

// Owns the entry list of scandir so every path frees it.
bool isDotEntry(const char* n) { return !strcmp(n, ".") || !strcmp(n, ".."); }

}  // namespace

std::string formatLongList(const struct stat* st, const std::string& user, const std::string& group) {
  if (!st) return "????  ";
  std::string out;
  out += typeLetter(st->st_mode);
  // Indexed by one 3-bit group; 0755 gives groups 7, 5 and 5, so rwxr-xr-x. Only the low nine bits
  // are read, so set-id and sticky bits never show.
  static const char* const triple[8] = {"---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"};
  out += triple[(st->st_mode >> 6) & 7];
  out += triple[(st->st_mode >> 3) & 7];
  out += triple[st->st_mode & 7];
  out += "  ";
  out += user + " " + group + " ";
  size_t l = user.size() + group.size();
  // Name padding: combined lengths from 7 to 16 pad to 18 (root and root, 8, get 10 blanks);
  // shorter or longer names get one blank.
  out.append(l >= 7 && l <= 16 ? 18 - l : 1, ' ');
  long size = static_cast<long>(st->st_size);
  int blanks = 9;
  // One blank fewer for each digit past the first, never below one: 10 gives 8 and 123456789 gives
  // 1, so sizes of up to nine digits end in the same column.
  for (long limit = 9; size > limit && blanks > 1; limit = limit * 10 + 9) --blanks;
  out.append(blanks, ' ');
  out += std::to_string(size) + "  ";
  struct tm tm;
  char date[64] = "?";
  time_t t = st->st_mtime;
  // In UTC, not local time; if the conversion fails, the date stays "?".
  if (gmtime_r(&t, &tm)) strftime(date, sizeof date, "%a %b %d %Y", &tm);
  out += date;
  out += "  ";
  return out;
}

std::string userName(uid_t uid) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  // With a fixed 16384-byte buffer; a failed lookup or one with no entry falls back to the number.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group gr, *res = nullptr;
  std::vector<char> buf(16384);
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res) return res->gr_name;
  return std::to_string(gid);
}

void printLongList(const char* path, FILE* report) {
  struct stat st;
  // stat follows links; a failed stat writes only the marker and no name columns.
  std::string line =
      stat(path, &st) == 0 ? formatLongList(&st, userName(st.st_uid), groupName(st.st_gid)) : formatLongList(nullptr, "", "");
  fputs(line.c_str(), report);
}

void recursivelyListFileNames(const char* root, FILE* report) {
  fprintf(report, "%s:\n", root);
  EntryList e;
  e.count = scandir(root, &e.list, nullptr, alphasort);
  // If the directory cannot be read, only its header line is written.
  if (e.count < 0) return;
  std::string base = std::string(root) + "/";
  // The first pass lists every entry of this directory, so its whole listing comes before any
  // subdirectory's.
  for (int i = 0; i < e.count; ++i) {
    const char* name = e.list[i]->d_name;
    if (isDotEntry(name)) continue;
    printLongList((base + name).c_str(), report);
    fprintf(report, "%s\n", name);
  }
  // Judged by the entry's own type, so links to directories are not entered.
  for (int i = 0; i < e.count; ++i) {
    const char* name = e.list[i]->d_name;
    if (isDotEntry(name) || entryType(root, e.list[i]) != DT_DIR) continue;
    fputs("\n", report);
    recursivelyListFileNames((base + name).c_str(), report);
  }
}

}  // namespace sitediag
