/*
 * Builds a Debian root file system once, boots systemd from it with systemd-nspawn and runs
 * commands inside with nsenter. The tree is shared between test processes and built under a file
 * lock; each container boots from it with a volatile overlay and control groups of its own. After
 * the boot, init_ holds the host's pid of the container's PID 1, and commands, file access, shims
 * and network access all go through that pid. A step that fails during construction leaves its
 * reason in failure_ and ends the construction. The destructor stops the machine first and then
 * removes its control groups, which must be empty by then.
 */
#include "support/systemd_container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/acme.h"

namespace ingress::test {
namespace {

namespace fs = std::filesystem;

// What the tree holds beyond Debian's minimal base: the service manager, the stand-in web
// servers (python3), the package's dependencies (so that dpkg installs it as on a host), and
// certbot with pebble for a certificate request through the daemon's unit. debootstrap does not
// resolve virtual packages: python3-cffi-backend provides what certbot's cryptography needs.
constexpr const char* kPackages =
    "systemd,systemd-sysv,dbus,python3,procps,libcurl4,openssl,ca-certificates,certbot,"
    "python3-cffi-backend,pebble,libprometheus-cpp-core1.0";
// Used for the tree's name, for debootstrap and to pick a mirror, so apt's sources must offer this
// same suite.
constexpr const char* kSuite = "bookworm";
constexpr const char* kDefaultTreeDir = INGRESS_SYSTEMD_TREE_DIR;
constexpr const char* kSystemctl = "/usr/bin/systemctl";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Steps back over count + 1 newlines, because a log normally ends with one. For "a\nb\nc\n" and 2
// it stops at positions 5, 3 and 1 and returns "b\nc\n". Text without a final newline yields one
// line more, and text with too few lines comes back whole.
std::string lastLines(const std::string& text, std::size_t count) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

std::string hex(std::uint64_t value) {
  std::ostringstream s;
  s << std::hex << value;
  return s.str();
}

// FNV-1a: a name for the tree that changes with its package list.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : text) {
    // Without the cast a negative char would be sign-extended and flip the upper bits of the hash
    // too.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Splits at any run of white space; a blank line gives an empty vector, so callers check the size
// before they index.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Mirror {
  std::string uri;
  std::string keyring;  // "" for debootstrap's default
};

// The first http(s) source of the suite in apt's own configuration: one-line entries
// (sources.list, *.list) and deb822 paragraphs (*.sources).
std::optional<Mirror> aptMirror() {
  std::vector<fs::path> lists{"/etc/apt/sources.list"};
  std::vector<fs::path> paragraphs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d", ec)) {
    if (entry.path().extension() == ".list") lists.push_back(entry.path());
    if (entry.path().extension() == ".sources") paragraphs.push_back(entry.path());
  }
  // sources.list stays in front; only the files from sources.list.d are sorted, since a directory
  // is listed in no fixed order and the first match wins.
  std::sort(lists.begin() + 1, lists.end());
  std::sort(paragraphs.begin(), paragraphs.end());
  const auto usable = [](const std::string& uri) {
    return uri.starts_with("http://") || uri.starts_with("https://");
  };
  for (const auto& file : lists) {
    std::istringstream in(readText(file));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> w = words(line.substr(0, line.find('#')));
      if (w.empty() || w[0] != "deb") continue;
      Mirror m;
      std::size_t at = 1;
      if (at < w.size() && w[at].starts_with("[")) {
        for (; at < w.size(); ++at) {
          if (w[at].find("signed-by=") != std::string::npos) {
            m.keyring = w[at].substr(w[at].find("signed-by=") + 10);
            if (m.keyring.ends_with("]")) m.keyring.pop_back();
          }
          if (w[at].ends_with("]")) break;
        }
        ++at;
      }
      // The suite must match exactly, so an entry for "bookworm-updates" is passed over.
      if (at + 1 < w.size() && w[at + 1] == kSuite && usable(w[at])) {
        m.uri = w[at];
        return m;
      }
    }
  }
  for (const auto& file : paragraphs) {
    // A paragraph is judged when a blank line ends it; the added newlines make sure that the last
    // one is judged too.
    std::istringstream in(readText(file) + "\n\n");
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '#') continue;
      if (trimmed(line).empty()) {
        const auto has = [&](const std::string& field, const std::string& value) {
          const auto w = words(fields[field]);
          return std::find(w.begin(), w.end(), value) != w.end();
        };
        // Indexing the map gives "" for a field that is absent: without Types or Suites the
        // paragraph does not match, while without Enabled it counts as enabled.
        if (has("Types", "deb") && has("Suites", kSuite) && fields["Enabled"] != "no") {
          for (const std::string& uri : words(fields["URIs"])) {
            if (usable(uri)) return Mirror{uri, fields["Signed-By"]};
          }
        }
        fields.clear();
        continue;
      }
      const auto colon = line.find(':');
      // Lines that begin with a space continue the field above and are skipped, so a field holds
      // what stands on its first line.
      if (colon == std::string::npos || line[0] == ' ') continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      fields[line.substr(0, colon)] = trimmed(value);
    }
  }
  return std::nullopt;
}

