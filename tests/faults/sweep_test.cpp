// Fault sweeps: each operation that changes files runs once with its file calls counted (the
// injector, inject.cpp), then again for every counted call N with call N failing (ENOSPC,
// then EIO; fewer EIO points at a STRESS_SCALE below 100), and again with the daemon killed at each
// call (SIGKILL before call 1 and after each call N). After each run, and again after the daemon's
// next start:
//  - the answer tells the truth: "success" only when every file the operation changes holds
//    its new content, "failed" only when none does (but what a failed answer may leave, see
//    Operation), and the next start neither undoes an answered change nor makes one that was
//    answered as failed;
//  - every file is as it was before or as the operation leaves it, never cut or mixed;
//  - the self-signed key and certificate in place belong together and name the site;
//  - after the next start nothing is left of the run (temporary files, private folders,
//    removals held aside);
//  - the daemon answers its health route.
// A violation that a known fault explains (kKnownFaults) is printed and does not fail the
// test; every other one does, and so does a known fault that no longer shows.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_read.h"
#include "faults/disk_state.h"
#include "faults/injector.h"
#include "stress/stress.h"
#include "support/answers.h"
#include "support/e2e.h"

namespace ingress::test {
namespace {

using faults::FaultAction;

// The files, relative to the daemon's home folder (see Sweep).
const std::string kTaskFile = "sevlo/tasks.json";
const std::string kKeyFile = "certs/shop.example.com.key";
const std::string kCertFile = "certs/shop.example.com.crt";
const std::string kOpensslConfig = "certs/shop.example.com.openssl.cnf";
const std::string kCertName = "shop.example.com";

struct Call {
  std::string method;
  std::string target;
  std::string body;
};

std::string siteBody(int port) {
  return R"({"app_id":"shop","domain":"shop.example.com",)"
         R"("domains":["shop.example.com","www.shop.example.com"],)"
         R"("compute_private_ip":"10.0.0.7","local_port":)" +
         std::to_string(port) + "}";
}
const Call kConfigure{"POST", "/v1/ingress/configure", siteBody(3000)};
const Call kRenew{"POST", "/v1/ssl/renew-self-signed",
                  R"({"domains":["shop.example.com","www.shop.example.com"]})"};
const Call kCleanup{"POST", "/v1/cleanup", R"({"app_id":"shop","remove_app_config":true})"};
const std::string kTaskOne =
    "{\"data\":{\"n\":1},\"error\":null,\"message\":\"task completed\",\"status\":\"success\","
    "\"task_id\":\"t1\"}\n";

struct Operation {
  std::string name;
  Env settings;                // beside the sweep's own
  std::string taskFile;        // written before the first start, when not empty
  std::vector<Call> setup;     // what makes the state before
  Call call;                   // the operation
  bool certbotFails = false;   // the certbot stand-in exits 1
  bool reportsFailure = true;  // false: the answer is the same whatever happened
  // Files a failed answer may leave changed: always, and when the failed answer carries data
  // (a certificate made, then the site's update failed).
  std::set<std::string> mayChangeOnFailure;
  std::set<std::string> mayChangeOnFailureWithData;
  // A request whose answer shows the operation's effect in the daemon's memory, and the
  // answers it gets before and after the change.
  std::optional<Call> probe;
  std::string probeBefore;
  std::string probeAfter;
};

// The name alone, in test names and messages.
void PrintTo(const Operation& op, std::ostream* out) { *out << op.name; }

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops{
      {.name = "ConfigureNewSite", .call = kConfigure},
      {.name = "ConfigureExistingSite",
       .setup = {kConfigure},
       .call = {"POST", "/v1/ingress/configure", siteBody(4000)}},
      {.name = "Cleanup", .setup = {kConfigure}, .call = kCleanup, .reportsFailure = false},
      {.name = "CleanupWithConfigTest",
       .settings = {{"SEVLO_CONFIG_TEST_COMMAND", "sevlo-config-test -t"}},
       .setup = {kConfigure},
       .call = kCleanup,
       .reportsFailure = false},
      {.name = "Acknowledge",
       .taskFile =
           R"({"tasks": {"t1": {"task_id": "t1", "status": "completed", "result": {"n": 1}},)"
           R"( "t2": {"task_id": "t2", "status": "completed"}}})",
       .call = {"POST", "/v1/tasks/t1/ack", ""},
       .probe = Call{"GET", "/v1/tasks/t1", ""},
       .probeBefore = kTaskOne,
       .probeAfter = kTaskNotFound},
      {.name = "RenewSelfSigned",
       .setup = {kRenew},
       .call = kRenew,
       .mayChangeOnFailure = {kOpensslConfig}},
      {.name = "SSLConfigureFallback",
       .setup = {kConfigure},
       .call = {"POST", "/v1/ssl/configure", siteBody(3000)},
       .certbotFails = true,
       .mayChangeOnFailure = {kOpensslConfig},
       .mayChangeOnFailureWithData = {kOpensslConfig, kKeyFile, kCertFile}},
  };
  return ops;
}

// One way a run broke an invariant.
enum class Check {
  kAnswer,      // the answer does not match the files (or no answer came)
  kTorn,        // a file is neither as before nor as the operation leaves it
  kPair,        // the key and certificate in place do not belong together
  kStray,       // a file the operation does not change was changed
  kNextStart,   // the next start undid an answered change or made one answered as failed
  kLeftBehind,  // something of the run is still there after the next start
  kServe,       // the daemon does not answer its health route, or does not start again
};

const char* checkName(Check c) {
  switch (c) {
    case Check::kAnswer: return "answer";
    case Check::kTorn: return "torn";
    case Check::kPair: return "pair";
    case Check::kStray: return "stray";
    case Check::kNextStart: return "next-start";
    case Check::kLeftBehind: return "left-behind";
    case Check::kServe: return "serve";
  }
  return "?";
}

// Violations that the daemon is known to show, each with the fault behind it: matched by
// operation, kind of point ("fail": either errno, or "kill"), the function of the call acted on
// (as Sweep::callName gives it), a text the call's own text holds (its file) and the check.
// This is the one place to mark them: when a fault is fixed its entries go, and a sweep that
// no longer sees an entry fails until it is removed.
struct KnownFault {
  std::string operation;
  std::string point;
  std::string call;
  std::string on;
  Check check;
  std::string fault;
};

const std::vector<KnownFault> kKnownFaults = {};

struct Violation {
  std::string point;  // e.g. "fail ENOSPC #7 rename <from> <to>"
  std::string pointKind;
  std::string call;      // the function, as callName gives it
  std::string callText;  // the whole recorded call
  Check check;
  std::string detail;
};

struct Answer {
  bool received = false;
  bool succeeded = false;
  bool hasData = false;
  std::string body;
};

Answer answerOf(const std::optional<HTTPResult>& r) {
  Answer a;
  if (!r) return a;
  a.received = true;
  a.body = r->body;
  const auto doc = json::parse(r->body);
  if (!doc || !doc->isObject()) return a;
  const json::Value* status = doc->asObject().find("status");
  a.succeeded = status != nullptr && status->isString() && status->asString() == "success";
  const json::Value* data = doc->asObject().find("data");
  a.hasData = data != nullptr && !data->isNull();
  return a;
}

enum class FileState { kOld, kNew, kOther };

const char* stateName(FileState s) {
  switch (s) {
    case FileState::kOld: return "as before";
    case FileState::kNew: return "as changed";
    case FileState::kOther: return "neither as before nor as changed";
  }
  return "?";
}

std::string describe(const std::optional<DiskEntry>& e) {
  if (!e) return "absent";
  switch (e->kind) {
    case DiskEntry::Kind::kFolder: return "a folder";
    case DiskEntry::Kind::kLink: return "a link to " + e->content;
    case DiskEntry::Kind::kFile: break;
  }
  std::ostringstream s;
  s << e->content.size() << " bytes, mode " << std::oct << e->mode;
  return s.str();
}

// The sweep of one operation: the daemon's files live in a home folder of their own, put back
// to the state before the operation for every point.
class Sweep {
 public:
  explicit Sweep(const Operation& op) : op_(op) {
    std::filesystem::create_directories(record_.path());
    if (op.certbotFails) writeText(record_ / "certbot.exit", "1");
  }

