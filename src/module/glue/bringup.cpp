// Firmware bring-up on the disk controller, the SCSI host registration and the teardown.
#include <cstring>

#include "glue/devtable.h"
#include "interface/byteorder.h"
#include "interface/ciss_codes.h"
#include "interface/firmware_entry.h"
#include "glue/internal.h"
#include "glue/midlayer.h"
#include "glue/ioctl.h"
#include "glue/proc.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/time.h"

namespace {

using zbytes::le32;

constexpr s32 MAX_COMMANDS_FIRMWARE = 1024;
constexpr s32 MAX_COMMANDS_USED = 256;
constexpr s32 RESERVED_COMMANDS = 4;
constexpr s32 SG_ENTRIES = 32;
constexpr s32 SG_ENTRIES_MAX = 128;
constexpr u32 CFGTABLE_MAX_SG_OFFSET = 68;
constexpr u32 FLUSH_BUFFER_SIZE = 4;
constexpr unsigned long FLUSH_POLL_TICKS = 100;
constexpr unsigned THREAD_POLL_MS = 1000;
constexpr unsigned THREAD_LOOK_MS = 10;
constexpr unsigned THREAD_REPORT_SECONDS = 30;
// Firmware threads end within a few polls of their stop; past this they are taken as stuck.
constexpr unsigned THREAD_WAIT_SECONDS_MAX = 120;
constexpr u8 kControllerLun[8] = {};

void set_config_data(zorva_ctlr_info* h) {
  h->max_commands = std::min(MAX_COMMANDS_FIRMWARE, MAX_COMMANDS_USED);
  h->nr_cmds = h->max_commands - RESERVED_COMMANDS;
  h->maxsgentries = std::min(SG_ENTRIES, SG_ENTRIES_MAX);
  if (is_ahci_adapter(h->board_id)) h->maxsgentries = SG_ENTRIES;
  h->chain_index = CISS_SG_IN_BLOCK;
  h->max_chain_entries = h->maxsgentries - h->chain_index + 1;
}

bool alloc_slot_arrays(zorva_ctlr_info* h) {
  const auto n = static_cast<size_t>(h->nr_cmds);
  if (h->max_chain_entries > 0) {
    h->cmd_sg_list = static_cast<sg_descriptor**>(kcalloc(n, sizeof(sg_descriptor*), GFP_KERNEL));
    if (!h->cmd_sg_list) return false;
    for (size_t i = 0; i < n; ++i) {
      h->cmd_sg_list[i] = static_cast<sg_descriptor*>(
          kcalloc(static_cast<size_t>(h->max_chain_entries), sizeof(sg_descriptor), GFP_KERNEL));
      if (!h->cmd_sg_list[i]) return false;
    }
  }
  h->sg_virt = static_cast<u64**>(kcalloc(n, sizeof(u64*), GFP_KERNEL));
  if (!h->sg_virt) {
    printk("%s: Cannot get sg virt. addresses\n", __func__);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    h->sg_virt[i] =
        static_cast<u64*>(kcalloc(static_cast<size_t>(h->maxsgentries), sizeof(u64), GFP_KERNEL));
    if (!h->sg_virt[i]) return false;
  }
  h->inquiry_data = static_cast<u8*>(kzalloc(ZORVA_INQUIRY_SIZE, GFP_KERNEL));
  return h->inquiry_data != nullptr;
}

irq_handler_t poll_target = nullptr;

int poll_handler(int irq, void* cookie) {
  return poll_target && poll_target(irq, cookie) == IRQ_HANDLED ? 1 : 0;
}

// Waits for the flush for as long as it takes: the firmware may be writing back a large cache.
// A firmware that stopped (lockup) or whose threads have all ended will never answer; then the
// block is left to teardown.
bool wait_flush(zorva_ctlr_info* h, ciss_command_list* c) {
  while (!zorva_internal_done(c) && !firmware_entry.firmware_locked_up() &&
         firmware_entry.firmware_threads_running() > 0)
    wait_event_timeout(
        h->internal_waitq, [c] { return zorva_internal_done(c); }, FLUSH_POLL_TICKS);
  return zorva_internal_wait_for(h, c, 1, false);
}

// Answers false when firmware threads are still running after THREAD_WAIT_SECONDS_MAX. Looks
// every THREAD_LOOK_MS, so the wait ends soon after the last thread left; the reports and the
// bound count whole seconds (THREAD_POLL_MS) of the clock.
[[nodiscard]] bool wait_threads_gone() {
  const u64 start = jiffies_get();
  const u64 poll_ticks = msecs_to_jiffies(THREAD_POLL_MS);
  unsigned waited = 0;
  while (firmware_entry.firmware_threads_running() > 0) {
    if (waited == THREAD_WAIT_SECONDS_MAX) {
      printk("zorva: %u firmware threads did not exit in %u seconds\n",
             firmware_entry.firmware_threads_running(), THREAD_WAIT_SECONDS_MAX);
      return false;
    }
    msleep(THREAD_LOOK_MS);
    if ((jiffies_get() - start) / poll_ticks <= waited) continue;
    if (++waited % THREAD_REPORT_SECONDS == 0)
      printk("zorva: waiting for %u firmware threads to exit\n",
             firmware_entry.firmware_threads_running());
  }
  return true;
}

// Set when PARSE accepted host commands within the probe's wait: a firmware that never did has no
// cache to write back, and a flush sent to it would wait for an answer that never comes.
bool firmware_ready = false;

}  // namespace

