// The daemon's password file "orvawd", read only: a signed 32-bit user count
// (host byte order) followed by that many 75-byte records, each a user name
// and its MD5-crypt hash ("$1$" + 8 salt characters + "$" + 22), both
// zero-terminated, zero-padded, with a newline in the last byte. orvaControl
// never writes the file; it reads it under the exclusive flock that the
// daemon's writer takes too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/locked_file.h"
#include "runtime/log.h"

inline constexpr size_t kUserPassRecordSize = 75;
inline constexpr size_t kUserPassHashLength = 34;
inline constexpr size_t kUserNameMax = 50;

// A store serves one login on one thread, from creation to release: nothing
// shares it, so it has no mutexes. The flock keeps the daemon's writer out.
struct UserPassStore {
  std::string path;
  LockedFile file;          // open only while locked
  int32_t count = 0;        // as read from the file
  char* records = nullptr;  // count * 75 bytes, zero-filled before reading

  UserPassStore() = default;
  UserPassStore(const UserPassStore&) = delete;
  UserPassStore& operator=(const UserPassStore&) = delete;
};

// An empty store for the file at path. 0 or -5004 (memory).
int createOrvaPass(const char* path, UserPassStore** store, LogHandle log);
// Reads the whole file into the store. 0; -5016 (file or directory missing,
// path too long), -5015 (permission denied), -5014 (cannot be examined, user
// count unreadable or negative), -5011 (fewer records than counted), -5004,
// or the code of lockUserPass. On failure the store holds no records.
int readUserPass(UserPassStore* store, LogHandle log);
// Opens the file (read only; it is never created; anything but a regular
// file is refused without waiting) and waits for its exclusive flock.
// 0, -5012 (open), -5008 (flock).
int lockUserPass(UserPassStore* store, LogHandle log);
// 0 or -5008.
int unlockUserPass(UserPassStore* store, LogHandle log);
// *record points at the user's 75-byte record inside the store. 0; -5032
// (name missing or longer than 50 characters); -5049 (no record, or its hash
// is not 34 characters); or the code of lockUserPass.
int findUserPass(const char* user, UserPassStore* store, const char** record, LogHandle log);
// 0, -5033 (password does not match), or the code of findUserPass.
int checkUserPass(const char* user, const char* password, UserPassStore* store, LogHandle log);
// Null is accepted.
void freeUserPass(UserPassStore* store, LogHandle log);

// The hash of a 75-byte record whose name is user, or null when the record
// is another user's or its hash is not exactly 34 characters long; *named
// tells whether the name matched. Reads nothing outside the record.
const char* userPassRecordHash(const char* record, const char* user, bool* named);
