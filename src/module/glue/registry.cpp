// Board-id classes, the controller record's allocation, the access operations and the registry
// through which the firmware finds the adapters.
#include <cstdio>

#include "glue/devtable.h"
#include "glue/zorva.h"
#include "hw/pci_ids.h"
#include "interface/lock_ranks.h"
#include "kernel/log.h"
#include "kernel/mem.h"

// Classifies boards by subsystem id, creates and frees one controller record per class, and
// answers the firmware's questions about the adapters found. alloc_hba_structure picks a fixed
// slot in zorva_hba from the board id, and free_hba_structure clears that slot again. The queries
// read the shared pointers below and return zero or null while these are unset. The firmware's
// interrupt routine and its argument go through atomic stores and loads, because they can change
// while interrupts are being delivered. zorva_reset_module_state puts the shared variables back to
// their starting values.
zorva_ctlr_info* zorva_hba[ZORVA_MAX_CTLRS];
zorva_ctlr_info* disk_h_ptr;
zorva_ctlr_info* tarnc_ctlr_info;
zorva_ctlr_info* ahci_8_ctlr_info;
zorva_ctlr_info* ahci_6_ctlr_info;
zorva_ctlr_info* ahci_4_ctlr_info;
pci_dev* ahci_8_pdev;
pci_dev* ahci_6_pdev;
pci_dev* ahci_4_pdev;
zorva_ctlr_info* cache_ctlr_info;
pci_dev* cache_pdev;
// -1 means no cache adapter, since 0 could be a real number.
s32 cache_hba_number = -1;
u32 found_tarnc, found_ahci_adapter, found_ahci_4, found_ahci_6, found_ahci_8;
u32 found_disk_adapter, found_cache_adapter, found_sas_adapter, initialized_cache_adapter;
std::atomic<u32> raid_application_loaded;
std::atomic<u32> raid_shutting_down;
u32 flag_zorva_shutdown_started, zorva_driver_loaded, cache_flushed;
u32 zorva_remove_one_calls_cache_shutdown, iommu_is_enabled;
os_spinlock cache_flush_lock = OS_SPINLOCK_RANKED(ZORVA_LOCK_GLUE_CACHE_FLUSH);
// Filled by initialize_storage_adapters and walked by pal_init, so it must be filled before the
// firmware's devices are added.
zorva_adapter_list adapters;

namespace {

// Backing store for get_storage_adapters, rebuilt on each call and separate from the adapters list
// above.
zorva_adapter_list storage_adapters;

// Membership here decides whether a board is AHCI at all. Ids that is_ahci_4 and is_ahci_6 do not
// claim end up in the CTLR_AHCI_8 slot.
constexpr u32 kAhciBoards[] = {hw::BOARD_ID_WEXIL_AHCI_8,  hw::BOARD_ID_WEXIL_AHCI_4,
                               hw::BOARD_ID_WEXIL_AHCI_6,  hw::BOARD_ID_TOLVAN_AHCI_1,
                               hw::BOARD_ID_TOLVAN_AHCI_2, hw::BOARD_ID_TOLVAN_AHCI_3};

}  // namespace

// ---- board ids -------------------------------------------------------------------------------

bool is_tarnc_adapter(u32 board_id) {
  printk("%s: checking 0x%x against 0x%x\n", __func__, board_id, hw::BOARD_ID_WEXIL_VIRTUAL);
  return board_id == hw::BOARD_ID_WEXIL_VIRTUAL;
}

bool is_ahci_adapter(u32 board_id) {
  for (u32 id : kAhciBoards)
    if (id == board_id) return true;
  return false;
}

bool is_ahci_4(u32 board_id) { return board_id == hw::BOARD_ID_WEXIL_AHCI_4; }
bool is_ahci_6(u32 board_id) { return board_id == hw::BOARD_ID_WEXIL_AHCI_6; }
// Any board counts as the 8-port variant: the probe makes every unknown AHCI function the 8-port
// record.
bool is_ahci_8(u32) { return true; }

