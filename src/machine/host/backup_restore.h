// velmo --restore DIR: puts back the originals a run saved in its backup directory.
#pragma once

#include <cstdio>
#include <string>

namespace velmo {

inline constexpr int exit_restore_incomplete = 2;

// Reads DIR/manifest.json and, for each object, the last changed first: when the object's
// SHA-256 is still its "after" digest, puts it back (a folder file whole, through a hidden
// temporary name and a rename, keeping its mode and owner; an image or memory image by applying
// its saved journals, the last first, after checking that they give back the "before" digest);
// when it is already its "before" digest, leaves it; any other object is left alone and named on
// errors. Returns 0 when every object is as it was before the run, else 2. Each object put back
// or found as it was is named on report.
//
// The manifest and the saved copies must belong to the user who restores (or root) and be
// writable by nobody else, and every saved copy must be a plain name below DIR: a manifest that
// someone else could have written is not followed.
int RestoreBackup(const std::string& directory, std::FILE* report, std::FILE* errors);

}  // namespace velmo
