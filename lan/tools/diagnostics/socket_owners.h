// Owners of sockets: one walk over /proc's descriptor links per socket table,
// then a hash lookup per row, instead of a walk per row.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sitediag {

// The inode text of a descriptor link "socket:[N]", or empty when it is not one.
std::string_view socketInode(std::string_view link);

struct SocketOwners {
  struct Owner {
    size_t order;      // position of the process in /proc directory order
    std::string pid;
    std::string comm;  // first line of /proc/PID/comm with its newline, or "-\n"
  };
  bool procOpened = false;
  std::unordered_map<std::string, Owner> byInode;  // the first owner in /proc order wins
  // Descriptor directories that could not be opened, in /proc order.
  std::vector<std::pair<size_t, std::string>> unreadable;
};

// Walks /proc once. procDir is "/proc/" outside of tests.
void buildSocketOwners(SocketOwners& owners, const char* procDir = "/proc/");

// Writes the owner column of one socket row and ends the row, with the same
// text a walk at this row would give (including its error lines).
void printPIDandProgramName(const SocketOwners& owners, const std::string& inode, FILE* report);

}  // namespace sitediag