// Narrower than is_ahci_adapter: it accepts two of the six ids in kAhciBoards, so the two tests
// are not interchangeable.
bool is_ahci_adapter_ahci(u32 board_id) {
  printk("%s: checking 0x%x [0x%x 0x%x 0x%x 0x%x]\n", __func__, board_id, hw::BOARD_ID_WEXIL_AHCI_8,
         hw::BOARD_ID_WEXIL_AHCI_4, 0u, 0u);
  return board_id == hw::BOARD_ID_WEXIL_AHCI_8 || board_id == hw::BOARD_ID_WEXIL_AHCI_4;
}

// Two ids match exactly. The last test looks at the subvendor part alone, so a board with that
// subvendor passes whatever its subdevice is.
bool is_sas_adapter(u32 board_id) {
  return board_id == hw::BOARD_ID_TOLVAN_LSI_EMBEDDED ||
         board_id == hw::BOARD_ID_TOLVAN_LSI_BLADE ||
         hw::board_id_subvendor(board_id) == hw::PCI_SUBVENDOR_SAS_CLASS;
}

bool is_cache_adapter(u32 board_id) { return board_id == hw::BOARD_ID_CACHE_ADAPTER; }

// The union of the virtual board, the SAS boards and the AHCI boards. A new id added to
// kAhciBoards is picked up here without another change.
bool is_disk_adapter(u32 board_id) {
  printk("%s: checking 0x%x against 0x%x\n", __func__, board_id, hw::BOARD_ID_WEXIL_VIRTUAL);
  return board_id == hw::BOARD_ID_WEXIL_VIRTUAL || is_sas_adapter(board_id) ||
         is_ahci_adapter(board_id);
}

// Built from the subsystem ids, not the device's main vendor and device ids, so boards sharing one
// chip can still be told apart.
u32 zorva_board_id(const pci_dev* pdev) {
  return hw::pci_board_id(pdev->subsystem_vendor, pdev->subsystem_device);
}

// ---- the controller record ---------------------------------------------------------------------

zorva_ctlr_info* alloc_hba_structure(pci_dev* pdev) {
  const u32 board_id = zorva_board_id(pdev);
  printk("%s: board_id = 0x%x\n", __func__, board_id);
  u32 number;
  if (board_id == hw::BOARD_ID_WEXIL_VIRTUAL) {
    number = CTLR_TARNC;
  } else if (is_ahci_4(board_id)) {
    number = CTLR_AHCI_4;
  } else if (is_ahci_6(board_id)) {
    number = CTLR_AHCI_6;
  } else if (is_ahci_adapter(board_id)) {
    number = CTLR_AHCI_8;
  } else if (board_id == hw::BOARD_ID_SAS_CONTROLLER) {
    number = CTLR_SAS;
  } else {
    printk("%s: Unidentified controller board_id.\n", __func__);
    return nullptr;
  }
  // The memory arrives zeroed, so fields not set below start as 0 or null, including isr and
  // isr_arg.
  auto* h = static_cast<zorva_ctlr_info*>(kzalloc(sizeof(zorva_ctlr_info), GFP_KERNEL));
  if (!h) {
    printk("%s: Could not get memory for controller.\n", __func__);
    return nullptr;
  }
  zorva_hba[number] = h;
  h->board_id = board_id;
  h->hba_index = static_cast<s32>(number);
  h->ctlr = number;
  h->pdev = h->pdev_dma = h->pdev_res = pdev;
  h->intr_index = 0;
  zorva_devtable_clear(number);
  std::snprintf(h->devname, sizeof h->devname, "zorva%u", number);
  // Each lock gets its rank before it is initialized, and all three are ready before the record is
  // returned.
  os_spinlock_set_rank(&h->lock, &ZORVA_LOCK_GLUE_CTLR);
  os_services.OS_InitializeSpinLock(&h->lock);
  os_spinlock_set_rank(&h->scan_lock, &ZORVA_LOCK_GLUE_SCAN);
  os_services.OS_InitializeSpinLock(&h->scan_lock);
  os_spinlock_set_rank(&h->passthru_lock, &ZORVA_LOCK_GLUE_PASSTHRU);
  os_services.OS_InitializeSpinLock(&h->passthru_lock);
  init_waitqueue_head(&h->internal_waitq);
  return h;
}

