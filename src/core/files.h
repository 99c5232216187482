// File-system helpers with the daemon's modes. A path holding a NUL byte fails every
// operation ("<op> <path>: path contains a NUL byte"); it is never cut short. Other failures
// read "<op> <path>: <system reason>", e.g. "open /etc/x.conf: Permission denied".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace ingress {

inline constexpr mode_t kDirMode = 0750;
inline constexpr mode_t kFileMode = 0640;

// Creates `path` and its missing parents with `mode`; an existing directory is fine.
Status makeDirectories(std::string_view path, mode_t mode = kDirMode);

// Writes `data` to `path` in place: a missing file is created with `mode`, an existing one is
// truncated and overwritten (its mode is kept).
Status writeFile(std::string_view path, std::string_view data, mode_t mode = kFileMode);

// Replaces `path` in one step: writes `path`.tmp (created with `mode`), fsyncs it, renames it
// over `path` and fsyncs the directory. On a failure up to the rename the temporary file is
// removed and `path` is left as it was; a failure of the directory fsync is reported, but
// `path` already holds the new content then.
Status replaceFile(std::string_view path, std::string_view data, mode_t mode = kFileMode);

// The whole content; a directory fails with "read <path>: Is a directory".
Result<std::string> readFile(std::string_view path);
// Removes a file or symbolic link (not a directory).
Status removeFile(std::string_view path);
// rename(2); errors read "rename <from> <to>: <system reason>".
Status renameFile(std::string_view from, std::string_view to);
Status changeMode(std::string_view path, mode_t mode);

// Lexical path helpers (no file-system access).
// Clean: collapses repeated "/", removes "." elements and trailing "/", resolves ".." against
// the preceding element ("/.." is "/"); "" becomes ".".
std::string pathClean(std::string_view path);
// dir + "/" + name, cleaned; an empty part is left out ("" and "" give "").
std::string pathJoin(std::string_view dir, std::string_view name);
// Everything before the last "/", cleaned: "." when there is no "/", "/" for "/x".
std::string pathDir(std::string_view path);

}  // namespace ingress