  // Makes the state before, and runs the operation once unharmed: the state after and the
  // number of calls counted. False (with a test failure) when that run did not succeed.
  bool prepare() {
    if (!op_.taskFile.empty()) writeText(home_ / kTaskFile, op_.taskFile, 0640);
    {
      auto daemon = start();
      if (!daemon) return false;
      for (const Call& c : op_.setup) {
        const auto r = send(*daemon, c);
        if (!answerOf(r).succeeded) {
          ADD_FAILURE() << op_.name << " setup " << c.target << ": " << (r ? r->body : "no answer")
                        << daemon->log();
          return false;
        }
      }
    }
    before_ = readDiskState(home_.path());
    auto daemon = start();
    if (!daemon) return false;
    const int restartsBefore = restarts();
    injector_.arm(faults::kCountOnly);
    const Answer answer = answerOf(send(*daemon, op_.call));
    injector_.disarm();
    calls_ = injector_.counted();
    restartsPerRun_ = restarts() - restartsBefore;
    after_ = readDiskState(home_.path());
    const auto probed = op_.probe ? send(*daemon, *op_.probe) : std::nullopt;
    if (!answer.succeeded || (op_.probe && (!probed || probed->body != op_.probeAfter))) {
      ADD_FAILURE() << op_.name << " does not succeed unharmed: " << answer.body << daemon->log();
      return false;
    }
    // The files the operation changes; a folder it makes on the way is no change of its own.
    for (const auto& [path, entry] : before_) {
      if (entry.kind != DiskEntry::Kind::kFolder && entryAt(after_, path) != entry) {
        changed_.insert(path);
      }
    }
    for (const auto& [path, entry] : after_) {
      if (entry.kind != DiskEntry::Kind::kFolder && !before_.contains(path)) {
        changed_.insert(path);
      }
    }
    for (int n = 1; n <= calls_; ++n)
      std::cout << "  " << op_.name << " call " << n << ": " << shortened(injector_.call(n))
                << "\n";
    return true;
  }