void free_hba_structure(zorva_ctlr_info* h) {
  if (!h) return;
  // The slot is cleared just when it still points to this record. If a later allocation of the
  // same class has taken the slot, that newer record stays registered.
  if (h->ctlr < ZORVA_MAX_CTLRS && zorva_hba[h->ctlr] == h) zorva_hba[h->ctlr] = nullptr;
  kfree(h);
}

// The two locks are taken one after the other, not nested, so this adds no ordering between them.
// scan_finished starts at 1, meaning no scan is in progress.
void zorva_init_ctlr_variables_and_waitqueue(zorva_ctlr_info* h) {
  os_services.OS_AcquireSpinLock(&h->lock);
  h->busy = 0;
  h->passthru_count = 0;
  init_waitqueue_head(&h->scan_waitq);
  os_services.OS_ReleaseSpinLock(&h->lock);
  os_services.OS_AcquireSpinLock(&h->scan_lock);
  h->scan_finished = 1;
  os_services.OS_ReleaseSpinLock(&h->scan_lock);
}

// ---- access operations -------------------------------------------------------------------------

void zorva_submit_command(zorva_ctlr_info* h, ciss_command_list* c) {
  // The peak is read before the command is handed over and serves as the expected value of the
  // exchange below.
  const int max_before = atomic_read(&h->max_outstanding);
  // Keeps the low 32 bits of the command's address, so on a 64-bit host this word alone cannot be
  // turned back into a pointer.
  c->host_addr_word = static_cast<u32>(reinterpret_cast<uintptr_t>(c));
  raidstack.new_command(c);
  // The completion may already have run and decremented: the count may dip below zero briefly.
  const int now = atomic_inc_return(&h->commands_outstanding);
  // Raises the peak from the value seen earlier: with a peak of 5 and a new count of 6, 5 is
  // swapped for 6. If another submitter changed the peak in between, the exchange leaves that
  // value alone.
  if (now > max_before) atomic_cmpxchg(&h->max_outstanding, max_before, now);
}

namespace {

// Records the state in the controller record without touching hardware. Any nonzero argument is
// stored as on.
u32 zorva_intr_mask(zorva_ctlr_info* h, u32 on) {
  h->interrupts_on = on != 0;
  return h->interrupts_on;
}
u32 zorva_fifo_full(zorva_ctlr_info* h) {
  return atomic_read(&h->commands_outstanding) >= h->nr_cmds;
}
// This and zorva_completed report nothing through the access table, whatever the controller's
// state.
u32 zorva_intr_pending(zorva_ctlr_info*) { return 0; }
u32 zorva_completed(zorva_ctlr_info*) { return 0; }
// Must be paired with zorva_unlock, as it turns interrupts off globally rather than taking a lock
// of one controller.
void zorva_lock() { os_services.OS_int_global_disable(); }
void zorva_unlock() { os_services.OS_int_global_enable(); }

}  // namespace

// The initializers are positional, so their order must match the members of zorva_access_ops.
const zorva_access_ops zorva_access = {zorva_submit_command, zorva_intr_mask, zorva_fifo_full,
                                       zorva_intr_pending,   zorva_completed, zorva_lock,
                                       zorva_unlock};

// ---- registry queries
// ----------------------------------------------------------------------------

