// One line on standard error, only when it is a terminal: the step being run
// in plain words ("[8/11] restarting orvadaemon and asking its version"),
// with the seconds a command has been running, kept on screen for the whole
// step; then one closing line. Standard output never changes.
#pragma once

namespace sitediag {

// Starts showing step number of total (no-op unless standard error is a terminal).
void progressShow(int number, int total, const char* words);
// A command starts (name: its program's base name) or ends (nullptr): while
// one runs the line shows its name and elapsed seconds.
void progressChild(const char* name);
// Redraws the line when the shown seconds have moved on.
void progressTick();
// Erases the line, before anything else is printed on the terminal.
void progressClear();
// Draws the line again after other output.
void progressRedraw();
// Erases the line and ends the display with text as a line of its own.
void progressFinish(const char* text);
// True while the line is on screen.
bool progressShown();

// The line's text, for step number of total, with the running command and
// its seconds (name null: none).
const char* progressText(int number, int total, const char* words, const char* name, int seconds);

}  // namespace sitediag
