// SPDX-License-Identifier: Apache-2.0
// The store's locks: the claim that keeps one claimer per file (see
// IniClaim in platform/store/ini_store.h) and the turn that puts its writers
// in a row.
//
// Both are open-file-description locks on the file's own inode, on two
// bytes far beyond any length an INI file reaches, so that they cover none
// of its content; the kernel drops them when their holder dies, however it
// dies. Being on the inode, the claim meets every path that reaches the
// file: a hard link in another directory, a symbolic link to it or to a
// directory on its path, a bind mount, another namespace. No file beside it
// takes part, so removing or replacing one lets nobody in.
//
// The claim follows the file that stands in its place, the directory and
// name the path led to when it was claimed: a claimer also holds an flock
// on the directory the path names (the one that holds the path's last part,
// before a symbolic link there is followed, so that senders whose files
// are links to two files of one data directory do not keep each other
// out), which keeps out a second claimer there once the file was removed or
// another one renamed into its place. A new file the store
// renames into place (a first write, a rewrite too large for its record) is
// claimed before it is renamed; a file that someone else put in its place
// (an editor that writes a new file and renames it, such as sed -i) is
// claimed at the claimer's next write there, and the file it replaced is
// given up. Where the claimer may only read the file (another user's), its
// claim is a read lock, which keeps out every writer and every claimer that
// may write it; a second claimer that may only read it too is kept out by
// the directory's flock alone, so only in the same directory.
#pragma once

#include <string>

#include "platform/store/file_place.h"
#include "platform/store/unique_fd.h"

namespace platform {

// Claims the file in its place for the life of the process (see IniClaim).
// 0; EWOULDBLOCK when another process holds it; or the errno value that
// tells why a lock could not be taken (the claim then holds what it could).
// `pathDirectory` is the directory the claimed path names, open for reading.
int ClaimFile(const FilePlace& place, int pathDirectory);

// One write's or one recovery's turn on the file in its place, waited for
// while another writer's turn lasts (one write). A claimer's claim is moved
// onto the file the turn is on, where someone put another file in its
// place; any other writer is refused while another process claims it.
class WriteTurn {
 public:
  WriteTurn() = default;
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  ~WriteTurn();

  // 0, or EWOULDBLOCK when another process claimed the file. Without a file
  // this writer may write, or on a file system without such locks, no turn
  // is taken, as before locks.
  int Take(const FilePlace& place);
  // Whether the file open on `fd` is the one the turn is on (true where no
  // turn was taken).
  bool Covers(int fd) const;

 private:
  UniqueFd fd_;
};

// For a new file that the store is about to rename into the place of
// `name` in `directory`: where this process claimed that file, a lock on
// the new one (invalid otherwise), for ClaimPlaced once it stands there.
UniqueFd ClaimNewFile(int directory, const std::string& name, int newFile);
// The new file stands in its place: the claim is on it from now on, and
// the file it replaced is given up.
void ClaimPlaced(int directory, const std::string& name, UniqueFd lock);

}  // namespace platform
