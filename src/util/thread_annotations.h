// Clang's thread-safety annotations: which mutex guards a field, which a function needs held
// or must not hold. Clang checks them with -Wthread-safety (scripts/thread_safety.sh); other
// compilers see nothing. Use them with the annotated Mutex of util/mutex.h: libstdc++'s own
// mutex and lock types carry no annotations.
#pragma once

#if defined(__clang__)
#define TARNIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNIX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex); `x` names the kind in messages.
#define CAPABILITY(x) TARNIX_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction (MutexLock).
#define SCOPED_CAPABILITY TARNIX_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with `x` held.
#define GUARDED_BY(x) TARNIX_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points at is read and written only with `x` held.
#define PT_GUARDED_BY(x) TARNIX_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this mutex is taken before / after the ones named.
#define ACQUIRED_BEFORE(...) TARNIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARNIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds these (exclusively / at least shared) for the whole call.
#define REQUIRES(...) TARNIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes / gives back these locks (none named: the object itself).
#define ACQUIRE(...) TARNIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARNIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARNIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARNIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARNIX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARNIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold these: the function takes them itself.
#define EXCLUDES(...) TARNIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis that the lock is held here (checked, if at all, at run time).
#define ASSERT_CAPABILITY(x) TARNIX_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to this lock.
#define RETURN_CAPABILITY(x) TARNIX_THREAD_ANNOTATION(lock_returned(x))

// Leaves the function out of the analysis; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TARNIX_THREAD_ANNOTATION(no_thread_safety_analysis)
