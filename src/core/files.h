// File-system helpers with the daemon's modes (core/file_types.h); the names and paths they
// work out without the file system are in core/paths.h. A path holding a NUL byte fails every
// operation ("<op> <path>: path contains a NUL byte"); it is never cut short. Other failures
// read "<op> <path>: <system reason>", e.g. "open /etc/x.conf: Permission denied".
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file_types.h"
#include "core/paths.h"

namespace ingress {

// Creates `path` and its missing parents with `mode`; an existing directory is fine.
Status makeDirectories(std::string_view path, mode_t mode = kDirMode);

// Replaces `path` in one step, never writing through a link at the name: creates a temporary
// file of a unique name in the same folder (temporaryFileName's shape, O_CREAT|O_EXCL|
// O_NOFOLLOW, `mode`), writes and fsyncs it, renames it over `path` and fsyncs the folder. A
// link at `path` is replaced, not followed; links on the way to the folder are followed only
// where no other account can change them (safe links, below). On a failure up to the rename
// the temporary file is removed and `path` is left as it was. After the rename the change is
// made: a failed fsync of the folder is logged ("could not sync folder <folder> after
// replacing <path>: <reason>"), not returned. Errors name the temporary file ("write
// <folder>/.tamrel-tmp-XXXXXXXXXXXXXXXXXXXX: No space left on device"), or the link refused.
//
// Safe links: the path is walked one name at a time, each folder opened without following a
// link and the file made and renamed relative to the last one, so nothing can redirect the
// write between a check and its use. A link is followed only when every folder walked so far
// is controlled (owned by root or by this process's user, and not writable by group or others,
// as sshd's strict modes ask; a shared folder with the sticky bit, such as /tmp, counts for
// entries of root or this user, which no other account can rename or remove), and every folder
// walked after a link must be controlled too. Otherwise: "follow <link>: <folder> belongs to uid
// N" (or "... can be written by group or others (mode 0775)", or "<entry> in the shared folder
// <folder> belongs to uid N"), "; a link is followed only through folders no other account can
// change"; code kPermission, nothing written. A path without links is not refused for its folders.
Status replaceFile(std::string_view path, std::string_view data, mode_t mode = kFileMode,
                   PriorMode prior = PriorMode::kDrop);
// replaceFile with the content given as `parts`, written one after another (with writev, so a
// large file built of many pieces is never joined in memory first).
Status replaceFile(std::string_view path, std::span<const std::string_view> parts,
                   mode_t mode = kFileMode, PriorMode prior = PriorMode::kDrop);

// Gives the file that `path` names the content `data` in one step, as replaceFile does, but
// never replacing a symbolic link: when `path` is a link, the chain of links is followed to its
// end (a relative link read against the link's own folder; safe links only, as above) and that
// file is replaced, with its temporary file beside it, so the rename stays within that file's
// file system and the links stay as they were. The file there keeps its mode, owner and group
// (what a write in place would keep); a new file, also one at the end of a dangling link, gets
// `mode`. On a failure up to the rename the temporary file is removed and the old file is left
// whole. Errors as replaceFile's, naming the temporary file beside the end of the chain ("write
// <folder>/.tamrel-tmp-XXXXXXXXXXXXXXXXXXXX: No space left on device"); an owner that cannot be
// passed on (not root) fails with "chown <folder>/.tamrel-tmp-...: ..."; more than 40 links in a
// row fail with "open <path>: Too many levels of symbolic links".
Status rewriteFile(std::string_view path, std::string_view data, mode_t mode = kFileMode);

// Creates a folder of a unique name, `prefix` followed by twenty random letters or digits,
// inside `dir`, with mode 0700, and returns its path. Errors read "mkdir <dir>/<prefix>XXXXXX:
// ..." (the name tried). Prefixes begin ".tamrel-", so that no operator's file shares the shape.
Result<std::string> makePrivateDirectory(std::string_view dir, std::string_view prefix);
// True when `path` itself (a link is not followed) is a folder of this process's user that
// group and others cannot enter, as makePrivateDirectory makes it: one the daemon made, not one
// planted under its name.
bool isPrivateDirectory(std::string_view path);

// Removes `path` and everything below it; links are removed, never followed. A missing path
// is fine.
Status removeTree(std::string_view path);

// The whole content; a directory fails with "read <path>: Is a directory". The error's code is
// kNotFound when nothing is at the path (a link to nothing counts as something) or the path
// holds a NUL byte, kPermission when access is refused.
Result<std::string> readFile(std::string_view path);
// True when `path` (symbolic links followed) exists and is not a directory.
bool fileExists(std::string_view path);
// True when `path` itself (a symbolic link is not followed) is a directory.
bool isDirectory(std::string_view path);
// The entries of `dir` but "." and "..", sorted by name. A link at `dir` itself is followed.
// Errors read "list <dir>: <system reason>", with that reason alone as the error's cause (for
// a message of the caller's own); the code is kNotFound when `dir` does not exist or is not a
// directory (or holds a NUL byte), kPermission when access is refused.
Result<std::vector<DirectoryEntry>> listDirectory(std::string_view dir);

// The identity of what `path` leads to. Errors read "stat <path>: <system reason>" (a chain of
// links that loops: "Too many levels of symbolic links"), with readFile's codes (a link to
// nothing: kNotFound).
Result<FileIdentity> fileIdentity(std::string_view path);

// The absolute path of what `path` leads to, every link resolved (realpath(3)); errors read
// "resolve <path>: <system reason>".
Result<std::string> resolvePath(std::string_view path);

// True when a process holds a lock on the file at `path` that a write lock over the whole file
// would conflict with: fcntl record locks (what lockf(3) takes) and open file description
// locks. Asks without taking any lock (F_OFD_GETLK); false when no such lock is held, or when
// the file cannot be opened for reading (a missing lock file is a lock no one holds).
bool fileLockHeld(std::string_view path);

// Removes a file or symbolic link (not a directory).
Status removeFile(std::string_view path);
// rename(2); errors read "rename <from> <to>: <system reason>".
Status renameFile(std::string_view from, std::string_view to);
Status changeMode(std::string_view path, mode_t mode);
// A second name `to` for the file at `from` (link(2)); a link at `from` is linked itself, not
// followed. Errors read "link <from> <to>: <system reason>" (kNotFound when nothing is at
// `from`).
Status linkFile(std::string_view from, std::string_view to);
// Syncs the file or folder at `path` (a link is not followed) to storage: "open <path>: ..."
// or "fsync <path>: ...".
Status syncFile(std::string_view path);

// What is at `path` itself (a link is not followed).
EntryKind entryKind(std::string_view path);
// What a stat(2) mode says a file is.
EntryKind entryKindOf(mode_t mode);

}  // namespace ingress
