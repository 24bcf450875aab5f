// The collector's driver: command line and prompt, collection directory, the
// eleven steps in order, the archive, clean-up and the closing notice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sitediag {

// What the command line asks for. The only options are -h, --help,
// --version, --password-file FILE (or --password-file=FILE) and --; any other
// argument that starts with a dash is refused, so that a mistyped option is
// never taken as the password (and the daemon restarted for it). After --
// every argument is a word, so a password may start with a dash there.
struct CommandLine {
  enum class Action { Run, Help, Version, Refuse };
  Action action = Action::Run;
  std::string refusal;        // with Refuse: the line for standard error, without newline
  bool passwordFile = false;  // --password-file was given
  std::string passwordPath;   // its value ("-": standard input)
  std::vector<size_t> words;  // indexes of the arguments that are not options
};

// Pure: args are the arguments without the program's name. Decided in order:
// the first of help, version or a refusal wins.
CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// True when the answer's first or second character is 'Y' or 'y'.
bool answerContinues(const char* answer);

int usage();
void goodBye();

// Makes the collection directory, or accepts an existing one only when it is
// a real directory (not a link) owned by the running user; either way its
// mode becomes kDirMode. 0 or -1.
int prepareCollectionDir();

// Packs the collection directory into /tmp/OrvantideDiag.tgz, written into a
// file created afresh so that nothing planted under the name redirects it.
// True when the archive was written completely.
bool packArchive();
void removeCollectionDir();

int sitediagMain(int argc, char** argv);

}  // namespace sitediag
