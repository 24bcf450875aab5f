// Long-listing lines ("ls -l"-like columns) and recursive directory listings.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace sitediag {

// The columns of one file from its status (null when the query failed), its
// owner's and group's names; without the file name and without a newline.
// A failed query gives "????" and two blanks only: nothing else has a source.
std::string formatLongList(const struct stat* st, const std::string& user, const std::string& group);

// User and group names, or the numeric id when the host has no name for it.
std::string userName(uid_t uid);
std::string groupName(gid_t gid);

// Writes the columns of the file at path (links followed) into report.
void printLongList(const char* path, FILE* report);

// Writes the depth-first listing of the tree at root into report.
void recursivelyListFileNames(const char* root, FILE* report);

}  // namespace sitediag
