// The SCSI host driver: the per-adapter controller record, the module's adapter state and the
// entry points the pieces of the driver share. Tests include it to drive the pieces directly.
//
// Locking:
// - ctlr lock (`lock`): slot bitmap search, completions' result mapping and done call, device
//   table changes, the busy and configuring flags, internal-block allocation. Never held across a
//   wait or a mid-layer add/remove.
// - scan_lock guards scan_finished; passthru_lock guards passthru_count.
// - Order (ranks in interface/lock_ranks.h, checked in debug builds): the firmware's mrv_lock
//   comes first. The firmware calls the completion path (ciss_cmd_completion) with it held, so
//   the ctlr lock is taken inside mrv_lock; the glue itself takes mrv_lock only in the access
//   operations and interrupt_control, never while it holds one of its own locks. Inside the ctlr
//   lock nothing else of the driver is taken; the cache-flush, pass-through and scan locks come
//   before it.
#pragma once

#include <atomic>

#include "hw/scsi.h"
#include "interface/ciss.h"
#include "interface/firmware_entry.h"
#include "interface/glue_entry.h"
#include "interface/os_services.h"
#include "kernel/dma.h"
#include "kernel/irq.h"
#include "kernel/pci.h"
#include "kernel/scsi.h"
#include "kernel/sync.h"
#include "kernel/types.h"

inline constexpr const char* ZORVA_DRIVER_VERSION = "5.1.0.46-1OEM";
inline constexpr const char* ZORVA_VERSION = "5.1.0.46";
inline constexpr const char* ZORVA_BANNER = "QX ZORVA Driver (v5.1.0.46-1OEM)";
inline constexpr u32 ZORVA_MAX_CTLRS = 6;
inline constexpr u32 ZORVA_MSIX_MAX = 24;
inline constexpr u32 ZORVA_CFGTABLE_SIZE = 196;
inline constexpr u32 ZORVA_INQUIRY_SIZE = 64;
inline constexpr u32 ZORVA_MAX_PASSTHRU = 6;

// Controller numbers.
inline constexpr u32 CTLR_TARNC = 0;
inline constexpr u32 CTLR_AHCI_4 = 1;
inline constexpr u32 CTLR_AHCI_6 = 2;
inline constexpr u32 CTLR_AHCI_8 = 3;
inline constexpr u32 CTLR_SAS = 4;

inline constexpr u32 ADAPTER_TYPE_SATA = 1;
inline constexpr u32 ADAPTER_TYPE_SAS = 3;

inline constexpr int host_result(int did) { return did << 16; }

// Answers of queuecommand and the error handlers.
inline constexpr int ZORVA_HOST_BUSY = SCSI_MLQUEUE_HOST_BUSY;
inline constexpr int ZORVA_EH_SUCCESS = SUCCESS;
inline constexpr int ZORVA_EH_FAILED = FAILED;

struct zorva_ctlr_info;

struct zorva_access_ops {
  void (*submit_command)(zorva_ctlr_info* h, ciss_command_list* c);
  u32 (*intr_mask)(zorva_ctlr_info* h, u32 on);
  u32 (*fifo_full)(zorva_ctlr_info* h);
  u32 (*intr_pending)(zorva_ctlr_info* h);
  u32 (*completed)(zorva_ctlr_info* h);
  void (*lock)();
  void (*unlock)();
};
extern const zorva_access_ops zorva_access;

struct zorva_ctlr_info {
  u32 ctlr;
  char devname[20];
  u8* inquiry_data;
  const char* board_name;
  pci_dev* pdev;
  s32 hba_index;
  u32 adapter_type;
  s32 nr_cmds;
  s32 maxsgentries;
  s32 max_sg_used;
  u8 chain_index;
  s32 max_chain_entries;
  u32 board_id;
  char firmware_version[4];
  os_spinlock lock;
  msix_entry msix_entries[ZORVA_MSIX_MAX];
  u32 intr[ZORVA_MSIX_MAX];
  u32 msix_vector_count;
  u32 msix_enabled;
  u32 msi_enabled;
  u32 intr_index;
  u8 vector_cookie[ZORVA_MSIX_MAX];
  zorva_access_ops access;
  void* vaddr;
  void* cache_regs;
  u64 paddr;
  Scsi_Host* scsi_host;
  u8* cfgtable;
  u32 busy;
  u32 configuring;
  atomic_t commands_outstanding;
  atomic_t max_outstanding;
  s32 max_commands;
  u32 interrupts_on;
  u32 scan_finished;
  u32 is_tarnc;
  os_spinlock scan_lock;
  wait_queue_head scan_waitq;
  // Slot pools (disk controller only).
  ciss_command_list* cmd_pool;
  dma_addr_t cmd_pool_dhandle;
  ciss_error_info* errinfo_pool;
  dma_addr_t errinfo_pool_dhandle;
  unsigned long* cmd_pool_bits;
  sg_descriptor** cmd_sg_list;  // per-slot chain buffers
  u64** sg_virt;                // per-slot virtual addresses behind descriptors
  pci_dev* pdev_dma;
  pci_dev* pdev_res;
  pci_dev* cache_pdev;
  os_spinlock passthru_lock;
  s32 passthru_count;
  void* isr_arg;
  zorva_isr_t isr;
  // Internal commands: their waiters sleep here; removing ends the unbounded waits; blocks
  // whose issuer gave up wait here for the firmware's completion (internal.h).
  wait_queue_head internal_waitq;
  std::atomic<u32> removing;
  struct zorva_internal_wait* abandoned;
  void* mapping_base;     // the ioremap cookie behind vaddr
  u32 intr_requested;     // the MSI or legacy interrupt is held
  u32 regions_requested;  // the PCI regions are held
  u32 chardev_major;      // 0: no character device
};

