// sitediag: collects the host's state for the maker's support into
// /tmp/OrvantideDiag.tgz. Meant to be run by root.
#include "lan/tools/diagnostics/driver.h"

int main(int argc, char** argv) { return sitediag::sitediagMain(argc, argv); }