int zorva_init_raidstack(zorva_ctlr_info* h) {
  h->adapter_type = ADAPTER_TYPE_SATA;
  if (is_sas_adapter(h->board_id)) {
    h->adapter_type = ADAPTER_TYPE_SAS;
    found_sas_adapter = 1;
  }
  if (!is_disk_adapter(h->board_id)) return 0;
  if (!h->cfgtable) {
    h->cfgtable = static_cast<u8*>(kzalloc(ZORVA_CFGTABLE_SIZE, GFP_KERNEL));
    if (!h->cfgtable) {
      printk("%s: Couldn't get memory for cfgtable\n", __func__);
      return -1;
    }
  }
  if (raid_application_loaded.load() || (found_cache_adapter && !initialized_cache_adapter))
    return 0;
  // Set before the firmware starts: its tasks begin scanning the drives during the define, and
  // the interrupt handler drops every interrupt while this is clear, so a drive's first answer
  // that came in before it would be lost and the command would end on its time-out.
  raid_application_loaded.store(1);
  raidstack.application_define();
  firmware_entry.get_ciss_config_table(h->cfgtable, ZORVA_CFGTABLE_SIZE);
  printk("%s: h->cfgtable->Max_SG_Elements = %d\n", __func__,
         static_cast<int>(le32(h->cfgtable + CFGTABLE_MAX_SG_OFFSET)));
  firmware_ready = firmware_entry.wait_for_lm_start();
  if (!firmware_ready) {
    printk("zorva: the firmware does not accept host commands, the probe fails\n");
    return -1;
  }
  return 1;
}

