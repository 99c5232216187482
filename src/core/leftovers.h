// Start-up clean-up of what an earlier run left behind when it ended mid-way (killed, or the
// power gone): temporary files never renamed into place, work folders never removed.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace ingress {

// One kind of leftover: what the log calls it, and how to know it.
struct LeftoverKind {
  std::string_view what;  // e.g. "temporary task file"
  bool directory;         // a folder (removed with what it holds), else a regular file
  std::function<bool(std::string_view name)> matches;  // by its name within the directory
};

// Removes each entry of `dir` whose name a kind matches and whose type is that kind's (a
// symbolic link is never followed, nor taken for a file or folder), and logs one entry for
// each: "removed <what> <path>: left behind by an earlier run that ended mid-way", or
// "could not remove <what> <path>: <reason>". A directory that does not exist holds nothing;
// one that cannot be read is logged as "could not look for leftovers in <dir>: <reason>".
void removeLeftovers(std::string_view dir, const std::vector<LeftoverKind>& kinds);

}  // namespace ingress
