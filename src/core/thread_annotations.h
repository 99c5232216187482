// Lock annotations checked by clang's -Wthread-safety: which mutex guards a member, which
// functions expect a mutex held or take it. Under other compilers they expand to nothing.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex), or a scoped holder of one (MutexLock).
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the mutex held; for a pointer, what it points to.
#define GUARDED_BY(mu) THREAD_ANNOTATION(guarded_by(mu))
#define PT_GUARDED_BY(mu) THREAD_ANNOTATION(pt_guarded_by(mu))
// A function called with the mutex held, or not held (it takes the mutex itself).
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes or releases the mutex.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)
