// Caller credentials and user memory.
//
// A caller from outside the kernel (the management socket, a test) runs a request under a
// credential scope and a user-memory scope: the credentials answer current_uid() and capable(),
// and user memory is exactly the ranges registered for that request, each at the address the
// caller knows it by. copy_from_user / copy_to_user translate those addresses and fail with
// -EFAULT for anything else, so a bad pointer is refused instead of followed.
//
// Both scopes belong to the calling thread and nest; a kernel thread has root credentials and
// no user memory.
#pragma once

#include <vector>

#include "kernel/types.h"

struct cred {
  u32 uid;
  u32 gid;
  bool admin;  // the administrator capability
};

inline constexpr int CAP_SYS_RAWIO = 17;
inline constexpr int CAP_SYS_ADMIN = 21;

KAPI cred current_cred();
KAPI u32 current_uid();
// True when the caller holds the capability (this kernel knows one: administrator, which
// grants every capability).
KAPI bool capable(int cap);

struct cred_scope {
  explicit cred_scope(const cred& c);
  ~cred_scope();
  cred_scope(const cred_scope&) = delete;
  cred_scope& operator=(const cred_scope&) = delete;
};

struct user_region {
  u64 uaddr;   // the address the caller uses
  void* host;  // where the bytes are
  size_t len;
  bool writable;  // copy_to_user may write it
};

// Registers user memory for the calling thread until destroyed. Regions may not overlap.
struct user_memory_scope {
  explicit user_memory_scope(std::vector<user_region> regions);
  ~user_memory_scope();
  user_memory_scope(const user_memory_scope&) = delete;
  user_memory_scope& operator=(const user_memory_scope&) = delete;
  std::vector<user_region> regions;
  std::vector<std::vector<u8>> scratch;  // compat_alloc_user_space blocks of this scope
  user_memory_scope* outer;
};

// 0, or -EFAULT when any byte lies outside the caller's user memory (nothing is copied then).
KAPI int copy_from_user(void* dst, const void* user_src, unsigned long n);
KAPI int copy_to_user(void* user_dst, const void* src, unsigned long n);
KAPI bool access_ok(const void* user, unsigned long n, bool write);
// Scratch user memory for the current request (32-bit compatibility paths build 64-bit records
// there); its address fits in 32 bits. Null without a user-memory scope.
KAPI void* compat_alloc_user_space(unsigned long len);
inline void* compat_ptr(u32 uptr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(uptr)); }
inline u32 ptr_to_compat(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
