// The daemon's log: standard error, one write(2) per entry.
#pragma once

#include <string_view>

namespace ingress {

// Writes one entry: "YYYY/MM/DD HH:MM:SS " (local time) + text, plus "\n" when text does not
// end with one. An entry of several lines carries the prefix once. Entries from concurrent
// threads never interleave. Never pass the daemon key, the node API token or key material.
void logPrint(std::string_view text);

// Logs `text` as one entry and ends the process with exit(1) (exit handlers run and standard
// output is flushed; other threads are not waited for).
[[noreturn]] void logFatal(std::string_view text);

// Logs `text` as one entry and ends the process at once with _exit(`status`): no exit
// handlers, no waiting for other threads. For ends while handlers may still be running.
[[noreturn]] void logAndExitNow(std::string_view text, int status);

// Sends later entries to descriptor `fd` instead of standard error (tests). Returns the old one.
int setLogDescriptor(int fd);

}  // namespace ingress