// ---- module state --------------------------------------------------------------------------
extern zorva_ctlr_info* zorva_hba[ZORVA_MAX_CTLRS];
extern zorva_ctlr_info* disk_h_ptr;
extern zorva_ctlr_info* tarnc_ctlr_info;
extern zorva_ctlr_info* ahci_8_ctlr_info;
extern zorva_ctlr_info* ahci_6_ctlr_info;
extern zorva_ctlr_info* ahci_4_ctlr_info;
extern zorva_ctlr_info* sas_ctlr_info;  // the SAS controller (sas_probe.cpp)
extern pci_dev* ahci_8_pdev;
extern pci_dev* ahci_6_pdev;
extern pci_dev* ahci_4_pdev;
extern zorva_ctlr_info* cache_ctlr_info;
extern pci_dev* cache_pdev;
extern s32 cache_hba_number;
extern u32 found_tarnc, found_ahci_adapter, found_ahci_4, found_ahci_6, found_ahci_8;
extern u32 found_disk_adapter, found_cache_adapter, found_sas_adapter, initialized_cache_adapter;
extern std::atomic<u32> raid_application_loaded;
extern std::atomic<u32> raid_shutting_down;
extern u32 flag_zorva_shutdown_started, zorva_driver_loaded, cache_flushed;
extern u32 zorva_remove_one_calls_cache_shutdown, iommu_is_enabled;
extern os_spinlock cache_flush_lock;

struct zorva_adapter_list {
  zorva_ctlr_info* adapter[ZORVA_MAX_CTLRS];
  u32 count;
};
extern zorva_adapter_list adapters;

// ---- module entry (module.cpp) ---------------------------------------------------------------
int init_module();
void cleanup_module();
int raidstack_init();
void raidstack_cleanup();
extern pci_driver zorva_cache_pci_driver, zorva_ahci_pci_driver, zorva_ctlr_pci_driver;
void interrupt_control(u32 type, u32 vector);

// ---- board ids and the registry (registry.cpp) ------------------------------------------------
bool is_tarnc_adapter(u32 board_id);
bool is_ahci_adapter(u32 board_id);
bool is_ahci_4(u32 board_id);
bool is_ahci_6(u32 board_id);
bool is_ahci_8(u32 board_id);
bool is_ahci_adapter_ahci(u32 board_id);
bool is_sas_adapter(u32 board_id);
bool is_cache_adapter(u32 board_id);
bool is_disk_adapter(u32 board_id);
u32 zorva_board_id(const pci_dev* pdev);
zorva_ctlr_info* alloc_hba_structure(pci_dev* pdev);
void free_hba_structure(zorva_ctlr_info* h);
void zorva_init_ctlr_variables_and_waitqueue(zorva_ctlr_info* h);
void zorva_submit_command(zorva_ctlr_info* h, ciss_command_list* c);

u64 get_disk_paddr();
void* get_disk_vaddr();
u32 get_disk_board_id();
u32 get_disk_num_msix_vectors();
u32 is_tarnc();
pci_dev* get_controller_pcidev(zorva_ctlr_info* h);
u32 get_controller_board_id(zorva_ctlr_info* h);
void* get_virtual_address(zorva_ctlr_info* h);
u32 zorva_save_isr(zorva_ctlr_info* h, zorva_isr_t isr);
zorva_isr_t zorva_registered_isr(zorva_ctlr_info* h);  // null until the firmware registered one
void* zorva_isr_arg(zorva_ctlr_info* h);
void zorva_fill_out_pci_config_space(zorva_ctlr_info* h, u8* buffer);
void initialize_storage_adapters();
u8 get_num_secondary_adapters();
u32 get_secondary_adapter_ssid(u32 i);
zorva_ctlr_info* get_ahci6_h_ptr();
zorva_ctlr_info* get_ahci4_h_ptr();
zorva_ctlr_info* get_storage_adapter(u32 i);
zorva_adapter_list* get_storage_adapters();
zorva_ctlr_info* get_cache_h_ptr();
void* get_cache_vaddr();
s32 get_cache_hba_number();
u32 zorva_get_iommu_enabled();
bool phys_addr_valid(u64 addr);
const char* get_zorva_driver_version();
pci_dev* pci_discovery_storage_adapter(u16 vendor, u16 device, u16 subvendor, u16 subdevice);
pci_dev* pci_discovery_found_cache_adapter();
void zorva_pci_set_master(pci_dev* pdev, bool on);

