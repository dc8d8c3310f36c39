// SPDX-License-Identifier: Apache-2.0
// Where the file that a path names really lives: its directory, held open so
// that every later step works in that same directory, and its name there.
//
// A symbolic link in the path's last component is followed only when it is
// trusted: owned by root, by the effective user, or by the owner of the
// directory that holds it. That is the rule the kernel's protected_symlinks
// applies in sticky world-writable directories; here it holds in every
// directory, since a link planted by another user in a group-writable one is
// as dangerous. A link to a link is checked the same way, hop by hop. An
// untrusted link is never followed: the file is taken not to exist, and a
// write puts a new file in the link's place.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/store/unique_fd.h"

namespace platform {

struct FilePlace {
  UniqueFd directory;      // opened with O_PATH
  std::string name;        // the file's name in `directory`
  bool untrusted = false;  // `name` is a link that must not be followed
};

// False with errno when the directory cannot be opened, a link cannot be
// read or links lead on for too many hops.
bool FindFilePlace(const std::string& path, FilePlace& place);

// The directory part and the last component of a path ("." and the path
// itself when it has no "/").
std::string DirectoryOf(const std::string& path);
std::string BaseOf(const std::string& path);

// Opens the plain file `name` in `directory` with `flags` (O_RDONLY or
// O_RDWR), never through a link and never blocking on a FIFO or a device;
// its status goes to `st`. -1 with errno; EINVAL where something else than
// a plain file stands there.
int OpenPlainAt(int directory, const std::string& name, int flags, struct stat& st);

}  // namespace platform
