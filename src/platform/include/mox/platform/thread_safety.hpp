#pragma once

// Clang's thread-safety attributes: a build with -Wthread-safety checks that
// state marked MOX_GUARDED_BY(m) is touched only while `m` is held, and that
// a function marked MOX_REQUIRES(m) is called only then. Other compilers see
// nothing.
#if defined(__has_attribute)
#if __has_attribute(capability)
#define MOX_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#endif
#endif
#ifndef MOX_THREAD_ANNOTATION
#define MOX_THREAD_ANNOTATION(attribute)
#endif

// A type whose objects are locks (a mutex).
#define MOX_CAPABILITY(name) MOX_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their scope.
#define MOX_SCOPED_CAPABILITY MOX_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define MOX_GUARDED_BY(lock) MOX_THREAD_ANNOTATION(guarded_by(lock))
// A function called with the locks held, which it leaves held.
#define MOX_REQUIRES(...) MOX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks itself, so its caller must not hold them.
#define MOX_EXCLUDES(...) MOX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns with them held (no argument: the object itself).
#define MOX_ACQUIRE(...) MOX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The same, holding them only when it returns its first argument.
#define MOX_TRY_ACQUIRE(...) MOX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that lets go of locks its caller held.
#define MOX_RELEASE(...) MOX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function whose body the analysis does not check; each use says why.
#define MOX_NO_THREAD_SAFETY_ANALYSIS MOX_THREAD_ANNOTATION(no_thread_safety_analysis)
