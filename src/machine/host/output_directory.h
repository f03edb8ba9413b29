// --output DIR: every object the run changed in its overlay, written whole under DIR at the end.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "machine/host/run_safety.h"

namespace velmo {

// Writes each change of each object to DIR/PREFIX/RELATIVE_PATH (PREFIX is "" for an image or
// a memory image, the drive letter for a folder: "E" puts a folder file at DIR/E/PATH). Each is
// written whole to a hidden temporary name in its target directory, synced, and renamed to its
// name; the directories are made as needed. A name that is not a plain path below DIR, and a
// second object with the name of an earlier one, are not written: each gets an error line on
// messages and the result is a failure (as is any write that fails; the others are still
// written). Nothing is overwritten: a name that is there already (another item of an --each
// run wrote it) keeps its bytes, and the copy is not written. DIR must have been empty or
// absent at start (the command line checks it); when it is absent it is made with mode 0700.
// Each error line, without its "velmo: --output DIR: ", also goes to `failures` when given.
Status WriteOutput(const std::string& dir,
                   const std::vector<std::pair<std::string, Overlaid*>>& objects,
                   std::FILE* messages = stderr, std::vector<std::string>* failures = nullptr);

}  // namespace velmo