// Starts `argv` (argv[0] a full path) with standard output and error in `logPath`, in a session
// of its own, after moving into the control groups whose cgroup.procs files are given.
// `deathSignal` reaches it when the thread that started it ends (a test killed half-way).
pid_t launch(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<std::string>& procsFiles, int deathSignal) {
  // The argument array is built before the fork because the child may not allocate: another thread
  // could have held the allocator's lock at that moment.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // Also the way out when fork fails: the caller gets -1 and must check for it.
  if (pid != 0) return pid;
  // Child: async-signal-safe calls only.
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) _exit(127);
  // The copies made by dup2 do not carry O_CLOEXEC, so 0, 1 and 2 stay open across execv while the
  // original descriptors close.
  dup2(null, 0);
  dup2(log, 1);
  dup2(log, 2);
  for (const auto& procs : procsFiles) {
    const int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    // Writing "0" to cgroup.procs moves the writer itself. It must happen before execv, so that
    // the program and all it starts are in the group from the beginning.
    if (fd < 0 || write(fd, "0", 1) != 1) {
      static constexpr char kMessage[] = "cannot join the machine's control group\n";
      (void)!write(2, kMessage, sizeof kMessage - 1);
      _exit(127);
    }
    close(fd);
  }
  setsid();
  prctl(PR_SET_PDEATHSIG, deathSignal);
  // The death signal covers only a parent that ends after prctl. If it ended before, this process
  // already has another parent, and it leaves here instead of running on unattended.
  if (getppid() != parent) _exit(127);
  execv(args[0], args.data());
  _exit(127);
}

