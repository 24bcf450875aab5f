// Host, process and file-listing reports: daemon.txt, webpage.txt,
// diskspace.txt, pidlist.txt and proclist.txt.
#pragma once

#include <sys/statfs.h>

#include <string>
#include <string_view>

namespace sitediag {

void daemonInfo();
void htmlInfo();
// Writes diskspace.txt, and filesystems.txt with the size of each of those
// file systems beside its free space, so that a reader can tell how full it is.
void diskSpace();
void pidList();
// The first search of a run creates proclist.txt; later ones append to it.
void procGrep(const char* pattern);

// One line of filesystems.txt for path: "%s:\t%lu bytes total\t%lu bytes used\t
// %lu bytes available\n" (used as df counts it: blocks less free blocks), or
// the stat error line when fs is null.
std::string fileSystemLine(const char* path, const struct statfs* fs);

// The program part of a /proc/PID/cmdline piece (up to its first NUL).
std::string_view commandOf(std::string_view piece);
// The second field of a status line ("Uid:\t0\t0\t0\t0" gives "0").
std::string_view secondField(std::string_view line);

}  // namespace sitediag