zorva_ctlr_info* get_disk_h_ptr() { return disk_h_ptr; }
u64 get_disk_paddr() { return disk_h_ptr ? disk_h_ptr->paddr : 0; }
void* get_disk_vaddr() { return disk_h_ptr ? disk_h_ptr->vaddr : nullptr; }
u32 get_disk_board_id() { return disk_h_ptr ? disk_h_ptr->board_id : 0; }
u32 get_disk_num_msix_vectors() { return disk_h_ptr ? disk_h_ptr->msix_vector_count : 0; }
u32 is_tarnc() { return disk_h_ptr ? disk_h_ptr->is_tarnc : 0; }
pci_dev* get_controller_pcidev(zorva_ctlr_info* h) { return h ? h->pdev : nullptr; }
// Works the id out from the PCI device instead of using the stored board_id, and gives 0 when the
// record or its device is missing.
u32 get_controller_board_id(zorva_ctlr_info* h) {
  return h && h->pdev ? zorva_board_id(h->pdev) : 0;
}
void* get_virtual_address(zorva_ctlr_info* h) { return h ? h->vaddr : nullptr; }
// The root is stored in isr_arg, so the object the firmware creates for an adapter is also what
// zorva_isr_arg returns. The release store pairs with the acquire load there.
void set_virtual_pal_root(zorva_ctlr_info* h, void* root) {
  if (h) __atomic_store_n(&h->isr_arg, root, __ATOMIC_RELEASE);
}

// The firmware registers its routine while its tasks already run and interrupts are delivered
// on the interrupt thread: both fields are published and read atomically.
zorva_isr_t zorva_registered_isr(zorva_ctlr_info* h) {
  return __atomic_load_n(&h->isr, __ATOMIC_ACQUIRE);
}
void* zorva_isr_arg(zorva_ctlr_info* h) { return __atomic_load_n(&h->isr_arg, __ATOMIC_ACQUIRE); }

// Returns 1 when stored and 0 for a null record. A null isr is accepted and replaces the earlier
// routine.
u32 zorva_save_isr(zorva_ctlr_info* h, zorva_isr_t isr) {
  if (!h) {
    printk("zorva: could not set isr.\n");
    return 0;
  }
  __atomic_store_n(&h->isr, isr, __ATOMIC_RELEASE);
  return 1;
}

// With a null record, device or buffer, the buffer is left as it was, so the caller should clear
// it beforehand. Otherwise it must hold PCI_CONFIG_SIZE bytes.
void zorva_fill_out_pci_config_space(zorva_ctlr_info* h, u8* buffer) {
  if (!h || !h->pdev || !buffer) return;
  for (unsigned i = 0; i < PCI_CONFIG_SIZE; ++i)
    pci_read_config_byte(h->pdev, static_cast<int>(i), &buffer[i]);
}

// Appends the records that exist in the order 8-port, 6-port, 4-port, SAS. Missing ones leave no
// gap, so an index here does not identify a class.
void initialize_storage_adapters() {
  for (zorva_ctlr_info* h : {ahci_8_ctlr_info, ahci_6_ctlr_info, ahci_4_ctlr_info, sas_ctlr_info})
    if (h && adapters.count < ZORVA_MAX_CTLRS) adapters.adapter[adapters.count++] = h;
}

u8 get_num_secondary_adapters() { return static_cast<u8>(adapters.count); }

u32 get_secondary_adapter_ssid(u32 i) {
  if (i >= ZORVA_MAX_CTLRS) return 0x1234;
  return adapters.adapter[i] ? adapters.adapter[i]->board_id : 0;
}

zorva_ctlr_info* get_ahci6_h_ptr() { return ahci_6_ctlr_info; }
zorva_ctlr_info* get_ahci4_h_ptr() { return ahci_4_ctlr_info; }

// Positions are fixed here: 0 is the 6-port record and 1 the 4-port one, and either may be null.
zorva_ctlr_info* get_storage_adapter(u32 i) {
  if (i == 0) return ahci_6_ctlr_info;
  if (i == 1) return ahci_4_ctlr_info;
  return nullptr;
}