// The exit status (or 128 + signal) of a child, nullopt while it runs after `limit`.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int ws = 0;
    const pid_t r = waitpid(pid, &ws, WNOHANG);
    // A child killed by SIGKILL (9) gives 137. This call also reaps the child, so its status can
    // be had only once.
    if (r == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    // Nothing to wait for, as when the child was reaped by an earlier call. The -1 is a value, not
    // nullopt, so callers that test the optional still see the child as ended.
    if (r < 0) return -1;
    // Checked after waitpid, so a limit of 0 ms makes one check without sleeping, which is how
    // callers ask whether the child still runs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Detaches every mount below `dir` (a cut debootstrap leaves /proc and /sys mounted there).
void unmountBelow(const std::string& dir) {
  std::istringstream info(readText("/proc/self/mountinfo"));
  std::vector<std::string> points;
  for (std::string line; std::getline(info, line);) {
    const auto w = words(line);
    // Word 4 of a mountinfo line is the mount point. The added "/" keeps out siblings such as
    // "<dir>2".
    if (w.size() > 4 && w[4].starts_with(dir + "/")) points.push_back(w[4]);
  }
  // A mount inside another has the longer path, so sorting by length detaches the inner one first.
  std::sort(points.begin(), points.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& point : points) umount2(point.c_str(), MNT_DETACH);
}

void removeTree(const std::string& dir) {
  // Must come before the deletion, which would otherwise descend into whatever is still mounted
  // there.
  unmountBelow(dir);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

// Returns the path of the finished tree, or "" with the reason in *failure. The lock is held from
// the check for the tree to the end of the build, so processes that start together build it once.
std::string systemdTree(std::string* failure) {
  if (geteuid() != 0) {
    *failure = "the service manager's container needs root (debootstrap, systemd-nspawn)";
    return "";
  }
  const char* configured = std::getenv("INGRESS_SYSTEMD_TREE_DIR");
  const fs::path base = configured != nullptr && *configured != '\0' ? configured : kDefaultTreeDir;
  // Suite and package list both go into the name, so a change to either leads to a new build
  // rather than to reuse of a tree that no longer fits.
  const std::string name = std::string(kSuite) + "-" + hex(fnv1a(kPackages));
  const fs::path tree = base / name;
  std::error_code ec;
  fs::create_directories(base, ec);
  // One builder at a time; the others wait here and then find the finished tree.
  const int lock = open((base / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *failure = "cannot lock " + (base / ".lock").string() + ": " + std::strerror(errno);
    // Closed only after the message is made, since close may change errno.
    if (lock >= 0) close(lock);
    return "";
  }
  // Closing the descriptor releases the flock, on each return below. As it was opened with
  // O_CLOEXEC, debootstrap does not inherit it and cannot prolong the lock.
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  // The directory under its final name is proof of a complete build, because a tree gets that name
  // only by the rename at the end.
  if (fs::is_directory(tree / "usr/lib/systemd")) return tree;

  const std::string debootstrap = findOnPath("debootstrap");
  if (debootstrap.empty()) {
    *failure = "debootstrap is not installed (scripts/install-deps installs it)";
    return "";
  }
  const auto mirror = aptMirror();
  if (!mirror) {
    *failure = std::string("no http(s) source for ") + kSuite + " in apt's sources";
    return "";
  }
  // Half-built trees of cut runs, and trees for other package lists, are of no further use.
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string file = entry.path().filename();
    // Only directories are removed; the lock file and the log beside them stay.
    if (entry.is_directory() && file != name) removeTree(entry.path());
  }
  // Built in the same folder as the final tree, so that the rename stays within one file system
  // and takes effect at once.
  const fs::path building = base / (".building-" + std::to_string(getpid()));
  std::vector<std::string> argv{debootstrap, "--variant=minbase",
                                std::string("--include=") + kPackages};
  if (!mirror->keyring.empty()) argv.push_back("--keyring=" + mirror->keyring);
  argv.insert(argv.end(), {kSuite, building.string(), mirror->uri});
  // The log lies outside the build directory, so it can still be quoted after a failed build has
  // been removed.
  const std::string logPath = base / "debootstrap.log";
  std::cerr << "building the container's root file system in " << tree << " (once)\n";
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = launch(argv, logPath, {}, SIGKILL);
  const auto status = pid > 0 ? waitChild(pid, 25min) : std::optional<int>(-1);
  // No status after 25 minutes means that debootstrap still runs: it is killed and reaped before
  // its directory is removed.
  if (!status) {
    kill(pid, SIGKILL);
    waitChild(pid, 10s);
  }
  // An empty optional compares unequal to 0, so a timeout takes this path as well. The directory
  // check catches a run that exits with 0 but leaves no systemd behind.
  if (status != 0 || !fs::is_directory(building / "usr/lib/systemd")) {
    removeTree(building);
    *failure = "debootstrap failed (" + logPath + "):\n" + lastLines(readText(logPath), 15);
    return "";
  }
  fs::rename(building, tree, ec);
  if (ec) {
    removeTree(building);
    *failure = "cannot rename the new tree: " + ec.message();
    return "";
  }
  std::cerr << "root file system built in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                started)
                   .count()
            << " s\n";
  return tree;
}

namespace {

// This process's control groups as directories: in the named systemd hierarchy (cgroup v1) and
// in the unified one (cgroup v2), where each is mounted.
std::vector<std::string> ownControlGroups() {
  std::string v1Mount, v2Mount;
  std::istringstream info(readText("/proc/self/mountinfo"));
  for (std::string line; std::getline(info, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    // The words before " - " describe the mount, with the mount point at index 4; those after it
    // are the type, the source and the options. The split is needed because the number of optional
    // fields before the dash varies.
    const auto w = words(line.substr(0, dash));
    const auto tail = words(line.substr(dash + 3));
    if (w.size() < 5 || tail.size() < 3) continue;
    if (tail[0] == "cgroup2" && v2Mount.empty()) v2Mount = w[4];
    if (tail[0] == "cgroup" && tail[2].find("name=systemd") != std::string::npos) v1Mount = w[4];
  }
  std::vector<std::string> groups;
  std::istringstream own(readText("/proc/self/cgroup"));
  for (std::string line; std::getline(own, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // Lines read "id:controllers:path", and v2 leaves the controllers empty: "0::/a/b" with the
    // mount /sys/fs/cgroup gives "/sys/fs/cgroup/a/b". A path of "/" is dropped so that the result
    // is the mount point itself.
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty() && !v2Mount.empty()) groups.push_back(v2Mount + path);
    if (controllers == "name=systemd" && !v1Mount.empty()) groups.push_back(v1Mount + path);
  }
  return groups;
}

// Machine names are this prefix, the test process's pid and a running number, as in
// "ingress-test-1234-0". removeStaleControlGroups reads the pid back, so the two must change
// together.
constexpr const char* kMachinePrefix = "ingress-test-";

// Removes `group` and the groups below it, deepest first; false when one stays (a process
// still in it).
bool removeControlGroup(const std::string& group) {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Added after the sort, as the group itself can go only when those below it are gone.
  dirs.push_back(group);
  bool removed = true;
  for (const auto& dir : dirs) {
    // The kernel lets go of a group a moment after its last process has exited.
    bool gone = false;
    // At most 100 attempts 50 ms apart, about 5 s for each directory. A group that does not exist
    // counts as removed.
    for (int attempt = 0; attempt < 100 && !gone; ++attempt) {
      gone = rmdir(dir.c_str()) == 0 || errno == ENOENT;
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    removed = removed && gone;
  }
  return removed;
}

// Groups left by machines of test processes that no longer run (killed before their clean-up).
void removeStaleControlGroups(const std::string& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename();
    if (!entry.is_directory() || !name.starts_with(kMachinePrefix)) continue;
    // atoi stops at the "-" after the pid: "ingress-test-1234-0" gives 1234. A name without a
    // number gives 0, which the next line rejects; kill would take 0 as the caller's own process
    // group.
    const pid_t owner = std::atoi(name.c_str() + std::strlen(kMachinePrefix));
    // Signal 0 only asks whether the process exists. ESRCH alone means that it does not; another
    // error, such as a lack of permission, leaves the group in place.
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) removeControlGroup(entry.path());
  }
}

// A child of `parent` whose command is `command`, or -1.
pid_t childNamed(pid_t parent, const std::string& command) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(entry.path() / "stat");
    const auto open = stat.find('(');
    // The command stands in parentheses and may itself hold spaces or ")", hence the search from
    // the end. In "812 (systemd) S 790 ..." the words after it are the state, "S", and the parent,
    // 790.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const auto rest = words(stat.substr(close + 1));
    if (rest.size() < 2 || std::atoi(rest[1].c_str()) != parent) continue;
    if (stat.substr(open + 1, close - open - 1) == command) return std::atoi(name.c_str());
  }
  return -1;
}

// Keeps the names of several machines of one process apart; atomic, so threads may start
// containers at the same time.
std::atomic<int> machines{0};

}  // namespace

