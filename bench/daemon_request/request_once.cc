// One dGetServerVersion through the library, as orvaControl makes it; or,
// with --envelope FILE, the equivalent envelope for a curl comparison.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <apr_general.h>

#include "orvasoap/daemon_requests.h"
#include "orvasoap/exchange_ids.h"
#include "orvasoap/field_record.h"
#include "orvasoap/payload_codec.h"
#include "orvasoap/soap_envelope.h"

namespace {

// Builds the request document and SOAP envelope for dGetServerVersion and writes the envelope to
// path without opening any connection. It returns 0, the code of the first failing step, or -1
// when the file cannot be written.
int writeEnvelope(const char* path, const char* user, const char* password) {
  TambXML* block = nullptr;
  TambXML* request = nullptr;
  char* text = nullptr;
  char* id = nullptr;
  char* envelope = nullptr;
  size_t len = 0;
  uint32_t txid = 1;
  // Each step runs only while rc is 0, so the first failure is the code returned and the steps
  // after it are skipped.
  int rc = createIdentificationBlock(40213, 7769, &block, nullptr);
  if (rc == 0) rc = buildRequestDocument(&request, block, "dGetServerVersion", user, password, nullptr);
  // A fixed transaction id of 1 keeps this field the same in every run.
  if (rc == 0) rc = setField(TAMB_TAKE_LOCK, request, FIELD_TRANSACTIONID, &txid, nullptr);
  if (rc == 0) rc = serializeXml(request->doc.get(), &text, &len, nullptr);
  if (rc == 0) rc = makeLibraryId(40213, 7769, &id, nullptr);
  if (rc == 0)
    rc = buildSoapEnvelope(kCodecAesGcm, "dGetServerVersion", text, "OrvantideDAEMON/3.0.0.29", id, 0,
                           40213, 7769, &envelope, &len, nullptr);
  if (rc == 0) {
    FILE* f = fopen(path, "w");
    if (!f || fwrite(envelope, 1, len, f) != len || fclose(f) != 0) rc = -1;
  }
  // The frees run on every path. free accepts the nulls left by steps that never ran.
  free(envelope);
  free(id);
  free(text);
  freeFieldRecord(request, nullptr);
  freeFieldRecord(block, nullptr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s USER PASSWORD [--envelope FILE]\n", argv[0]);
    return 2;
  }
  // APR is set up before any library call and torn down on both paths.
  apr_app_initialize(&argc, const_cast<const char* const**>(&argv), nullptr);
  int rc;
  // Only exactly five arguments with --envelope third write a file. Any other arguments send the
  // request to the local daemon.
  if (argc == 5 && strcmp(argv[3], "--envelope") == 0) {
    rc = writeEnvelope(argv[4], argv[1], argv[2]);
  } else {
    char* version = nullptr;
    rc = dGetServerVersion(&version, "127.0.0.1", "16699", argv[1], argv[2], nullptr);
    if (rc == 0) printf("%s\n", version);
    free(version);
  }
  if (rc != 0) fprintf(stderr, "request failed: %d\n", rc);
  apr_terminate();
  // Any nonzero code becomes exit status 1, keeping 2 for usage errors.
  return rc == 0 ? 0 : 1;
}
