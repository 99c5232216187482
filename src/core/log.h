// The daemon's log: standard error, one write(2) per entry.
#pragma once

#include <string_view>

namespace ingress {

// How much an entry matters to the operator. Under the journal (standard error is the stream
// that JOURNAL_STREAM names) every line of an entry starts with its syslog priority in the
// sd-daemon form, "<3>", "<4>" or "<6>", which journald takes off and keeps as the entry's
// priority (journalctl -p err); anywhere else entries carry no mark at all.
enum class LogPriority {
  kFatal = 3,    // the daemon cannot go on: it ends after this entry
  kFailure = 4,  // something the daemon did failed or was refused (a child, a restart, a change)
  kInfo = 6,     // the rest: what the daemon did, and what it is waiting for
};

// Exit status of a start that fails on the daemon's own configuration (a missing or invalid
// setting, an unusable PANEL_URL, the node's credentials refused by the panel): trying again
// cannot help until an operator changes something, so the unit does not restart the daemon
// for it (RestartPreventExitStatus). Every other fatal failure exits with status 1.
inline constexpr int kExitConfiguration = 78;  // sysexits' EX_CONFIG

// Writes one entry: "YYYY/MM/DD HH:MM:SS " (local time) + text, plus "\n" when text does not
// end with one. An entry of several lines carries the time once. Entries from concurrent
// threads never interleave. Never pass the daemon key, the node API token or key material.
void logPrint(std::string_view text, LogPriority priority = LogPriority::kInfo);

// Logs `text` as one fatal entry and ends the process with exit(`status`) (exit handlers run
// and standard output is flushed; other threads are not waited for).
[[noreturn]] void logFatal(std::string_view text, int status = 1);

// Logs `text` as one entry and ends the process at once with _exit(`status`): no exit
// handlers, no waiting for other threads. For ends while handlers may still be running.
[[noreturn]] void logAndExitNow(std::string_view text, int status, LogPriority priority);

// Sends later entries to descriptor `fd` instead of standard error (tests), with priority
// marks when `fd` is the stream JOURNAL_STREAM names. Returns the old descriptor.
int setLogDescriptor(int fd);

}  // namespace ingress
