/*
 * Fills ClientSettings from build-time constants; a null destination returns -7115 and writes
 * nothing.
 */
#include "orvasoap/client_settings.h"

#include "build_settings.h"

int readClientSettings(ClientSettings* settings) {
  if (!settings) return -7115;
  settings->secureTransport = ORVA_SECURE_TRANSPORT != 0;
  settings->keyNumber1 = ORVA_KEY_NUMBER_1;
  settings->keyNumber2 = ORVA_KEY_NUMBER_2;
  return 0;
}