SystemdContainer::SystemdContainer(const std::vector<ContainerBind>& binds) {
  for (const char* tool : {"systemd-nspawn", "nsenter"}) {
    if (findOnPath(tool).empty()) {
      failure_ = std::string(tool) + " is not installed (scripts/install-deps installs it)";
      return;
    }
  }
  const std::string tree = systemdTree(&failure_);
  if (tree.empty()) return;
  boot(tree, binds);
  if (!failure_.empty()) return;
  // Shims carry the pid in init_, so they can be written only after a successful boot.
  fs::create_directories(shimDir());
  addShim("systemctl", kSystemctl);
}

// Starts nspawn in fresh control groups, finds the container's PID 1 among its children and waits
// for the end of the boot. The calling thread must live as long as the container, because launch
// has nspawn signalled when that thread ends.
void SystemdContainer::boot(const std::string& tree, const std::vector<ContainerBind>& binds) {
  machine_ = kMachinePrefix + std::to_string(getpid()) + "-" + std::to_string(machines++);
  // A control group of the machine's own in each hierarchy: nspawn puts its payload and
  // supervisor groups beneath the group it starts in, and machines side by side must not share.
  std::vector<std::string> procsFiles;
  for (const std::string& own : ownControlGroups()) {
    removeStaleControlGroups(own);
    const std::string group = own + "/" + machine_;
    std::error_code ec;
    fs::create_directory(group, ec);
    if (ec) {
      failure_ = "cannot create control group " + group + ": " + ec.message();
      return;
    }
    // Noted as soon as it exists, so the destructor removes it even if a later group or the boot
    // fails.
    controlGroups_.push_back(group);
    procsFiles.push_back(group + "/cgroup.procs");
  }
  // The volatile overlay keeps changes out of the shared tree, so machines can boot from it side
  // by side. The private network gives each its own loopback, so fixed ports do not collide. With
  // --keep-unit nspawn stays in the control group it was started in instead of asking for a new
  // scope.
  std::vector<std::string> argv{findOnPath("systemd-nspawn"),
                                "-D",
                                tree,
                                "-M",
                                machine_,
                                "-b",
                                "--register=no",
                                "--keep-unit",
                                "--private-network",
                                "--console=passive",
                                "--volatile=overlay"};
  for (const auto& bind : binds) argv.push_back("--bind=" + bind.host + ":" + bind.inside);
  // nspawn powers the container off in order when it gets SIGTERM.
  nspawn_ = launch(argv, dir_ / "nspawn.log", procsFiles, SIGTERM);
  if (nspawn_ < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (init_ < 0 && std::chrono::steady_clock::now() < deadline) {
    // nspawn has ended, so no PID 1 will appear; stops at once instead of polling for the full 60
    // s.
    if (waitChild(nspawn_, 0ms)) break;
    init_ = childNamed(nspawn_, "systemd");
    if (init_ < 0) std::this_thread::sleep_for(20ms);
  }
  // The order matters: waitUntilUp runs its commands through init_, which must be known first.
  if (init_ < 0 || !waitUntilUp()) {
    failure_ = "the container did not come up:\n" + lastLines(readText(dir_ / "nspawn.log"), 30);
  }
}

bool SystemdContainer::waitUntilUp() {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // The deadline is checked between attempts only. One that starts just before 120 s may take its
  // own 90 s, so the wait can last about 210 s.
  while (std::chrono::steady_clock::now() < deadline) {
    // Until PID 1 has its bus, systemctl fails at once; then --wait waits for the boot's end.
    const auto state = run({kSystemctl, "is-system-running", "--wait"}, 90s);
    const std::string text = trimmed(state.out);
    if (text == "running") return true;
    // Some unit failed but the boot is over. This counts as up, and the failed units are printed
    // to help explain later test failures.
    if (text == "degraded") {
      std::cerr << "the container booted degraded:\n" << systemctl({"--failed", "--no-pager"});
      return true;
    }
    if (waitChild(nspawn_, 0ms)) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

SystemdContainer::~SystemdContainer() {
  // Each step is harsher than the one before: an orderly poweroff, SIGTERM to nspawn, then
  // SIGKILL. If the boot already reaped nspawn, waitChild gives -1, which counts as ended, and no
  // signal goes to a pid that may have been reused.
  if (nspawn_ > 0) {
    if (init_ > 0) run({kSystemctl, "poweroff"}, 30s);
    if (!waitChild(nspawn_, 60s)) {
      kill(nspawn_, SIGTERM);
      if (!waitChild(nspawn_, 30s)) {
        kill(nspawn_, SIGKILL);
        waitChild(nspawn_, 10s);
      }
    }
  }
  removeControlGroups();
}

void SystemdContainer::removeControlGroups() {
  for (const std::string& group : controlGroups_) {
    // Reported as a test failure, and the loop goes on so that the remaining groups are still
    // removed.
    if (!removeControlGroup(group)) ADD_FAILURE() << "control group " << group << " stayed";
  }
  controlGroups_.clear();
}

// Runs `argv` in the namespaces of the container's PID 1, with its root and working directory, so
// paths in `argv` are the container's. Output goes through files, which are read and deleted
// afterwards. A status of -1 means that no exit status came within `limit`.
ContainerCommand SystemdContainer::run(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit) const {
  // Numbers the output files, so commands run at the same time from several threads do not share
  // them.
  static std::atomic<int> commands{0};
  std::vector<std::string> full{
      findOnPath("nsenter"), "-t", std::to_string(init_), "-m", "-u", "-i", "-n", "-p", "-r", "-w"};
  full.insert(full.end(), argv.begin(), argv.end());
  const std::string stem = dir_ / ("command-" + std::to_string(commands++));
  ContainerCommand result;
  {
    ChildProcess child(full,
                       {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
                       stem + ".out", stem + ".err");
    result.status = child.waitExit(limit).value_or(-1);
  }
  result.out = readText(stem + ".out");
  result.err = readText(stem + ".err");
  fs::remove(stem + ".out");
  fs::remove(stem + ".err");
  return result;
}

// Gives standard output only; a caller that must tell success from failure uses run and looks at
// the status.
std::string SystemdContainer::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{kSystemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).out;
}

std::string SystemdContainer::unitProperty(const std::string& unit, const std::string& name) const {
  // With --value systemctl prints the bare value without "name=", and only the line's end has to
  // be trimmed.
  return trimmed(systemctl({"show", "-p", name, "--value", unit}));
}

std::string SystemdContainer::hostPath(const std::string& inside) const {
  // /proc/<pid>/root shows the file system as that process sees it, with the overlay and the
  // binds. `inside` must start with "/", as it is appended unchanged, and the path holds only
  // while PID 1 runs.
  return "/proc/" + std::to_string(init_) + "/root" + inside;
}

void SystemdContainer::writeFile(const std::string& inside, std::string_view text,
                                 mode_t mode) const {
  writeText(hostPath(inside), text, mode);
}

std::string SystemdContainer::readFile(const std::string& inside) const {
  return readText(hostPath(inside));
}

void SystemdContainer::addShim(const std::string& name, const std::string& programInside) const {
  // The script replaces itself with nsenter, so the caller gets the exit status of the program
  // inside. "$@" in quotes hands on each argument as it is, even with spaces.
  writeText(shimDir() + "/" + name,
            "#!/bin/sh\n# " + name + " inside the test container " + machine_ + "\nexec " +
                findOnPath("nsenter") + " -t " + std::to_string(init_) + " -m -u -i -n -p -r -w " +
                programInside + " \"$@\"\n",
            0755);
}

void SystemdContainer::inNetwork(const std::function<void()>& fn) const {
  const int ns = open(("/proc/" + std::to_string(init_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ns, 0) << "cannot open the container's network namespace";
  // setns moves only the calling thread, so a thread of its own enters the container's network and
  // the test's thread stays in the host's. An exception must not leave `fn`, since it would end
  // the whole process.
  std::thread thread([&] {
    if (setns(ns, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns: " << std::strerror(errno);
      return;
    }
    fn();
  });
  // Waiting here lets `fn` use the caller's local variables by reference. `fn` does not run when
  // the namespace cannot be opened or entered; the test is marked as failed instead.
  thread.join();
  close(ns);
}

}  // namespace ingress::test
