// Host, process and file-listing reports: daemon.txt, webpage.txt,
// diskspace.txt, pidlist.txt and proclist.txt.
#pragma once

#include <string_view>

namespace sitediag {

void daemonInfo();
void htmlInfo();
// Writes diskspace.txt and notes each file system's size in the manifest from
// the same statfs call, so that a reader can tell how full it was.
void diskSpace();
void pidList();
// The first search of a run creates proclist.txt; later ones append to it.
void procGrep(const char* pattern);

// The program part of a /proc/PID/cmdline piece (up to its first NUL).
std::string_view commandOf(std::string_view piece);
// The second field of a status line ("Uid:\t0\t0\t0\t0" gives "0").
std::string_view secondField(std::string_view line);

}  // namespace sitediag
