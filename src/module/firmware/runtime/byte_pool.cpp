// The byte pool "MEM_LPRAM": a static pool of 32 KiB slots with a kernel-allocator fallback for
// blocks that do not fit a slot, and the list of outstanding blocks freed at unload.
#include <cstring>

#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos_internal.h"
#include "interface/lock_ranks.h"
#include "kernel/log.h"
#include "kernel/mem.h"

std::atomic<u32> byte_pool_created{0};
u32 dmo_count = 0;

namespace {

static_assert(BYTE_POOL_BITMAP_WORDS * 64 >= BYTE_POOL_SLOTS);
static_assert(offsetof(byte_pool_header, node) == 8);

u8* byte_pool = nullptr;
u64* byte_pool_bits = nullptr;
spinlock_t init_lock = {0, 0, 0, &ZORVA_LOCK_BYTE_POOL_INIT};
bool pool_initialised = false;

dmo_node* dmo_head = nullptr;
dmo_node* dmo_tail = nullptr;
spinlock_t dmo_queue_lock = {0, 0, 0, &ZORVA_LOCK_BYTE_POOL_QUEUE};

void init_static_pool() {
  spin_lock(&init_lock);
  if (pool_initialised) {
    spin_unlock(&init_lock);
    return;
  }
  pool_initialised = true;
  spin_unlock(&init_lock);
  // Allocation happens outside the short list lock; only the first caller gets here.
  auto* bits = static_cast<u64*>(kzalloc(BYTE_POOL_BITMAP_WORDS * sizeof(u64), GFP_KERNEL));
  if (bits) {
    auto* pool =
        static_cast<u8*>(vzalloc(static_cast<size_t>(BYTE_POOL_SLOTS) * BYTE_POOL_SLOT_SIZE));
    if (pool) {
      byte_pool = pool;
      __atomic_store_n(&byte_pool_bits, bits, __ATOMIC_RELEASE);
      byte_pool_created = 1;
      return;
    }
    kfree(bits);
  }
  UART_Print(0, "zorva: OS_byte_alloc: Could not allocate static pool for OOM conditions\n");
}

s32 claim_slot() {
  u64* bits = __atomic_load_n(&byte_pool_bits, __ATOMIC_ACQUIRE);
  for (;;) {
    u32 word = 0;
    while (word < BYTE_POOL_BITMAP_WORDS && __atomic_load_n(&bits[word], __ATOMIC_ACQUIRE) == ~0ull)
      ++word;
    if (word == BYTE_POOL_BITMAP_WORDS) return -1;
    const u64 w = __atomic_load_n(&bits[word], __ATOMIC_ACQUIRE);
    const u32 bit = static_cast<u32>(__builtin_ctzll(~w));
    const u32 slot = word * 64 + bit;
    if (slot >= BYTE_POOL_SLOTS) return -1;
    const u64 mask = 1ull << bit;
    // Another context may take the same bit meanwhile: search again then.
    if ((__atomic_fetch_or(&bits[word], mask, __ATOMIC_ACQ_REL) & mask) == 0)
      return static_cast<s32>(slot);
  }
}

void release_slot(s32 slot) {
  u64* bits = __atomic_load_n(&byte_pool_bits, __ATOMIC_ACQUIRE);
  __atomic_fetch_and(&bits[slot / 64], ~(1ull << (slot % 64)), __ATOMIC_ACQ_REL);
}

void add_to_dmo_q(dmo_node* n) {
  unsigned long flags;
  spin_lock_irqsave(&dmo_queue_lock, flags);
  if (!n) {
    printk("mrv: add_to_dmo_q: entry is NULL\n");
    spin_unlock_irqrestore(&dmo_queue_lock, flags);
    return;
  }
  n->next = nullptr;
  n->prev = dmo_tail;
  if (dmo_tail)
    dmo_tail->next = n;
  else
    dmo_head = n;
  dmo_tail = n;
  ++dmo_count;
  spin_unlock_irqrestore(&dmo_queue_lock, flags);
}

void remove_from_dmo_q_locked(dmo_node* n) {
  if (n->prev)
    n->prev->next = n->next;
  else
    dmo_head = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    dmo_tail = n->prev;
  n->next = n->prev = nullptr;
  --dmo_count;
}

byte_pool_header* header_of(void* block) {
  return reinterpret_cast<byte_pool_header*>(static_cast<u8*>(block) - BYTE_POOL_HEADER_SIZE);
}

byte_pool_header* header_of_node(dmo_node* n) {
  return reinterpret_cast<byte_pool_header*>(reinterpret_cast<u8*>(n) -
                                             offsetof(byte_pool_header, node));
}

void release_block(byte_pool_header* h) {
  if (h->slot >= 0 && byte_pool_created.load()) {
    release_slot(h->slot);
  } else {
    vfree(h);
  }
}

}  // namespace

