// Module entry: parameters, the module heap, and the init and exit points the kernel calls.
#include "glue/module.h"

#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"

unsigned long heap_initial = 8ul << 20;
unsigned long heap_max = 512ul << 20;

namespace {

kheap* module_heap = nullptr;

int zorva_module_init() {
  module_heap = kheap_create("zorva", heap_initial, heap_max);
  if (!module_heap) {
    printk(KERN_ERR "zorva: cannot create the module heap (initial %lu, max %lu)\n", heap_initial, heap_max);
    return -ENOMEM;
  }
  kheap_set_module_default(module_heap);
  printk(KERN_INFO "zorva: loaded, heap initial %lu max %lu\n", heap_initial, heap_max);
  return 0;
}

void zorva_module_exit() {
  kheap_set_module_default(nullptr);
  kheap_destroy(module_heap);
  module_heap = nullptr;
  printk(KERN_INFO "zorva: unloaded\n");
}

const kmodule_param zorva_params[] = {
    {"heap_initial", kparam_type::ulong_, &heap_initial, "initial size of the module heap in bytes"},
    {"heap_max", kparam_type::ulong_, &heap_max, "maximum size of the module heap in bytes"},
};

}  // namespace

extern "C" KAPI const kmodule_info zk_module_info = {
    KMODULE_ABI, "zorva", zorva_module_init, zorva_module_exit, zorva_params,
    sizeof zorva_params / sizeof zorva_params[0],
};