  int calls() const { return calls_; }

  // One point: the operation with call `n` failing with `error`, or the daemon killed.
  void runPoint(FaultAction action, int n, int error = 0) {
    writeDiskState(home_.path(), before_);
    auto daemon = start();
    if (!daemon) return;
    const int restartsBefore = restarts();
    injector_.arm(action, n, error);
    const std::optional<HTTPResult> reply = send(*daemon, op_.call);
    const int acted = injector_.actedOn();
    injector_.disarm();
    const std::string call = injector_.call(n);
    point_ = pointName(action, n, error, call);
    pointKind_ = action == faults::kFailCall ? "fail" : "kill";
    pointCall_ = callName(call);
    pointCallText_ = shortened(call);
    if (acted != n) {
      ADD_FAILURE() << op_.name << " " << point_ << ": the call was not reached (" << acted
                    << "); the operation's calls differ from run to run";
      return;
    }
    const bool killed = action != faults::kFailCall;
    std::optional<Answer> answer;
    std::map<std::string, FileState> atAnswer;
    if (killed) {
      if (reply || daemon->waitExit() != 128 + SIGKILL) {
        violation(Check::kServe, "the daemon was not killed: " + (reply ? reply->body : ""));
      }
    } else {
      answer = answerOf(reply);
      const DiskState now = readDiskState(home_.path());
      atAnswer = judgeFiles(now, "at the answer");
      judgeAnswer(*answer, atAnswer, restarts() - restartsBefore);
      if (op_.probe) {
        const auto r = send(*daemon, *op_.probe);
        const bool changed = atAnswer[kTaskFile] == FileState::kNew;
        const std::string want = changed ? op_.probeAfter : op_.probeBefore;
        if (!r || r->body != want) {
          violation(Check::kAnswer,
                    "the task file is " + std::string(stateName(atAnswer[kTaskFile])) + " but " +
                        op_.probe->target + " answers " + (r ? r->body : "nothing"));
        }
      }
      judgeServing(*daemon, "after the failure");
    }
    daemon.reset();

    // The next start.
    std::string failure;
    daemon = start(&failure);
    if (!daemon) {
      violation(Check::kServe, "at the next start " + failure);
      return;
    }
    const DiskState next = readDiskState(home_.path());
    const std::map<std::string, FileState> atStart = judgeFiles(next, "after the next start");
    for (const auto& [path, entry] : next) {
      if (!before_.contains(path) && !after_.contains(path)) {
        violation(Check::kLeftBehind, path + " (" + describe(entry) + ")");
      }
    }
    if (answer) {
      for (const auto& [path, state] : atAnswer) {
        const FileState later = atStart.at(path);
        if (state != FileState::kOther && later != FileState::kOther && later != state) {
          violation(Check::kNextStart, path + " was " + stateName(state) + " at the answer (" +
                                           (answer->succeeded ? "success" : "failed") +
                                           "), and is " + stateName(later) +
                                           " after the next start");
        }
      }
    }
    if (op_.probe) {
      const auto r = send(*daemon, *op_.probe);
      const std::string want =
          atStart.at(kTaskFile) == FileState::kNew ? op_.probeAfter : op_.probeBefore;
      if (!r || r->body != want) {
        violation(Check::kAnswer, "after the next start " + op_.probe->target + " answers " +
                                      (r ? r->body : "nothing") + " with the task file " +
                                      stateName(atStart.at(kTaskFile)));
      }
    }
    judgeServing(*daemon, "after the next start");
  }

