// Module entry: parameters, the module heap, the hook record through which the driver drives the
// firmware, and the three PCI drivers.
#include "glue/module.h"

#include "interface/firmware_entry.h"
#include "glue/internal.h"
#include "glue/proc.h"
#include "glue/resources.h"
#include "glue/zorva.h"
#include "hw/pci_ids.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"

unsigned long heap_initial = 8ul << 20;
unsigned long heap_max = 512ul << 20;

raidstack_hooks raidstack;

namespace {

kheap* module_heap = nullptr;

constexpr pci_device_id row(const hw::pci_id_row& r) {
  return {r.vendor, r.device, r.subvendor, r.subdevice, 0, 0, 0};
}

const pci_device_id zorva_ctlr_pci_device_id[] = {row(hw::PCI_ROW_SWRAID_ADAPTER), {}};
const pci_device_id zorva_cache_pci_device_id[] = {row(hw::PCI_ROW_CACHE_ADAPTER), {}};
const pci_device_id zorva_sas_pci_device_id[] = {row(hw::PCI_ROW_SAS_CONTROLLER), {}};
const pci_device_id zorva_ahci_pci_device_id[] = {row(hw::PCI_ROWS_AHCI[0]),
                                                  row(hw::PCI_ROWS_AHCI[1]),
                                                  row(hw::PCI_ROWS_AHCI[2]),
                                                  row(hw::PCI_ROWS_AHCI[3]),
                                                  {}};

int zorva_module_init() {
  module_heap = kheap_create("zorva", heap_initial, heap_max);
  if (!module_heap) {
    printk(KERN_ERR "zorva: cannot create the module heap (initial %lu, max %lu)\n", heap_initial,
           heap_max);
    return -ENOMEM;
  }
  kheap_set_module_default(module_heap);
  printk(KERN_INFO "zorva: loaded, heap initial %lu max %lu\n", heap_initial, heap_max);
  return init_module();
}

void zorva_module_exit() {
  cleanup_module();
  kheap_set_module_default(nullptr);
  kheap_destroy(module_heap);
  module_heap = nullptr;
  printk(KERN_INFO "zorva: unloaded\n");
}

const kmodule_param zorva_params[] = {
    {"heap_initial", kparam_type::ulong_, &heap_initial,
     "initial size of the module heap in bytes"},
    {"heap_max", kparam_type::ulong_, &heap_max, "maximum size of the module heap in bytes"},
};

}  // namespace

pci_driver zorva_cache_pci_driver = {"zorvac",
                                     zorva_cache_pci_device_id,
                                     zorva_cache_init_one,
                                     zorva_cache_remove_one,
                                     zorva_cache_shutdown,
                                     zorva_suspend,
                                     zorva_resume};
pci_driver zorva_ahci_pci_driver = {"zorvaw",
                                    zorva_ahci_pci_device_id,
                                    zorva_ahci_init_one,
                                    zorva_ahci_remove_one,
                                    zorva_ahci_shutdown,
                                    zorva_suspend,
                                    zorva_resume};
pci_driver zorva_sas_pci_driver = {"zorvas",           zorva_sas_pci_device_id, zorva_sas_init_one,
                                   zorva_sas_remove_one, zorva_sas_shutdown,      zorva_suspend,
                                   zorva_resume};
pci_driver zorva_ctlr_pci_driver = {"zorvag",
                                    zorva_ctlr_pci_device_id,
                                    zorva_ctlr_init_one,
                                    zorva_ctlr_remove_one,
                                    zorva_ctlr_shutdown,
                                    zorva_suspend,
                                    zorva_resume};

int init_module() {
  raidstack.new_command = firmware_entry.CISS_NewCommand;
  raidstack.interrupt_control = interrupt_control;
  raidstack.background_ios = firmware_entry.stop_background_ios;
  raidstack.application_define = firmware_entry.raid_application_define;
  for (zorva_ctlr_info*& h : zorva_hba) h = nullptr;
  initialize_pal();
  pci_register_driver(&zorva_cache_pci_driver);
  pci_register_driver(&zorva_ahci_pci_driver);
  // Before the adapter's probe: the firmware it starts takes the SAS controller among its own.
  pci_register_driver(&zorva_sas_pci_driver);
  return pci_register_driver(&zorva_ctlr_pci_driver);
}

void cleanup_module() {
  pci_unregister_driver(&zorva_ctlr_pci_driver);
  pci_unregister_driver(&zorva_cache_pci_driver);
  pci_unregister_driver(&zorva_ahci_pci_driver);
  pci_unregister_driver(&zorva_sas_pci_driver);
  // A system shutdown kept the /proc entries; the module going away takes them.
  flag_zorva_shutdown_started = 0;
  zorva_cleanup_procfs();
  zorva_release_resources();
  zorva_reset_module_state();
}

int raidstack_init() { return init_module(); }
void raidstack_cleanup() { cleanup_module(); }

extern "C" KAPI const kmodule_info zk_module_info = {
    KMODULE_ABI,       "zorva",      zorva_module_init,
    zorva_module_exit, zorva_params, sizeof zorva_params / sizeof zorva_params[0],
};
