// Field records: XML file objects that hold a request or reply document of
// the daemon protocol, accessed through the request field table; and the
// client identification block every request starts from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/log.h"
#include "xmldoc/tamb_xml.h"

// Row numbers of requestFieldTable.
enum RequestField : int {
  FIELD_TRANSACTIONID = 0,  // uint32, "%u"
  FIELD_ORVAMESSAGE,        // text
  FIELD_USERNAME,           // text
  FIELD_PASSWORD,           // text
  FIELD_ADDUSERNAME,        // text
  FIELD_ADDPASSWORD,        // text
  FIELD_RETURNVALUE,        // int32, "%d"
  FIELD_CLIENTDATE,         // uint64, seconds since the epoch
  FIELD_DBSTARTDATE,        // uint64, seconds since the epoch
  FIELD_DBENDDATE,          // uint64, seconds since the epoch
  FIELD_DATETIME,           // uint64, microseconds since the epoch
  FIELD_DBTABLENAME,        // text
  FIELD_DATAFILEPATH,       // text
  FIELD_KEYNUMBER1,         // uint32, five digits zero-padded
  FIELD_KEYNUMBER2,         // uint32, five digits zero-padded
  REQUEST_FIELD_COUNT
};

extern const std::array<TambElement, REQUEST_FIELD_COUNT> requestFieldTable;

// 0, or createTambXML's code (-6000, -6011) with *record null.
int createFieldRecord(TambXML** record, LogHandle log);
// Null is accepted; always 0.
int freeFieldRecord(TambXML* record, LogHandle log);
// Replaces dst's document with a deep copy of src's and copies src's texts
// and key numbers; locks src, then dst. 0 or -6000.
int copyFieldRecord(TambXML* dst, TambXML* src, LogHandle log);

// The identification block: root krlclient with clientname, clientversion,
// keynumber1 and keynumber2. 0, or the code of the failing step (the
// out-parameter is then null).
int createIdentificationBlock(uint32_t key1, uint32_t key2, TambXML** block, LogHandle log);

// A copy of the identification block renamed to tamberserver, with type =
// operation, clientdate, username and password ("RIRUZO" when absent).
// 0, -4009 (no root element), or the failing step's code; once created the
// record is handed back even on failure and the caller frees it.
int buildRequestDocument(TambXML** record, TambXML* block, const char* operation, const char* user,
                         const char* password, LogHandle log);
