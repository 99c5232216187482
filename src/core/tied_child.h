// Starting a child that ends with the daemon: the kernel kills it (SIGKILL) when the daemon
// dies, however it dies. posix_spawn cannot ask for that (a parent-death signal is set in the
// child, between fork and exec), so this is a start of its own beside runHostCommand's.
#pragma once

#include <sys/types.h>

namespace ingress {

// Starts `name` (looked up on the PATH of `envp` as posix_spawnp looks it up, or used as a
// path when it holds a "/") with `argv` and `envp`, as posix_spawnp would with
// runHostCommand's settings: standard output and standard error on `writeEnd`, standard
// input /dev/null, no other descriptor, no signal blocked or ignored, a process group of its
// own. Returns 0 and sets `*pid`, or the errno that kept the program from starting.
//
// The parent-death signal fires when the *thread* that started the child ends, not only the
// process: call this on the thread that then waits for the child, so the signal comes only
// when that wait is cut short by the daemon's end. A daemon that died before the child could
// arm the signal is seen by the child, which then exits at once.
int spawnTiedChild(pid_t* pid, const char* name, int writeEnd, char* const argv[],
                   char* const envp[]);

}  // namespace ingress
