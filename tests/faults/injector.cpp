/*
 * Creates the shared control page, builds the environment that leads a daemon to it, and then
 * steers and reads the injector through atomic words in that page. The mapping lasts as long as
 * the object, so one page serves daemons started one after another.
 */
#include "faults/injector.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ingress::test {
namespace {

int load(const std::int32_t& word) { return __atomic_load_n(&word, __ATOMIC_SEQ_CST); }
void store(std::int32_t& word, int value) { __atomic_store_n(&word, value, __ATOMIC_SEQ_CST); }

}  // namespace

FaultInjector::FaultInjector() {
  const std::string path = dir_ / "control";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // ftruncate gives the file its full size, filled with zeros: the page starts disarmed, and no
  // access to the mapping falls past the end of the file.
  if (fd < 0 || ::ftruncate(fd, sizeof(faults::FaultControl)) != 0) {
    throw std::runtime_error("fault control file: " + std::string(std::strerror(errno)));
  }
  void* page =
      ::mmap(nullptr, sizeof(faults::FaultControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (page == MAP_FAILED) throw std::runtime_error("fault control mapping failed");
  page_ = static_cast<faults::FaultControl*>(page);
  page_->magic = faults::kControlMagic;
}

FaultInjector::~FaultInjector() { ::munmap(page_, sizeof(faults::FaultControl)); }

Env FaultInjector::daemonEnv(const std::string& root) const {
  Env env{{"LD_PRELOAD", INGRESS_FAULTS_LIBRARY},
          {faults::kControlFileVariable, dir_ / "control"},
          {faults::kRootVariable, root}};
  // Under a sanitizer build the injector comes before the sanitizer's runtime.
  const std::string asan = currentEnv()["ASAN_OPTIONS"];
  // Options already set are kept: "a=1" becomes "a=1:verify_asan_link_order=0".
  env["ASAN_OPTIONS"] = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";
  return env;
}

bool FaultInjector::loadedInto(pid_t pid) const { return load(page_->loadedPid) == pid; }

// Disarms first and arms last, so calls made meanwhile pass uncounted and none sees a half-written
// setup. Counted calls start at 1, so target 0 matches none.
void FaultInjector::arm(faults::FaultAction action, int target, int error) {
  store(page_->armed, 0);
  store(page_->action, action);
  store(page_->target, target);
  store(page_->error, error);
  store(page_->actedOn, 0);
  store(page_->counted, 0);
  std::memset(page_->calls, 0, sizeof page_->calls);
  store(page_->armed, 1);
}

void FaultInjector::disarm() { store(page_->armed, 0); }

int FaultInjector::counted() const { return load(page_->counted); }

int FaultInjector::actedOn() const { return load(page_->actedOn); }

// Counting goes on past the recorded calls: call 513 is counted but has no text here.
std::string FaultInjector::call(int n) const {
  if (n < 1 || n > faults::kMaxRecordedCalls) return "";
  const char* text = page_->calls[n - 1];
  return std::string(text, strnlen(text, faults::kCallTextSize));
}

}  // namespace ingress::test
