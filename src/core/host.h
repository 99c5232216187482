// What the site and certificate features ask of the machine they run on: running a program,
// a few file operations, directory listing, what a path leads to, whether a file's lock is
// held, when the service manager last started a unit, and the clock. Production hands them a
// RealHost; unit tests hand them a recorder, so the order of restarts, runs and writes is testable
// without processes, disks or a moving clock.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/child_types.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/file_types.h"

namespace ingress {

// Each operation has the contract of the core function of the same name (core/process.h,
// core/files.h), with the same results and error texts. Implementations are safe to call
// from many threads at once.
class Host {
 public:
  virtual ~Host() = default;

  // runHostCommandCapturing: the outcome, the combined output and the exit status. The one
  // way the site and certificate layers run a program.
  virtual HostCommandRun runProgram(std::string_view program, const std::vector<std::string>& args,
                                    ChildLifetime lifetime) = 0;

  virtual Result<std::string> readFile(std::string_view path) = 0;
  virtual Status makeDirectories(std::string_view path, mode_t mode) = 0;
  virtual Status rewriteFile(std::string_view path, std::string_view data, mode_t mode) = 0;
  virtual Status replaceFile(std::string_view path, std::string_view data, mode_t mode,
                             PriorMode prior) = 0;
  virtual Status removeFile(std::string_view path) = 0;
  virtual Status renameFile(std::string_view from, std::string_view to) = 0;
  virtual Status changeMode(std::string_view path, mode_t mode) = 0;
  virtual Status linkFile(std::string_view from, std::string_view to) = 0;
  virtual Status syncFile(std::string_view path) = 0;
  virtual Result<std::string> makePrivateDirectory(std::string_view dir,
                                                   std::string_view prefix) = 0;
  virtual Status removeTree(std::string_view path) = 0;
  virtual bool fileExists(std::string_view path) = 0;
  virtual bool isDirectory(std::string_view path) = 0;
  virtual EntryKind entryKind(std::string_view path) = 0;
  virtual bool isPrivateDirectory(std::string_view path) = 0;
  virtual Result<std::vector<DirectoryEntry>> listDirectory(std::string_view dir) = 0;
  virtual Result<FileIdentity> fileIdentity(std::string_view path) = 0;
  virtual Result<std::string> resolvePath(std::string_view path) = 0;
  virtual bool fileLockHeld(std::string_view path) = 0;
  // unitMainStartTime (core/unit_start.h).
  virtual Result<Timestamp> unitStartTime(std::string_view unit) = 0;

  // The clocks, sleeps and timed waits (core/clock.h).
  virtual Clock& clock() = 0;
};

// The machine itself: every operation forwards to core/process and core/files, and the clock
// is the one given (the machine's unless a test hands in another).
class RealHost final : public Host {
 public:
  explicit RealHost(Clock& clock = systemClock()) : clock_(clock) {}

  HostCommandRun runProgram(std::string_view program, const std::vector<std::string>& args,
                            ChildLifetime lifetime) override;
  Result<std::string> readFile(std::string_view path) override;
  Status makeDirectories(std::string_view path, mode_t mode) override;
  Status rewriteFile(std::string_view path, std::string_view data, mode_t mode) override;
  Status replaceFile(std::string_view path, std::string_view data, mode_t mode,
                     PriorMode prior) override;
  Status removeFile(std::string_view path) override;
  Status renameFile(std::string_view from, std::string_view to) override;
  Status changeMode(std::string_view path, mode_t mode) override;
  Status linkFile(std::string_view from, std::string_view to) override;
  Status syncFile(std::string_view path) override;
  Result<std::string> makePrivateDirectory(std::string_view dir, std::string_view prefix) override;
  Status removeTree(std::string_view path) override;
  bool fileExists(std::string_view path) override;
  bool isDirectory(std::string_view path) override;
  EntryKind entryKind(std::string_view path) override;
  bool isPrivateDirectory(std::string_view path) override;
  Result<std::vector<DirectoryEntry>> listDirectory(std::string_view dir) override;
  Result<FileIdentity> fileIdentity(std::string_view path) override;
  Result<std::string> resolvePath(std::string_view path) override;
  bool fileLockHeld(std::string_view path) override;
  Result<Timestamp> unitStartTime(std::string_view unit) override;
  Clock& clock() override { return clock_; }

 private:
  Clock& clock_;
};

}  // namespace ingress