// Packs the records, unlike get_storage_adapter: with just a 4-port adapter present it sits at
// index 0 here but at index 1 there. The next call overwrites the list behind the returned
// pointer.
zorva_adapter_list* get_storage_adapters() {
  storage_adapters = {};
  for (zorva_ctlr_info* h : {ahci_6_ctlr_info, ahci_4_ctlr_info})
    if (h) storage_adapters.adapter[storage_adapters.count++] = h;
  return &storage_adapters;
}

zorva_ctlr_info* get_cache_h_ptr() { return cache_ctlr_info; }
void* get_cache_vaddr() { return cache_ctlr_info ? cache_ctlr_info->cache_regs : nullptr; }
s32 get_cache_hba_number() { return cache_hba_number; }
u32 zorva_get_iommu_enabled() { return iommu_is_enabled; }
// Accepts any address. Callers that need a real check use the reserved-region test in the resource
// code.
bool phys_addr_valid(u64) { return true; }
const char* get_zorva_driver_version() { return ZORVA_DRIVER_VERSION; }

pci_dev* pci_discovery_storage_adapter(u16 vendor, u16 device, u16 subvendor, u16 subdevice) {
  printk("%s: Looking for 0x%x 0x%x 0x%x 0x%x\n", __func__, vendor, device, subvendor, subdevice);
  // The null start makes the search begin at the head of the device list, so the first match is
  // returned.
  pci_dev* d = pci_get_subsys(vendor, device, subvendor, subdevice, nullptr);
  if (!d) {
    printk("%s: Returning NULL\n", __func__);
    return nullptr;
  }
  // Only presence is asked; the bus keeps the device alive while it is bound or listed.
  pci_dev_put(d);
  return d;
}

pci_dev* pci_discovery_found_cache_adapter() {
  pci_dev* d = pci_get_subsys(hw::PCI_ROW_CACHE_ADAPTER.vendor, hw::PCI_ROW_CACHE_ADAPTER.device,
                              hw::PCI_ROW_CACHE_ADAPTER.subvendor,
                              hw::PCI_ROW_CACHE_ADAPTER.subdevice, nullptr);
  if (d) pci_dev_put(d);
  return d;
}

void zorva_pci_set_master(pci_dev* pdev, bool on) {
  u16 cmd = 0;
  pci_read_config_word(pdev, PCI_COMMAND, &cmd);
  const u16 want =
      on ? static_cast<u16>(cmd | PCI_COMMAND_MASTER) : static_cast<u16>(cmd & ~PCI_COMMAND_MASTER);
  // Writes back just when the bit changes, keeping the other command bits. Turning mastering on
  // with 0x0003 writes 0x0007; with 0x0007 already there, nothing is written.
  if (want != cmd) pci_write_config_word(pdev, PCI_COMMAND, want);
  pdev->is_busmaster = on;
}

// Forgets the records without freeing them, so they have to be released first. storage_adapters
// needs no reset because it is rebuilt on each query.
void zorva_reset_module_state() {
  for (zorva_ctlr_info*& h : zorva_hba) h = nullptr;
  disk_h_ptr = tarnc_ctlr_info = ahci_8_ctlr_info = ahci_6_ctlr_info = ahci_4_ctlr_info = nullptr;
  sas_ctlr_info = nullptr;
  ahci_8_pdev = ahci_6_pdev = ahci_4_pdev = nullptr;
  cache_ctlr_info = nullptr;
  cache_pdev = nullptr;
  cache_hba_number = -1;
  found_tarnc = found_ahci_adapter = found_ahci_4 = found_ahci_6 = found_ahci_8 = 0;
  found_disk_adapter = found_cache_adapter = found_sas_adapter = initialized_cache_adapter = 0;
  raid_application_loaded.store(0);
  raid_shutting_down.store(0);
  flag_zorva_shutdown_started = zorva_driver_loaded = cache_flushed = 0;
  zorva_remove_one_calls_cache_shutdown = iommu_is_enabled = 0;
  adapters = {};
  zorva_probe_reset();
}