int zorva_init_scsi_driver(pci_dev* pdev, zorva_ctlr_info* h) {
  if (!raid_application_loaded.load()) {
    printk("zorva: raidstack did not load\n");
    return -1;
  }
  set_config_data(h);
  printk("%s: max_commands: %d \n maxsgentries %d \n", __func__, h->max_commands, h->maxsgentries);
  const auto n = static_cast<size_t>(h->nr_cmds);
  h->cmd_pool = static_cast<ciss_command_list*>(dma_alloc_coherent(
      h->pdev_dma, n * sizeof(ciss_command_list), &h->cmd_pool_dhandle, GFP_KERNEL));
  h->cmd_pool_bits = static_cast<unsigned long*>(
      kcalloc((n + BITS_PER_LONG - 1) / BITS_PER_LONG, sizeof(unsigned long), GFP_KERNEL));
  h->errinfo_pool = static_cast<ciss_error_info*>(dma_alloc_coherent(
      h->pdev_dma, n * sizeof(ciss_error_info), &h->errinfo_pool_dhandle, GFP_KERNEL));
  if (!h->cmd_pool || !h->cmd_pool_bits || !h->errinfo_pool) {
    printk("Unable to get memory for command lists.\n");
    printk("zorva: Unable to get memory, exiting\n");
    return -12;
  }
  if (!alloc_slot_arrays(h)) return -12;
  Scsi_Host* sh = scsi_host_alloc(&zorva_driver_template, sizeof(zorva_ctlr_info*));
  if (!sh) {
    printk("qxahcisr: Unable to register scsi host\n");
    return -1;
  }
  const int major = zorva_register_chardev(h);
  if (major < 0) {
    printk("<4>zorva%d: failed to register char device %s\n", h->ctlr, h->devname);
    printk("qxahcisr: Unable to register scsi host\n");
    scsi_host_put(sh);
    return -1;
  }
  printk("Created character device %s, major %d\n", h->devname, major);
  const bool ahci = is_ahci_adapter(h->board_id);
  sh->io_port = 0;
  sh->n_io_port = 0;
  sh->this_id = -1;
  sh->max_channel = 3;
  sh->max_cmd_len = 16;
  sh->max_lun = ZORVA_MAX_LUN;
  sh->max_id = ZORVA_MAX_LUN;
  sh->sg_tablesize = static_cast<unsigned short>(ahci ? SG_ENTRIES : h->maxsgentries);
  sh->max_sectors = ahci ? 256 : 2016;
  sh->can_queue = h->nr_cmds;
  sh->cmd_per_lun = static_cast<short>(h->nr_cmds);
  sh->irq = h->intr[h->intr_index];
  sh->unique_id = h->intr[h->intr_index];
  h->scsi_host = sh;
  ml_set_host_ctlr(sh, h);
  if (scsi_add_host(sh, pdev) != 0) {
    h->scsi_host = nullptr;
    scsi_host_put(sh);
    zorva_unregister_chardev(h);
    printk("qxahcisr: Unable to register scsi host\n");
    return -1;
  }
  printk("registering poll handler\n");
  poll_target = zorva_interrupt_handler_for(h);
  scsi_register_poll_handler(sh, h->intr[h->intr_index], poll_handler,
                             &h->vector_cookie[h->intr_index]);
  scsi_scan_host(sh);
  if (is_disk_adapter(h->board_id)) zorva_proc_init(h);
  zorva_driver_loaded = 1;
  const bool inquiry_ok =
      h->inquiry_data &&
      linux_zorva_scsi_do_inquiry_one(h, hw::SCSI_INQUIRY, kControllerLun, h->inquiry_data,
                                      ZORVA_INQUIRY_SIZE, 0, TYPE_CMD, true) == 0;
  printk("zorva - driver version:%s\n", ZORVA_DRIVER_VERSION);
  if (h->inquiry_data) {
    const u8* v = h->inquiry_data + 32;
    printk("zorva - raidstack version:%c%c%c%c%c\n", v[0], v[1], v[2], v[3], v[4]);
    // The /proc page shows the firmware revision: the four characters of the INQUIRY data.
    if (inquiry_ok) std::memcpy(h->firmware_version, v, sizeof h->firmware_version);
  }
  return 1;
}