  const std::vector<Violation>& violations() const { return violations_; }

 private:
  // The daemon with the injector loaded, listening; nullptr (and why in `failure`) when it did
  // not start.
  std::unique_ptr<Daemon> start(std::string* failure = nullptr) {
    Env env = injector_.daemonEnv(home_.path());
    env["SEVLO_CONFIG_DIR"] = home_ / "sevlo/sites-enabled";
    env["SELF_SIGNED_CERT_DIR"] = home_ / "certs";
    env["STUB_RECORD_DIR"] = record_.path();
    for (const auto& [k, v] : op_.settings) env[k] = v;
    auto daemon = std::make_unique<Daemon>(panel_, env);
    if (!daemon->waitListening() || !injector_.loadedInto(daemon->process().pid())) {
      const std::string why = "the daemon did not start with the injector: " + daemon->log();
      if (failure == nullptr) {
        ADD_FAILURE() << op_.name << ": " << why;
      } else {
        *failure = why;
      }
      return nullptr;
    }
    return daemon;
  }

  std::optional<HTTPResult> send(Daemon& daemon, const Call& c) {
    return request(daemon.port(), c.method, c.target, panel_.token(), c.body);
  }

  int restarts() const {
    const std::string calls = readText(record_ / "systemctl.calls");
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }

  // A call's text with the home folder's path left out.
  std::string shortened(std::string text) const {
    const std::string home = home_.path() + "/";
    for (std::size_t at; (at = text.find(home)) != std::string::npos;) text.erase(at, home.size());
    return text;
  }

  std::string pointName(FaultAction action, int n, int error, const std::string& call) const {
    std::string kind;
    switch (action) {
      case faults::kFailCall:
        kind = std::string("fail ") + (error == EIO ? "EIO" : "ENOSPC");
        break;
      case faults::kKillBefore: kind = "kill before"; break;
      case faults::kKillAfter: kind = "kill after"; break;
      case faults::kCountOnly: kind = "count"; break;
    }
    return kind + " #" + std::to_string(n) + " " + shortened(call);
  }

  // The function a recorded call names, with " folder" for a call on a folder's descriptor
  // ("fsync folder": the sync of a rename).
  std::string callName(const std::string& call) const {
    const std::size_t space = call.find(' ');
    std::string name = call.substr(0, space);
    const std::string path = shortened(call.substr(space + 1));
    const auto isFolder = [&](const DiskState& s) {
      const auto e = entryAt(s, path);
      return e && e->kind == DiskEntry::Kind::kFolder;
    };
    if (path.find(' ') == std::string::npos && (isFolder(before_) || isFolder(after_))) {
      name += " folder";
    }
    return name;
  }

  void violation(Check check, const std::string& detail) {
    violations_.push_back({point_, pointKind_, pointCall_, pointCallText_, check, detail});
  }

  // Each file the operation changes, as before, as changed or neither; and the checks that
  // hold whatever the answer: no file torn, none changed that the operation leaves alone, the
  // pair in place matching.
  std::map<std::string, FileState> judgeFiles(const DiskState& now, const std::string& when) {
    std::map<std::string, FileState> states;
    for (const std::string& path : changed_) {
      const std::optional<DiskEntry> at = entryAt(now, path);
      const std::optional<DiskEntry> old = entryAt(before_, path);
      const std::optional<DiskEntry> changed = entryAt(after_, path);
      FileState s = FileState::kOther;
      if (at == old) {
        s = FileState::kOld;
      } else if (at == changed) {
        s = FileState::kNew;
      } else if ((path == kKeyFile || path == kCertFile) && at && changed &&
                 at->kind == changed->kind) {
        // A new key or certificate has new bytes every time; the pair check below judges it.
        s = FileState::kNew;
      }
      states[path] = s;
      if (s == FileState::kOther) {
        violation(Check::kTorn, path + " " + when + ": " + describe(at) + "; before: " +
                                    describe(old) + ", changed: " + describe(changed));
      }
    }
    for (const auto& [path, entry] : before_) {
      if (!changed_.contains(path) && entryAt(now, path) != entry) {
        violation(Check::kStray, path + " " + when + ": " + describe(entryAt(now, path)));
      }
    }
    const std::optional<DiskEntry> key = entryAt(now, kKeyFile);
    const std::optional<DiskEntry> cert = entryAt(now, kCertFile);
    if (key || cert) {
      const std::string problem = key && cert ? pairProblem(key->content, cert->content, kCertName)
                                              : std::string(key ? "a key without a certificate"
                                                                : "a certificate without a key");
      if (!problem.empty()) violation(Check::kPair, problem + " " + when);
    }
    return states;
  }

