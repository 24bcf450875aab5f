// One request/reply exchange with the daemon: stamp, post, read, decode,
// check the echoed transaction number.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

#include "orvasoap/transport.h"
#include "runtime/log.h"
#include "xmldoc/tamb_xml.h"

// Reads a reply envelope for operation. Returns 0 (success), -4037 (the
// daemon answered -32), the daemon's result as a code, or a failure code;
// *replyDoc is set whenever the decoded reply document is handed back (also
// with some failure codes), and the caller frees it.
int readSoapReply(int32_t selector, uint32_t key1, uint32_t key2, const char* operation,
                  const char* replyText, size_t replyLen, xmlDoc** replyDoc, LogHandle log);

// Runs one exchange with the target. 0 with *reply set; -4037 with *reply
// set; any other negative code with *reply null. The caller frees *reply
// with freeFieldRecord.
int soapExchange(const SoapTarget& to, const char* operation, TambXML* request, TambXML** reply, LogHandle log);

// The same with the target's values one by one.
inline int soapExchange(const char* libraryName, int32_t selector, long connectTimeoutMs, long transferTimeoutMs,
                        const char* host, const char* port, const char* operation, TambXML* request,
                        TambXML** reply, LogHandle log) {
  return soapExchange({libraryName, selector, host, port, connectTimeoutMs, transferTimeoutMs}, operation, request,
                      reply, log);
}
