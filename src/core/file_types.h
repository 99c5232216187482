// The values the file operations take and give (core/files.h, and Host, which hands them to
// the features): modes, what is at a path, a folder's entries, what a path leads to.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace ingress {

inline constexpr mode_t kDirMode = 0750;
inline constexpr mode_t kFileMode = 0640;

// What replaceFile does about the mode of a file already at the path.
enum class PriorMode {
  kDrop,  // the new file has the mode given
  kKeep,  // a regular file at the path passes its mode on (a link or nothing: the mode given)
};

// What is at a path itself: a symbolic link is never followed.
enum class EntryKind { kNone, kFile, kLink, kDirectory, kOther };

struct DirectoryEntry {
  std::string name;  // within the directory, no "/"
  EntryKind type;    // never kNone
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// What a path leads to, as stat(2) sees it with links followed: which file it is, and the
// figures that change with its content. Equal readings name the same file, unchanged as far as
// its size and modification time tell: a link given a new target, or a file replaced by a
// rename or rewritten, reads differently.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool regular = false;  // a regular file (not a directory, FIFO, device, ...)
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.regular == b.regular;
  }
};

}  // namespace ingress
