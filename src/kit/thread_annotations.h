// Clang's thread-safety annotations as macros: with clang and
// -Wthread-safety the compiler checks that every member marked
// VD_GUARDED_BY(m) is touched only while `m` is held; with any other
// compiler they are nothing. The lockable types they name are in
// kit/mutex.h.
//
// Thread rules: none (macros only).
#pragma once

#if defined(__clang__)
#define VD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VD_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are a lock (a capability) named `x` in messages.
#define VD_CAPABILITY(x) VD_THREAD_ANNOTATION(capability(x))
// On a class: its objects hold a lock for their lifetime (a scoped lock).
#define VD_SCOPED_CAPABILITY VD_THREAD_ANNOTATION(scoped_lockable)

// On a member: read only while `x` is held (shared or exclusive), written
// only while it is held exclusively.
#define VD_GUARDED_BY(x) VD_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is guarded so.
#define VD_PT_GUARDED_BY(x) VD_THREAD_ANNOTATION(pt_guarded_by(x))

// On a mutex member: the order in which locks are taken.
#define VD_ACQUIRED_BEFORE(...) VD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VD_ACQUIRED_AFTER(...) VD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the lock (exclusively, or shared).
#define VD_REQUIRES(...) VD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VD_REQUIRES_SHARED(...) VD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define VD_EXCLUDES(...) VD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or lets go of the lock (none named: `this`).
#define VD_ACQUIRE(...) VD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VD_ACQUIRE_SHARED(...) VD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VD_RELEASE(...) VD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VD_RELEASE_SHARED(...) VD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VD_RELEASE_GENERIC(...) VD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VD_TRY_ACQUIRE(...) VD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: returns the named lock (an accessor of a private mutex).
#define VD_RETURN_CAPABILITY(x) VD_THREAD_ANNOTATION(lock_returned(x))

// On a function the analysis cannot follow (a fork handler that locks in
// one function and unlocks in another). Say why where it is used.
#define VD_NO_THREAD_SAFETY_ANALYSIS VD_THREAD_ANNOTATION(no_thread_safety_analysis)
