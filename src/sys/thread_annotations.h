#pragma once

// Attributes for clang's thread-safety analysis (-Wthread-safety): which lock
// guards a member, which locks a function needs, takes or must not hold. The
// analysis checks them at compile time; other compilers see nothing.
//
// In short (docs/architecture.md says more):
//   GUARDED_BY(mu)       on a member read or written only with mu held
//   PT_GUARDED_BY(mu)    on a pointer whose pointee is touched only with mu held
//   REQUIRES(mu)         on a function its caller calls with mu held
//   EXCLUDES(mu)         on a function that takes mu itself (a caller holding it deadlocks)
//   ACQUIRED_BEFORE(mu)  on a lock taken, when both are, before mu
//   NO_THREAD_SAFETY_ANALYSIS  on a function the analysis cannot follow; say why beside it

#if defined(__has_attribute)
#if __has_attribute(capability)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef QEL_THREAD_ANNOTATION
#define QEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QEL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QEL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) QEL_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) QEL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)
