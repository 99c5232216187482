// A real service manager for tests: Debian 12's systemd booted in a container with
// systemd-nspawn, reached from the host through nsenter. Needs root.
//
// The root file system is made once by debootstrap (from the mirror in apt's own sources) and
// kept under $INGRESS_SYSTEMD_TREE_DIR (default: the build directory's systemd-trees); a new one
// is made when the package list changes. It is built under another name and renamed when
// complete, so a cut build is never used. Every boot lays a fresh layer in memory over it
// (--volatile=overlay): what a test changes inside is gone at power-off, and containers may run
// side by side from one tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace ingress::test {

// The container's root file system, built when missing; "" with `failure` set.
std::string systemdTree(std::string* failure);

// A host folder seen inside the container at `inside` (read-write).
struct ContainerBind {
  std::string host;
  std::string inside;
};

struct ContainerCommand {
  int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
  std::string out;
  std::string err;
};

class SystemdContainer {
 public:
  // Boots and waits until the system inside is up; ready() tells whether it is.
  explicit SystemdContainer(const std::vector<ContainerBind>& binds = {});
  // Powers it off and removes the control groups the boot left.
  ~SystemdContainer();
  SystemdContainer(const SystemdContainer&) = delete;
  SystemdContainer& operator=(const SystemdContainer&) = delete;

  bool ready() const { return init_ > 0 && failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // `argv` run inside, as root, in the container's namespaces and root.
  ContainerCommand run(const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit = 120s) const;
  // The real systemctl inside; its standard output.
  std::string systemctl(const std::vector<std::string>& args) const;
  // One property of a unit (`systemctl show -p NAME --value`).
  std::string unitProperty(const std::string& unit, const std::string& name) const;

  // A path inside the container as the host reaches it (through its PID 1's root).
  std::string hostPath(const std::string& inside) const;
  // Its PID 1, as the host sees it.
  pid_t initPID() const { return init_; }
  void writeFile(const std::string& inside, std::string_view text, mode_t mode = 0644) const;
  std::string readFile(const std::string& inside) const;

  // A folder holding `systemctl`, a script that runs the real one inside: first on a daemon's
  // PATH, it makes the daemon on the host drive this service manager.
  std::string shimDir() const { return dir_ / "bin"; }
  // Adds `name` to shimDir(): a script running `programInside` inside with its arguments.
  void addShim(const std::string& name, const std::string& programInside) const;

  // Runs `fn` on a thread of its own in the container's network namespace: connections it
  // opens to 127.0.0.1 reach the container's loopback.
  void inNetwork(const std::function<void()>& fn) const;

 private:
  void boot(const std::string& tree, const std::vector<ContainerBind>& binds);
  bool waitUntilUp();
  void removeControlGroups();

  TempDir dir_;
  std::string machine_;
  std::vector<std::string> controlGroups_;  // the machine's own, one per hierarchy
  pid_t nspawn_ = -1;
  pid_t init_ = -1;
  std::string failure_;
};

}  // namespace ingress::test
