// Caller credentials and user memory of the calling thread.
#include <algorithm>
#include <cstring>

#include "kernel/errno.h"
#include "kernel/uaccess.h"
#include "kernel/mem.h"

namespace {

// Answers credential and user-memory queries from two thread-local chains of scopes, of which only
// the innermost counts. Copies and access checks go through translate, which finds the host bytes
// in that scope's regions. Scopes must end in reverse order on the thread that opened them, since
// each destructor makes the outer one current again.
constexpr u64 COMPAT_SCRATCH_BASE = 0xFF000000ull;  // below 4 GiB, above what callers use
constexpr u64 COMPAT_SCRATCH_LIMIT = 0xFFFF0000ull;

struct cred_frame {
  cred c;
  cred_frame* outer;
};

thread_local cred_frame* t_cred = nullptr;
thread_local user_memory_scope* t_user = nullptr;

// The host bytes behind [uaddr, uaddr + n) when one region of the innermost scope holds them all.
u8* translate(u64 uaddr, unsigned long n, bool write) {
  if (!t_user || uaddr + n < uaddr) return nullptr;
  for (const user_region& r : t_user->regions) {
    // The unsigned subtraction wraps for an address below the region, so one comparison checks
    // both ends. An empty range also matches at the start of an empty region.
    if (uaddr - r.uaddr >= r.len && !(n == 0 && uaddr == r.uaddr)) continue;
    // With 0x100 bytes at 0x1000, address 0x10F0 leaves 0x10: a request for 0x11 fails even if
    // another region follows directly.
    if (n > r.len - (uaddr - r.uaddr)) return nullptr;
    if (write && !r.writable) return nullptr;
    return static_cast<u8*>(r.host) + (uaddr - r.uaddr);
  }
  return nullptr;
}

}  // namespace

cred current_cred() { return t_cred ? t_cred->c : cred{0, 0, true}; }
u32 current_uid() { return current_cred().uid; }
bool capable(int) { return current_cred().admin; }

cred_scope::cred_scope(const cred& c) { t_cred = new cred_frame{c, t_cred}; }
cred_scope::~cred_scope() {
  cred_frame* f = t_cred;
  t_cred = f->outer;
  delete f;
}

user_memory_scope::user_memory_scope(std::vector<user_region> r)
    : regions(std::move(r)), outer(t_user) {
  t_user = this;
}
user_memory_scope::~user_memory_scope() { t_user = outer; }

int copy_from_user(void* dst, const void* user_src, unsigned long n) {
  if (n == 0) return 0;
  const u8* src = translate(reinterpret_cast<uintptr_t>(user_src), n, false);
  if (!src || !dst) return -EFAULT;
  kmemmove(dst, src, n);
  return 0;
}

int copy_to_user(void* user_dst, const void* src, unsigned long n) {
  if (n == 0) return 0;
  u8* dst = translate(reinterpret_cast<uintptr_t>(user_dst), n, true);
  if (!dst || !src) return -EFAULT;
  kmemmove(dst, src, n);
  return 0;
}

bool access_ok(const void* user, unsigned long n, bool write) {
  // Unlike the copies, a zero length is still looked up here.
  return translate(reinterpret_cast<uintptr_t>(user), n, write) != nullptr;
}

void* compat_alloc_user_space(unsigned long len) {
  if (!t_user || len == 0 || len > 1u << 20) return nullptr;
  u64 at = COMPAT_SCRATCH_BASE;
  // New scratch starts past earlier scratch, rounded up to 16: after 20 bytes at 0xFF000000 the
  // next block begins at 0xFF000020.
  for (const user_region& r : t_user->regions)
    if (r.uaddr >= COMPAT_SCRATCH_BASE && r.uaddr < COMPAT_SCRATCH_LIMIT)
      at = std::max<u64>(at, (r.uaddr + r.len + 15) & ~15ull);
  if (at + len > COMPAT_SCRATCH_LIMIT) return nullptr;
  t_user->scratch.emplace_back(len, 0);
  t_user->regions.push_back({at, t_user->scratch.back().data(), len, true});
  return reinterpret_cast<void*>(static_cast<uintptr_t>(at));
}
