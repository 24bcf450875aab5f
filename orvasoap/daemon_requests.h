// One function per daemon operation: build the request document, run one
// exchange over the control port, take the result out of the reply.
// host: the daemon's address; port: the control port text (":" is put in
// front unless it starts with one); user/password: the login, sent in every
// request. Out texts are newly allocated (free()) and null on failure.
#pragma once

#include <cstdint>

#include "runtime/log.h"
#include "xmldoc/tamb_xml.h"

int dGetServerVersion(char** text, const char* host, const char* port, const char* user,
                      const char* password, LogHandle log);
int GetSystemDateTime(uint64_t* microseconds, const char* host, const char* port, const char* user,
                      const char* password, LogHandle log);
int dListUser(char** text, const char* host, const char* port, const char* user,
              const char* password, LogHandle log);
int dAddUser(const char* name, const char* namePassword, const char* host, const char* port,
             const char* user, const char* password, LogHandle log);
int dDeluser(const char* name, const char* host, const char* port, const char* user,
             const char* password, LogHandle log);
int dGetDBInfo(char** text, const char* table, const char* host, const char* port, const char* user,
               const char* password, LogHandle log);
int dClearDB(const char* table, uint64_t start, uint64_t end, const char* host, const char* port,
             const char* user, const char* password, LogHandle log);
int dExportDB(const char* table, uint64_t start, uint64_t end, const char* host, const char* port,
              const char* user, const char* password, LogHandle log);
int dUploadData(const char* path, const char* host, const char* port, const char* user,
                const char* password, LogHandle log);

// returnvalue, then orvaMessage into *text. -1118 for a null reply, a read's
// code when one fails, else the value of returnvalue.
int readReplyMessage(TambXML* reply, char** text, LogHandle log);
