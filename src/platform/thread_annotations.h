// Clang's thread-safety annotations: the lock that guards a field, the lock
// a function needs or takes. `clang -Wthread-safety` checks every access
// against them (scripts/test builds the library so once); other compilers
// see nothing.
#pragma once

#if defined(__clang__)
#  define VANTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#  define VANTREL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) VANTREL_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY VANTREL_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with the lock held.
#define GUARDED_BY(lock) VANTREL_THREAD_ANNOTATION(guarded_by(lock))
// A pointer field whose target is read and written only with the lock held.
#define PT_GUARDED_BY(lock) VANTREL_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called with the lock held.
#define REQUIRES(...) VANTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock and returns with it held.
#define ACQUIRE(...) VANTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases a lock that is held.
#define RELEASE(...) VANTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) VANTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function called without the lock (it takes the lock itself).
#define EXCLUDES(...) VANTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns a reference to this lock.
#define RETURN_CAPABILITY(lock) VANTREL_THREAD_ANNOTATION(lock_returned(lock))
// A function the analysis does not follow (a lock taken in a way it cannot see).
#define NO_THREAD_SAFETY_ANALYSIS VANTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
