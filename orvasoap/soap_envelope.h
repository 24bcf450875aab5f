// The SOAP 1.2 request envelope that carries an encoded request document.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/log.h"

inline constexpr char kServiceNamespace[] = "http://orvantide.local/OrvaActServ";

// Serialises the envelope for operation into a new text (freed with free())
// and its length. requestText null: an empty operation element. libraryId
// null: "RIRUZO". 0, -4011 (no operation), -4001 (memory), -2900 (key numbers
// out of range) or the codec's code.
int buildSoapEnvelope(int32_t selector, const char* operation, const char* requestText,
                      const char* libraryInfo, const char* libraryId, uint64_t headerInfo,
                      uint32_t key1, uint32_t key2, char** envelope, size_t* envelopeLen,
                      LogHandle log);