void zorva_flush_cache(zorva_ctlr_info* h) {
  if (!h) {
    printk("%s: Could not flush cache, no controller\n", __func__);
    return;
  }
  if (!raid_application_loaded.load()) {
    printk("%s: Could not flush cache, raidstack is down.\n", __func__);
    return;
  }
  u8 buffer[FLUSH_BUFFER_SIZE] = {1, BMIC_FLUSH_POWER_ACTION_SHUTDOWN, 0, 0};
  printk("zorva: flushing cache...\n");
  bool ok = false;
  ciss_command_list* c = firmware_ready ? zorva_internal_alloc(h, true) : nullptr;
  if (!firmware_ready) {
    printk("%s: Could not flush cache, the firmware never became ready\n", __func__);
  } else if (!c) {
    printk("%s: Could not flush cache (oom)\n", __func__);
  } else {
    populate_cmd(c, ZORVA_OP_CACHE_FLUSH, h, buffer, FLUSH_BUFFER_SIZE, 0, kControllerLun,
                 TYPE_CMD);
    zorva_hand_to_firmware(h, c);
    if (wait_flush(h, c)) {
      const auto* ei = static_cast<const ciss_error_info*>(c->err_info);
      ok = ei->command_status == CISS_CMD_SUCCESS || ei->command_status == CISS_CMD_DATA_UNDERRUN;
      zorva_internal_release(h, c);
    }
  }
  if (ok)
    printk("zorva: Controller cache flushed\n");
  else
    printk("%s: Controller flush failed\n", __func__);
  raid_application_loaded.store(0);
  // The firmware's threads end on the flush's power action; a stopped firmware is told here.
  if ((firmware_entry.firmware_locked_up() || !ok) && firmware_entry.firmware_threads_running() > 0)
    firmware_entry.stop_all_threads();
  firmware_ready = false;
  if (!wait_threads_gone()) {
    // Running threads still use the adapters and the runtime's resources: both stay, and the
    // module's unload reports the threads.
    printk("%s: firmware resources kept, threads still running\n", __func__);
    return;
  }
  firmware_entry.zorva_shutdown_adapter();
  firmware_entry.free_os_resources();
  zorva_internal_release_abandoned(h);
}

void zorva_shutdown_raidstack_and_cleanup(zorva_ctlr_info* h) {
  raid_shutting_down.store(1);
  if (!raid_application_loaded.load()) return;
  // Unbounded waits (pass-through) give up their blocks; the completion releases them.
  zorva_internal_wake_all(h);
  zorva_flush_cache(h);
  if (h->scsi_host && !flag_zorva_shutdown_started) {
    scsi_remove_host(h->scsi_host);
    scsi_host_put(h->scsi_host);
    h->scsi_host = nullptr;
  }
  zorva_unregister_chardev(h);
  // Host removal and the device's unregistration waited for every caller: what they gave up
  // is released now, with the firmware stopped.
  zorva_internal_release_abandoned(h);
  zorva_driver_loaded = 0;
  zorva_remove_one_calls_cache_shutdown = 0;
  printk("%s: Shutting down 0x%x\n", __func__, h->board_id);
}

void zorva_cleanup_memory(zorva_ctlr_info* h) {
  const auto n = static_cast<size_t>(h->nr_cmds);
  if (h->cmd_sg_list) {
    for (size_t i = 0; i < n; ++i) kfree(h->cmd_sg_list[i]);
    kfree(h->cmd_sg_list);
    h->cmd_sg_list = nullptr;
  }
  if (h->sg_virt) {
    for (size_t i = 0; i < n; ++i) kfree(h->sg_virt[i]);
    kfree(h->sg_virt);
    h->sg_virt = nullptr;
  }
  if (h->cmd_pool)
    dma_free_coherent(h->pdev_dma, n * sizeof(ciss_command_list), h->cmd_pool, h->cmd_pool_dhandle);
  if (h->errinfo_pool)
    dma_free_coherent(h->pdev_dma, n * sizeof(ciss_error_info), h->errinfo_pool,
                      h->errinfo_pool_dhandle);
  h->cmd_pool = nullptr;
  h->errinfo_pool = nullptr;
  kfree(h->cmd_pool_bits);
  h->cmd_pool_bits = nullptr;
  kfree(h->inquiry_data);
  h->inquiry_data = nullptr;
  kfree(h->cfgtable);
  h->cfgtable = nullptr;
}