  void judgeAnswer(const Answer& answer, const std::map<std::string, FileState>& files,
                   int restarts) {
    if (!answer.received) {
      violation(Check::kAnswer, "no answer");
      return;
    }
    if (!op_.reportsFailure) return;
    for (const auto& [path, state] : files) {
      if (answer.succeeded && state != FileState::kNew) {
        violation(Check::kAnswer,
                  "success, but " + path + " is " + stateName(state) + ": " + answer.body);
      }
      const std::set<std::string>& mayChange =
          answer.hasData ? op_.mayChangeOnFailureWithData : op_.mayChangeOnFailure;
      if (!answer.succeeded && state == FileState::kNew && !mayChange.contains(path)) {
        violation(Check::kAnswer, "failed, but " + path + " is changed: " + answer.body);
      }
    }
    if (answer.succeeded && restarts != restartsPerRun_) {
      violation(Check::kAnswer, "success after " + std::to_string(restarts) +
                                    " web server restarts, not " + std::to_string(restartsPerRun_));
    }
  }

  void judgeServing(Daemon& daemon, const std::string& when) {
    const auto r = request(daemon.port(), "GET", "/v1/health", panel_.token());
    if (!r || r->body != kHealth) violation(Check::kServe, "no health answer " + when);
  }

  const Operation& op_;
  DevPanel panel_;
  FaultInjector injector_;
  TempDir home_;
  TempDir record_;
  DiskState before_;
  DiskState after_;
  std::set<std::string> changed_;
  int calls_ = 0;
  int restartsPerRun_ = 0;
  std::vector<Violation> violations_;
  std::string point_;
  std::string pointKind_;
  std::string pointCall_;
  std::string pointCallText_;
};

const KnownFault* knownFault(const std::string& op, const Violation& v) {
  for (const KnownFault& k : kKnownFaults) {
    if (op == k.operation && v.pointKind == k.point && v.call == k.call &&
        v.callText.find(k.on) != std::string::npos && v.check == k.check) {
      return &k;
    }
  }
  return nullptr;
}

class FaultSweep : public ::testing::TestWithParam<Operation> {};

TEST_P(FaultSweep, EveryCallFailedAndKilled) {
  const Operation& op = GetParam();
  Sweep sweep(op);
  ASSERT_TRUE(sweep.prepare());
  const int calls = sweep.calls();
  ASSERT_GT(calls, 0) << "the injector counted no call of " << op.name;
  int failures = 0;
  int kills = 0;
  for (int n = 1; n <= calls; ++n, ++failures) sweep.runPoint(faults::kFailCall, n, ENOSPC);
  // The daemon handles every errno alike but for its text: sanitizer runs (STRESS_SCALE) fail
  // fewer calls, evenly spread, with EIO.
  const int eioPoints = std::min(calls, scaled(calls));
  for (int k = 0; k < eioPoints; ++k, ++failures) {
    sweep.runPoint(faults::kFailCall, 1 + k * calls / eioPoints, EIO);
  }
  sweep.runPoint(faults::kKillBefore, 1);
  ++kills;
  for (int n = 1; n <= calls; ++n, ++kills) sweep.runPoint(faults::kKillAfter, n);

  int known = 0;
  std::set<const KnownFault*> seen;
  for (const Violation& v : sweep.violations()) {
    const std::string text = op.name + " [" + checkName(v.check) + "] " + v.point + ": " + v.detail;
    if (const KnownFault* k = knownFault(op.name, v)) {
      std::cout << "  known: " << text << "\n";
      ++known;
      seen.insert(k);
    } else {
      ADD_FAILURE() << text;
    }
  }
  for (const KnownFault& k : kKnownFaults) {
    if (op.name == k.operation && !seen.contains(&k)) {
      ADD_FAILURE() << op.name << ": the known fault \"" << k.fault << "\" (" << k.point << " "
                    << k.call << " on " << k.on << ", " << checkName(k.check)
                    << ") no longer shows: remove it from kKnownFaults";
    }
  }
  std::cout << op.name << ": " << calls << " calls counted; " << failures
            << " failures injected (ENOSPC at each call, EIO at " << eioPoints << "), " << kills
            << " kills (before call 1, after each call); " << sweep.violations().size()
            << " violations, " << known << " of them known\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(operations()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ingress::test