u32 OS_byte_pool_create(os_byte_pool* pool, const char* name, void* start, u32 size) {
  if (!pool || !name || std::strncmp(name, BYTE_POOL_NAME, sizeof(os_byte_pool::name) - 1) != 0) {
    UART_Print(0, "mrv: OS_byte_pool_create: invalid pool name %s\n", name ? name : "");
    return OS_SUCCESS;
  }
  UART_Print(0, "mrv: OS_byte_pool_create for %s\n", name);
  pool->type = 0;
  std::memset(pool->name, 0, sizeof pool->name);
  std::strncpy(pool->name, name, sizeof pool->name - 1);
  pool->start = start;
  pool->size = size;
  return OS_SUCCESS;
}

u32 OS_byte_allocate(os_byte_pool* pool, void** out, u32 size) {
  init_static_pool();
  const u8 type = pool ? pool->type : 0xFF;
  byte_pool_header* h = nullptr;
  if (pool && type == 0 && out) {
    const u64 need = static_cast<u64>(size) + BYTE_POOL_HEADER_SIZE;
    if (byte_pool_created.load() && need <= BYTE_POOL_SLOT_SIZE) {
      const s32 slot = claim_slot();
      if (slot >= 0) {
        h = reinterpret_cast<byte_pool_header*>(byte_pool +
                                                static_cast<size_t>(slot) * BYTE_POOL_SLOT_SIZE);
        h->slot = slot;
      }
    } else {
      h = static_cast<byte_pool_header*>(vmalloc(need));
      if (h) h->slot = BYTE_POOL_KERNEL_BLOCK;
    }
  }
  if (!h) {
    UART_Print(1, "zorva: OS_byte_alloc: %d alloc failed for memory type 0x%hhx\n",
               static_cast<int>(size), type);
    printk("zorva: OS_byte_alloc: %d alloc failed for memory type 0x%hhx\n", static_cast<int>(size),
           type);
    return OS_BUSY;
  }
  h->node.size = size;
  add_to_dmo_q(&h->node);
  *out = reinterpret_cast<u8*>(h) + BYTE_POOL_HEADER_SIZE;
  return OS_SUCCESS;
}

u32 OS_byte_free(void* block) {
  if (!block) return OS_SUCCESS;
  byte_pool_header* h = header_of(block);
  unsigned long flags;
  spin_lock_irqsave(&dmo_queue_lock, flags);
  remove_from_dmo_q_locked(&h->node);
  spin_unlock_irqrestore(&dmo_queue_lock, flags);
  release_block(h);
  return OS_SUCCESS;
}

void free_dm() {
  unsigned long flags;
  spin_lock_irqsave(&dmo_queue_lock, flags);
  printk("mrv: free_dm: outstanding DM count=%d\n", static_cast<int>(dmo_count));
  while (dmo_tail) {
    dmo_node* n = dmo_tail;
    remove_from_dmo_q_locked(n);
    spin_unlock_irqrestore(&dmo_queue_lock, flags);
    release_block(header_of_node(n));
    spin_lock_irqsave(&dmo_queue_lock, flags);
  }
  spin_unlock_irqrestore(&dmo_queue_lock, flags);
}

u32 OS_byte_pool_info_get(os_byte_pool*) {
  UART_Print(0, "In OS_byte_pool_info_get stub\n");
  return OS_SUCCESS;
}

u32 byte_pool_slots_in_use() {
  u64* bits = __atomic_load_n(&byte_pool_bits, __ATOMIC_ACQUIRE);
  if (!bits) return 0;
  u32 n = 0;
  for (u32 i = 0; i < BYTE_POOL_BITMAP_WORDS; ++i)
    n += static_cast<u32>(__builtin_popcountll(__atomic_load_n(&bits[i], __ATOMIC_ACQUIRE)));
  return n;
}

// Releases the static pool itself (last step at unload).
void byte_pool_release_static() {
  spin_lock(&init_lock);
  u8* pool = byte_pool;
  u64* bits = byte_pool_bits;
  byte_pool = nullptr;
  __atomic_store_n(&byte_pool_bits, static_cast<u64*>(nullptr), __ATOMIC_RELEASE);
  byte_pool_created = 0;
  pool_initialised = false;
  spin_unlock(&init_lock);
  vfree(pool);
  kfree(bits);
}
