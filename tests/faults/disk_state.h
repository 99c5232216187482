// What lies under a folder, taken whole so that a later look can tell, file by file, whether
// each is as it was before an operation, as the operation leaves it, or something else.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace ingress::test {

struct DiskEntry {
  enum class Kind { kFile, kFolder, kLink };
  Kind kind = Kind::kFile;
  std::string content;  // a file's bytes, a link's target
  mode_t mode = 0;
  friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
};

// Every entry below a folder by its path relative to it ("sevlo/tasks.json"), links not followed.
using DiskState = std::map<std::string, DiskEntry>;

DiskState readDiskState(const std::string& root);
// Makes the folder's content exactly `state` (everything else under it removed).
void writeDiskState(const std::string& root, const DiskState& state);

// The entry at `path`, or nullopt.
std::optional<DiskEntry> entryAt(const DiskState& state, const std::string& path);

// Why a PEM private key and certificate are not a pair for `name`: an empty string when the
// certificate parses, names `name` and belongs to the key.
std::string pairProblem(const std::string& keyPEM, const std::string& certPEM,
                        const std::string& name);

}  // namespace ingress::test
