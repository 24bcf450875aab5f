// Sections of "network.txt": interfaces, configuration scripts, udev rules,
// routes, reachability probes and the socket table with socket owners.
#pragma once

#include <cstdio>

namespace sitediag {

void interfaces(FILE* report);
void ifcfg(FILE* report);
void udevRules(FILE* report);
void routes(FILE* report);
void connectionTests(FILE* report);
void netstat(FILE* report);
void netstat6(FILE* report);
void udp(FILE* report);
void udp6(FILE* report);

// Interface names already written in the interface section (64 slots of 63
// characters, kept for the whole run). add != 0 records name (0 when full);
// add == 0 asks whether name is recorded.
int ifaceSeen(const char* name, int add);

// The probe result line, e.g. "connection to port  80 of        127.0.0.1 success\n".
void writeProbeLine(FILE* report, int port, const char* target, bool ok);

}  // namespace sitediag
