// Paths and file names worked out without the file system: the lexical path helpers, and the
// shapes of the names the file operations make for their temporary files and private folders
// (core/files.h), so that sweeps can know them by their name alone.
#pragma once

#include <string>
#include <string_view>

namespace ingress {

// Lexical path helpers (no file-system access).
// Clean: collapses repeated "/", removes "." elements and trailing "/", resolves ".." against
// the preceding element ("/.." is "/"); "" becomes ".".
std::string pathClean(std::string_view path);
// dir + "/" + name, cleaned; an empty part is left out ("" and "" give "").
std::string pathJoin(std::string_view dir, std::string_view name);
// Everything before the last "/", cleaned: "." when there is no "/", "/" for "/x".
std::string pathDir(std::string_view path);
// True when `path` lies below the directory `dir` (not `dir` itself), both cleaned first.
bool pathIsUnder(std::string_view path, std::string_view dir);

// The first part of the name of replaceFile's and rewriteFile's temporary files.
inline constexpr std::string_view kTemporaryFilePrefix = ".tamrel-tmp-";

// `prefix` followed by twenty random letters or digits (about 119 bits: a name of that shape
// is never an operator's).
std::string uniqueFileName(std::string_view prefix);

// True when `name` (a name within a folder, no "/") has the shape of the temporary files of
// replaceFile and rewriteFile: ".tamrel-tmp-" and twenty letters or digits, whatever the name
// of the file it was made for (so a long name's temporary is known too).
bool isTemporaryFileName(std::string_view name);

// True when `name` (a name within a folder, no "/") has the shape makePrivateDirectory gives
// for `prefix`: `prefix` and twenty letters or digits.
bool isPrivateDirectoryName(std::string_view name, std::string_view prefix);

}  // namespace ingress
