/*
 * Implements RealHost by passing each call on to a free function of the core, with arguments and
 * result unchanged. The functions hold no state here, so what a caller gets, error texts included,
 * is decided by the core function. The clock is the exception: the class keeps a reference to it
 * and returns it from the header.
 */
#include "core/host.h"

#include "core/files.h"
#include "core/process.h"
#include "core/unit_start.h"

namespace ingress {

HostCommandRun RealHost::runProgram(std::string_view program, const std::vector<std::string>& args,
                                    ChildLifetime lifetime) {
  return runHostCommandCapturing(program, args, lifetime);
}

// The ingress:: qualifier is needed here and below: inside the class the plain name finds the
// member first, which would call itself again instead of the free function.
Result<std::string> RealHost::readFile(std::string_view path) { return ingress::readFile(path); }

Status RealHost::makeDirectories(std::string_view path, mode_t mode) {
  return ingress::makeDirectories(path, mode);
}

// Follows links and changes the file at their end, whereas replaceFile puts a new file in place of
// a link at the path.
Status RealHost::rewriteFile(std::string_view path, std::string_view data, mode_t mode) {
  return ingress::rewriteFile(path, data, mode);
}

Status RealHost::replaceFile(std::string_view path, std::string_view data, mode_t mode,
                             PriorMode prior) {
  return ingress::replaceFile(path, data, mode, prior);
}

Status RealHost::removeFile(std::string_view path) { return ingress::removeFile(path); }

Status RealHost::renameFile(std::string_view from, std::string_view to) {
  return ingress::renameFile(from, to);
}

Status RealHost::changeMode(std::string_view path, mode_t mode) {
  return ingress::changeMode(path, mode);
}

Status RealHost::linkFile(std::string_view from, std::string_view to) {
  return ingress::linkFile(from, to);
}

Status RealHost::syncFile(std::string_view path) { return ingress::syncFile(path); }

Result<std::string> RealHost::makePrivateDirectory(std::string_view dir, std::string_view prefix) {
  return ingress::makePrivateDirectory(dir, prefix);
}

// Succeeds when the path is already gone, while removeFile fails then.
Status RealHost::removeTree(std::string_view path) { return ingress::removeTree(path); }

bool RealHost::fileExists(std::string_view path) { return ingress::fileExists(path); }

bool RealHost::isDirectory(std::string_view path) { return ingress::isDirectory(path); }

EntryKind RealHost::entryKind(std::string_view path) { return ingress::entryKind(path); }

bool RealHost::isPrivateDirectory(std::string_view path) {
  return ingress::isPrivateDirectory(path);
}

Result<std::vector<DirectoryEntry>> RealHost::listDirectory(std::string_view dir) {
  return ingress::listDirectory(dir);
}

Result<FileIdentity> RealHost::fileIdentity(std::string_view path) {
  return ingress::fileIdentity(path);
}

Result<std::string> RealHost::resolvePath(std::string_view path) {
  return ingress::resolvePath(path);
}

bool RealHost::fileLockHeld(std::string_view path) { return ingress::fileLockHeld(path); }

// The free function has another name than the member, so no qualifier is needed.
Result<Timestamp> RealHost::unitStartTime(std::string_view unit) { return unitMainStartTime(unit); }

}  // namespace ingress
