// Start-up clean-up of what an earlier run left behind when it ended mid-way (killed, or the
// power gone): temporary files never renamed into place, work folders never removed, and work
// that a folder records as begun, finished or undone first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.h"

namespace ingress {

// What settling a recorded folder did, for the log; and whether the folder must stay.
struct LeftoverSettled {
  std::string entry;  // one log entry, e.g. "put back site file ...: ..."
  bool keep = false;  // the work could not be settled: the folder stays for the next start
};

// One kind of leftover: what the log calls it, and how to know it.
struct LeftoverKind {
  std::string_view what;  // e.g. "temporary task file"
  // A private folder (removed with what it holds): a real folder, of this process's user, with
  // no access for group or others, as makePrivateDirectory makes it; anything else of its name
  // was not made by the daemon and stays. Else a regular file.
  bool directory;
  std::function<bool(std::string_view name)> matches;  // by its name within the directory
  // For folders that may record unfinished work: called with the folder's path before it is
  // removed. nullopt: nothing recorded, the folder is a plain leftover.
  std::function<std::optional<LeftoverSettled>(const std::string& path)> settle;
};

// Removes each entry of `dir` on `host` whose name a kind matches and whose type is that kind's
// (a symbolic link is never followed, nor taken for a file or folder), in name order, and logs
// one entry for each: "removed <what> <path>: left behind by an earlier run that ended mid-way", or
// "could not remove <what> <path>: <reason>". A folder its kind settles logs the settled entry
// instead (and "could not remove ..." when its removal then fails). A directory that does not
// exist holds nothing; one that cannot be read is logged as "could not look for leftovers in
// <dir>: <reason>".
void removeLeftovers(Host& host, std::string_view dir, const std::vector<LeftoverKind>& kinds);

}  // namespace ingress