// ---- command path (cmd_path.cpp) ---------------------------------------------------------------
int zorva_scsi_queue_command(scsi_cmnd* cmd, void (*done)(scsi_cmnd*));
void linux_LmCompleteSrb(zorva_ctlr_info* h, ciss_command_list* c);
// The block behind a tag (a slot's, or a block's own address), and the slot number of a slot.
ciss_command_list* zorva_get_command_from_tag(u64 tag, u32* slot);
// Maps a CISS completion to a SCSI result (the status table). Prints the table's messages.
int zorva_ciss_result(const ciss_error_info* ei, const u8* cdb, const void* cmd_id);

// ---- internal commands and error handlers (internal_cmd.cpp) -----------------------------------
inline constexpr u32 TYPE_CMD = 0;
inline constexpr u32 TYPE_MSG = 1;
// Internal commands are named by their CDB opcode (hw/scsi.h, interface/ciss_codes.h), except the
// cache flush, a BMIC write the driver names by this code of its own.
inline constexpr u8 ZORVA_OP_CACHE_FLUSH = 1;
inline constexpr u8 ZORVA_MSG_RESET = 1;
inline constexpr u32 ZORVA_INTERNAL_TIMEOUT_TICKS = 3000;

void populate_cmd(ciss_command_list* c, u8 opcode, zorva_ctlr_info* h, void* buffer, u32 length,
                  u32 page, const u8* scsi3addr, u32 kind);
// Hands a prepared block to the firmware with the outstanding-count update.
void zorva_hand_to_firmware(zorva_ctlr_info* h, ciss_command_list* c);
int linux_zorva_scsi_do_inquiry_one(zorva_ctlr_info* h, u8 opcode, const u8* scsi3addr,
                                    void* buffer, u32 length, u32 page, u32 kind, bool locked);
int zorva_cmd_waiting(zorva_ctlr_info* h, scsi_cmnd* cmd);
int zorva_eh_abort_handler(scsi_cmnd* cmd);
int zorva_eh_device_reset_handler(scsi_cmnd* cmd);
int zorva_eh_bus_reset_handler(scsi_cmnd* cmd);

// ---- bring-up and teardown (bringup.cpp) ------------------------------------------------------
int zorva_init_raidstack(zorva_ctlr_info* h);
int zorva_init_scsi_driver(pci_dev* pdev, zorva_ctlr_info* h);
void zorva_shutdown_raidstack_and_cleanup(zorva_ctlr_info* h);
void zorva_flush_cache(zorva_ctlr_info* h);
void zorva_cleanup_memory(zorva_ctlr_info* h);

// ---- probes, interrupts, removal (probe.cpp) ----------------------------------------------------
// The interrupt handler that serves the record's interrupt mode (also its poll handler).
irq_handler_t zorva_interrupt_handler_for(zorva_ctlr_info* h);
irqreturn_t do_zorva_hw_intr(int irq, void* cookie);
irqreturn_t do_zorva_ioapic_hw_intr(int irq, void* cookie);
irqreturn_t do_zorva_tarnc_hw_intr(int irq, void* cookie);
int zorva_ctlr_init_one(pci_dev* pdev, const pci_device_id* id);
int zorva_ahci_init_one(pci_dev* pdev, const pci_device_id* id);
int zorva_cache_init_one(pci_dev* pdev, const pci_device_id* id);
void zorva_ctlr_remove_one(pci_dev* pdev);
void zorva_ahci_remove_one(pci_dev* pdev);
void zorva_cache_remove_one(pci_dev* pdev);
void zorva_ctlr_shutdown(pci_dev* pdev);
void zorva_ahci_shutdown(pci_dev* pdev);
void zorva_cache_shutdown(pci_dev* pdev);
int zorva_sas_init_one(pci_dev* pdev, const pci_device_id* id);
void zorva_sas_remove_one(pci_dev* pdev);
void zorva_sas_shutdown(pci_dev* pdev);
int zorva_suspend(pci_dev* pdev, pm_message_t state);
int zorva_resume(pci_dev* pdev);
// Forgets the module-lifetime state (the removal-once flag, the registry) at module exit.
void zorva_probe_reset();
// Returns every module-lifetime flag and registry entry to its state at load.
void zorva_reset_module_state();

// ---- SCSI host template and attributes (attrs.cpp)
// ------------------------------------------------
extern const scsi_host_template zorva_driver_template;
