// The collector's driver: command line and prompt, collection directory, the
// eleven steps in order, the archive, clean-up and the closing notice.
#pragma once

namespace sitediag {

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
