// The pools' start-up failures, as the loaded module meets them: its allocations are the ones the
// kernel can refuse.
#include <dlfcn.h>

#include <atomic>
#include <set>

#include "kernel/mem.h"
#include "kernel/module.h"
#include "kernel/thread.h"
#include "ztest.h"

namespace {

constexpr size_t REGION_BYTES = 8u << 20;

struct loaded_module_test : ztest::virtual_clock_test {};

struct mem_init_call {
  u32 (*mem_init)(void*);
  std::atomic<u32> result{0xFFFF};
};

// Loads the module, refuses its `skip + 1`th allocation in MEM_Init, and answers the lockup
// code it stopped with (0 for none).
u32 lockup_of_refused_allocation(unsigned skip, u8* region) {
  const std::string path = ztest::module_path("zorva.so");
  std::string err;
  kmodule* m = module_load(path, {}, &err);
  EXPECT_NE(m, nullptr) << err;
  if (!m) return 0;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr);
  auto* mem_alloc = reinterpret_cast<void* (*)(u32, u32, u32)>(dlsym(h, "_Z11__mem_allocjjj"));
  mem_init_call call;
  call.mem_init = reinterpret_cast<u32 (*)(void*)>(dlsym(h, "_Z8MEM_InitPv"));
  auto** shram_start = static_cast<u8**>(dlsym(h, "SHRAM_START"));
  auto* lockup_code = static_cast<std::atomic<u32>*>(dlsym(h, "current_lockup_code"));
  auto* should_stop = static_cast<std::atomic<u32>*>(dlsym(h, "threads_should_stop"));
  EXPECT_TRUE(mem_alloc && call.mem_init && shram_start && lockup_code && should_stop);
  *shram_start = region;
  mem_alloc(0, 0, 16);  // the byte pool's own start-up allocations are not counted below

  kmem_inject_failures(skip, 1);
  kthread* t = kthread_run(
      +[](void* a) -> int {
        auto* c = static_cast<mem_init_call*>(a);
        c->result = c->mem_init(nullptr);
        return 0;
      },
      &call, "mem_init");
  u32 code = 0;
  (void)ztest::wait_for(
      [&] { return call.result.load() != 0xFFFF || (code = lockup_code->load()) != 0; }, HZ);
  kmem_inject_clear();
  should_stop->store(1);  // module removal: the parked caller returns
  kthread_stop(t);
  dlclose(h);
  std::vector<std::string> leftovers;
  module_unload(m, &leftovers);
  return code;
}

TEST_F(loaded_module_test, refused_pool_arrays_stop_the_firmware_with_164_and_165) {
  auto* region = static_cast<u8*>(vzalloc(REGION_BYTES));
  std::set<u32> codes;
  for (unsigned skip = 0; skip < 4; ++skip)
    codes.insert(lockup_of_refused_allocation(skip, region));
  vfree(region);
  EXPECT_TRUE(codes.count(0xA4)) << "physical pool";
  EXPECT_TRUE(codes.count(0xA5)) << "logical pool";
}

}  // namespace
