// One updating line on standard error, "[7/11] network", while the steps run;
// only when standard error is a terminal. Standard output never changes.
#pragma once

namespace sitediag {

void progressShow(int number, int total, const char* name);
// Erases the line, before anything else is printed on the terminal.
void progressClear();

}  // namespace sitediag
