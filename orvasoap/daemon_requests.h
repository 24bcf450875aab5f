// One function per daemon operation: build the request document, run one
// exchange over the control port, take the result out of the reply.
// Out texts are newly allocated (free()) and null on failure.
#pragma once

#include <cstdint>

#include "runtime/log.h"
#include "xmldoc/tamb_xml.h"

// Where a request goes and as whom: the connection values every request
// function takes beside its own.
struct Endpoint {
  const char* host;      // the daemon's address
  const char* port;      // the control port text; ":" is put in front unless it starts with one
  const char* user;      // the login, sent in every request ("RIRUZO" when null)
  const char* password;
};

int dGetServerVersion(char** text, const Endpoint& to, LogHandle log);
int GetSystemDateTime(uint64_t* microseconds, const Endpoint& to, LogHandle log);
int dListUser(char** text, const Endpoint& to, LogHandle log);
int dAddUser(const char* name, const char* namePassword, const Endpoint& to, LogHandle log);
int dDeluser(const char* name, const Endpoint& to, LogHandle log);
int dGetDBInfo(char** text, const char* table, const Endpoint& to, LogHandle log);
int dClearDB(const char* table, uint64_t start, uint64_t end, const Endpoint& to, LogHandle log);
int dExportDB(const char* table, uint64_t start, uint64_t end, const Endpoint& to, LogHandle log);
int dUploadData(const char* path, const Endpoint& to, LogHandle log);

// The same with the connection values one by one (host, port, user,
// password), as monitoring and older callers pass them.
inline int dGetServerVersion(char** text, const char* host, const char* port, const char* user,
                             const char* password, LogHandle log) {
  return dGetServerVersion(text, Endpoint{host, port, user, password}, log);
}
inline int GetSystemDateTime(uint64_t* microseconds, const char* host, const char* port, const char* user,
                             const char* password, LogHandle log) {
  return GetSystemDateTime(microseconds, Endpoint{host, port, user, password}, log);
}
inline int dListUser(char** text, const char* host, const char* port, const char* user, const char* password,
                     LogHandle log) {
  return dListUser(text, Endpoint{host, port, user, password}, log);
}
inline int dAddUser(const char* name, const char* namePassword, const char* host, const char* port,
                    const char* user, const char* password, LogHandle log) {
  return dAddUser(name, namePassword, Endpoint{host, port, user, password}, log);
}
inline int dDeluser(const char* name, const char* host, const char* port, const char* user, const char* password,
                    LogHandle log) {
  return dDeluser(name, Endpoint{host, port, user, password}, log);
}
inline int dGetDBInfo(char** text, const char* table, const char* host, const char* port, const char* user,
                      const char* password, LogHandle log) {
  return dGetDBInfo(text, table, Endpoint{host, port, user, password}, log);
}
inline int dClearDB(const char* table, uint64_t start, uint64_t end, const char* host, const char* port,
                    const char* user, const char* password, LogHandle log) {
  return dClearDB(table, start, end, Endpoint{host, port, user, password}, log);
}
inline int dExportDB(const char* table, uint64_t start, uint64_t end, const char* host, const char* port,
                     const char* user, const char* password, LogHandle log) {
  return dExportDB(table, start, end, Endpoint{host, port, user, password}, log);
}
inline int dUploadData(const char* path, const char* host, const char* port, const char* user,
                       const char* password, LogHandle log) {
  return dUploadData(path, Endpoint{host, port, user, password}, log);
}

// returnvalue, then orvaMessage into *text. -1118 for a null reply, a read's
// code when one fails, else the value of returnvalue.
int readReplyMessage(TambXML* reply, char** text, LogHandle log);
