/*
 * Performs two operations from start to finish in the calling thread, so that a caller can time
 * each as a whole: replacing a file by way of a synced temporary, and running a child process
 * until it exits. They share no state, and both return a failed system call as an error text.
 */
#include "baselines.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ingress::bench {

namespace {

// The error code comes in as a value because building these strings could change errno before
// strerror reads it.
std::unexpected<Error> failure(std::string_view op, const std::string& path, int err) {
  return fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Status writeSyncAndRename(const std::string& path, std::string_view data) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return failure("open", temp, errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed write is saved first.
      const int err = errno;
      ::close(fd);
      return failure("write", temp, err);
    }
    // A write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers
    // the remaining 5904.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The sync has to precede the rename, or the final name could point at contents that are not yet
  // on disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return failure("fsync", temp, err);
  }
  if (::close(fd) != 0) return failure("close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failure("rename", temp, errno);
  return {};
}

Status spawnOnce(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The actions run in order in the child: descriptor 1 is already /dev/null when it is copied
  // onto 2.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code, so errno is not consulted here.
  if (rc != 0) return fail("spawn " + program + ": " + std::strerror(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait " + program + ": " + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(program + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return {};
}

}  // namespace ingress::bench
