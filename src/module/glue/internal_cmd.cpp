// Driver-internal commands and the mid-layer's error handlers built on them.
#include <algorithm>
#include <cstring>

#include "glue/devtable.h"
#include "interface/byteorder.h"
#include "glue/internal.h"
#include "glue/midlayer.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"
#include "kernel/time.h"

namespace {

using zbytes::put_be32;

constexpr u8 MSG_RESET_LUN = 0x04;     // logical-unit reset: what the firmware accepts for volumes
constexpr u8 MSG_RESET_TARGET = 0x03;  // target reset
constexpr u32 ABORT_WAIT_SECONDS = 30;
constexpr u32 READY_TRIES = 20;
constexpr u32 READY_SLEEP_MAX_SECONDS = 29;
constexpr u32 AFTER_RESET_SECONDS = 3;
constexpr u8 kControllerLun[8] = {};

// populate_cmd relies on this not returning: it has no other exit for an opcode, message or kind
// it cannot build, and going on would submit a half-filled request.
[[noreturn]] void internal_bug(const char* func, int line) {
  printk("BUG: failure at %s:%d/%s()! (%s)\n", __FILE__, line, func, "internal command");
  panic("BUG: %s:%d", __FILE__, line);
}

// Caller holds the ctlr lock, which guards the abandoned list. The walk keeps a pointer to the
// link rather than to the record, so removing the head and removing a middle entry are the same
// store. A record that is not in the list leaves it unchanged.
void unlink_abandoned(zorva_ctlr_info* h, zorva_internal_wait* w) {
  for (zorva_internal_wait** p = &h->abandoned; *p; p = &(*p)->next_abandoned) {
    if (*p == w) {
      *p = w->next_abandoned;
      return;
    }
  }
}

// The order matters: the wait record is reached through the block, and the block holds the pointer
// and bus address of its error information, so the block itself goes last. A block without a wait
// record is accepted and simply has no buffers to free.
void release_block(zorva_ctlr_info* h, ciss_command_list* c) {
  zorva_internal_wait* w = zorva_internal_wait_of(c);
  if (w) {
    // Data buffers are always unmapped, whatever path the block took.
    for (u32 i = 0; i < w->nbuf; ++i) {
      zorva_internal_buffer& b = w->bufs[i];
      // A dma of 0 marks a buffer that is not mapped at this point, either because it was added
      // with DMA_NONE or because linux_zorva_scsi_do_inquiry_one has already unmapped it to read
      // the data.
      if (b.dma != 0 && b.dir != DMA_NONE) dma_unmap_single(h->pdev_dma, b.dma, b.len, b.dir);
      kfree(b.buf);
    }
    kfree(w);
  }
  if (c->err_info)
    dma_free_coherent(h->pdev_dma, sizeof(ciss_error_info), c->err_info, c->err_bus_addr);
  dma_free_coherent(h->pdev_dma, sizeof(ciss_command_list), c, c->own_bus_addr);
}

// Waits for a command of the mid-layer to leave its slot for at most `seconds`.
bool wait_gone(zorva_ctlr_info* h, scsi_cmnd* cmd, u32 seconds) {
  // Looks before each sleep and once more after the last one, so 3 seconds means checks at about
  // 0, 1, 2 and 3 seconds. It sleeps, so it must not be called with the ctlr lock held, which
  // zorva_cmd_waiting also takes for itself.
  for (u32 i = 0; i < seconds; ++i) {
    if (!zorva_cmd_waiting(h, cmd)) return true;
    msleep(1000);
  }
  return !zorva_cmd_waiting(h, cmd);
}

// Polls with TEST UNIT READY after a reset, sleeping before each try. The sleep doubles while it
// is at most 29 seconds: 1, 2, 4, 8, 16, 32, and then stays at 32. Twenty failed tries therefore
// sleep 511 seconds in total, plus the time of the commands. The test goes to kControllerLun, not
// to the device that was reset.
bool wait_ready(zorva_ctlr_info* h) {
  u32 s = 1;
  for (u32 i = 0; i < READY_TRIES; ++i) {
    msleep(s * 1000);
    if (s <= READY_SLEEP_MAX_SECONDS) s *= 2;
    if (linux_zorva_scsi_do_inquiry_one(h, hw::SCSI_TEST_UNIT_READY, kControllerLun, nullptr, 0, 0,
                                        TYPE_CMD, false) == 0) {
      printk("zorva: Device has been successfully reset\n");
      return true;
    }
  }
  printk("zorva: Device failed to become ready\n");
  return false;
}

// Carries no data, so it passes a null buffer; that is accepted only because locked is false. The
// answer is 0 when the firmware completed the message with success, and -1 otherwise, a time-out
// included.
int send_reset(zorva_ctlr_info* h, const u8* scsi3addr) {
  return linux_zorva_scsi_do_inquiry_one(h, ZORVA_MSG_RESET, scsi3addr, nullptr, 0, 0, TYPE_MSG,
                                         false);
}

// False covers a missing command, a command without a device, and a device that zorva_entry_of
// does not find. Callers use *out only after true.
bool cmd_entry(zorva_ctlr_info* h, scsi_cmnd* cmd, zorva_scsi_dev_t* out) {
  return cmd && cmd->device && zorva_entry_of(h, cmd->device, out);
}

}  // namespace

zorva_internal_wait* zorva_internal_wait_of(ciss_command_list* c) {
  return static_cast<zorva_internal_wait*>(c->waiter);
}

// The three allocations are chained: each is tried only if the one before it succeeded, so testing
// w alone tells whether all of them did, and the failure branch frees just what was obtained.
// GFP_ATOMIC is needed because the ctlr lock may be held around them. The fields are filled after
// the lock is dropped, as no one else knows the block yet.
ciss_command_list* zorva_internal_alloc(zorva_ctlr_info* h, bool locked) {
  if (locked) os_services.OS_AcquireSpinLock(&h->lock);
  dma_addr_t cmd_dma = 0;
  dma_addr_t err_dma = 0;
  auto* c = static_cast<ciss_command_list*>(
      dma_alloc_coherent(h->pdev_dma, sizeof(ciss_command_list), &cmd_dma, GFP_ATOMIC));
  void* ei =
      c ? dma_alloc_coherent(h->pdev_dma, sizeof(ciss_error_info), &err_dma, GFP_ATOMIC) : nullptr;
  auto* w = ei ? static_cast<zorva_internal_wait*>(kzalloc(sizeof(zorva_internal_wait), GFP_ATOMIC))
               : nullptr;
  if (locked) os_services.OS_ReleaseSpinLock(&h->lock);
  if (!w) {
    if (ei) dma_free_coherent(h->pdev_dma, sizeof(ciss_error_info), ei, err_dma);
    if (c) dma_free_coherent(h->pdev_dma, sizeof(ciss_command_list), c, cmd_dma);
    return nullptr;
  }
  std::memset(c, 0, sizeof *c);
  std::memset(ei, 0, sizeof(ciss_error_info));
  // The block comes from its own allocation and not from h->cmd_pool, so it has no slot index. Its
  // bus address is kept in own_bus_addr because release_block needs it to free the memory.
  c->slot = -1;
  c->own_bus_addr = cmd_dma;
  c->err_bus_addr = err_dma;
  c->host_addr_word = static_cast<u32>(cmd_dma);
  c->err_info = ei;
  c->ctlr = h;
  c->kind = CMD_KIND_INTERNAL_WAITER;
  c->err_desc_len = CISS_ERR_INFO_SIZE;
  c->set_err_desc_addr(err_dma);
  // The tag is the block's own kernel address, which is unique while the block is allocated.
  c->set_tag(reinterpret_cast<u64>(c));
  w->block = c;
  c->waiter = w;
  return c;
}

// On failure nothing in the block or its wait record has changed, so the caller can still release
// it normally. The allocation uses GFP_KERNEL and may sleep, so this must not run under a spin
// lock. A zero length is refused, as is a buffer beyond the CISS_SG_IN_BLOCK descriptors that fit
// in the block.
bool zorva_internal_add_buffer(zorva_ctlr_info* h, ciss_command_list* c, const void* src, u32 len,
                               dma_data_direction dir) {
  zorva_internal_wait* w = zorva_internal_wait_of(c);
  if (!w || w->nbuf >= CISS_SG_IN_BLOCK || len == 0) return false;
  void* buf = kmalloc(len, GFP_KERNEL);
  if (!buf) return false;
  if (src)
    std::memcpy(buf, src, len);
  else
    std::memset(buf, 0, len);
  dma_addr_t dma = 0;
  if (dir != DMA_NONE) {
    dma = dma_map_single(h->pdev_dma, buf, len, dir);
    if (dma_mapping_error(h->pdev_dma, dma)) {
      kfree(buf);
      return false;
    }
  }
  // The same index is used in bufs, sg and buffer_addr, so entry i describes one buffer in all
  // three. Both descriptor counts follow nbuf, because the block uses only its embedded list.
  const u32 i = w->nbuf++;
  w->bufs[i] = {buf, len, dma, dir};
  c->sg[i] = {dma, len, 0};
  c->buffer_addr[i] = reinterpret_cast<u64>(buf);
  c->sg_in_list = static_cast<u8>(w->nbuf);
  c->sg_total = static_cast<u16>(w->nbuf);
  return true;
}

// Builds the whole request from an opcode and kind. The request and the descriptor counts are
// reset first and the data buffer is added last, since zorva_internal_add_buffer sets those counts
// itself. Its failure is not returned here: the caller must check that nbuf is not 0 when it asked
// for data.
void populate_cmd(ciss_command_list* c, u8 opcode, zorva_ctlr_info* h, void* buffer, u32 length,
                  u32 page, const u8* scsi3addr, u32 kind) {
  c->kind = CMD_KIND_INTERNAL_WAITER;
  c->reply_queue = 0;
  std::memcpy(c->lun_addr, scsi3addr, 8);
  ciss_request_block& r = c->request;
  std::memset(r.cdb, 0, sizeof r.cdb);
  r.timeout = 0;
  u8 dir = CISS_XFER_NONE;
  if (kind == TYPE_CMD) {
    switch (opcode) {
      case hw::SCSI_INQUIRY:
        r.cdb_len = 6;
        dir = CISS_XFER_READ;
        r.cdb[0] = hw::SCSI_INQUIRY;
        // A non-zero page asks for that vital product data page, zero for the standard data. Page
        // 0x83 with length 64 gives the CDB bytes 12 01 83 00 40 00 in hex. The length field is
        // one byte, so it holds at most 255.
        if (page) {
          r.cdb[1] = hw::SCSI_INQUIRY_EVPD;
          r.cdb[2] = static_cast<u8>(page);
        }
        r.cdb[4] = static_cast<u8>(length);
        break;
      case CISS_OP_REPORT_LOG_LUNS:
      case CISS_OP_REPORT_PHYS_LUNS:
        r.cdb_len = 12;
        dir = CISS_XFER_READ;
        r.cdb[0] = opcode;
        // The allocation length is big-endian in bytes 6 to 9: 0x1000 is stored as 00 00 10 00.
        put_be32(&r.cdb[6], length);
        break;
      case ZORVA_OP_CACHE_FLUSH:
        r.cdb_len = 12;
        dir = CISS_XFER_WRITE;
        // ZORVA_OP_CACHE_FLUSH only selects this case and is not what is sent. The CDB carries the
        // BMIC write opcode, with the flush command in byte 6 and the length big-endian in bytes 7
        // and 8.
        r.cdb[0] = CISS_OP_BMIC_WRITE;
        r.cdb[6] = BMIC_FLUSH_CACHE;
        r.cdb[7] = static_cast<u8>(length >> 8);
        r.cdb[8] = static_cast<u8>(length);
        break;
      case hw::SCSI_TEST_UNIT_READY:
        r.cdb_len = 6;
        break;
      default:
        printk("<4>unknown command 0x%c\n", opcode);
        internal_bug(__func__, __LINE__);
    }
  } else if (kind == TYPE_MSG) {
    if (opcode != ZORVA_MSG_RESET) {
      printk("<4>unknown message type %d\n", opcode);
      internal_bug(__func__, __LINE__);
    }
    r.cdb_len = 16;
    r.cdb[0] = 0x01;
    // A volume accepts only the logical-unit reset; other LUNs get the target reset.
    r.cdb[1] = scsi3addr_is_volume(scsi3addr) ? MSG_RESET_LUN : MSG_RESET_TARGET;
  } else {
    printk("<4>unknown command type %d\n", kind);
    internal_bug(__func__, __LINE__);
  }
  r.type_attr_dir = ciss_type_attr_dir(static_cast<u8>(kind), CISS_ATTR_SIMPLE, dir);
  c->sg_in_list = 0;
  c->sg_total = 0;
  c->direction_code = DMA_NONE;
  if (dir == CISS_XFER_NONE || length == 0 || !buffer) return;
  const dma_data_direction dd = dir == CISS_XFER_WRITE ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
  c->direction_code = static_cast<u8>(dd);
  // Only data going to the device is copied in. For a read the buffer starts zeroed, so whatever
  // the firmware leaves unwritten reads back as zeros.
  zorva_internal_add_buffer(h, c, dir == CISS_XFER_WRITE ? buffer : nullptr, length, dd);
}

void zorva_hand_to_firmware(zorva_ctlr_info* h, ciss_command_list* c) {
  zorva_submit_command(h, c);
}

void zorva_internal_completed(zorva_ctlr_info* h, ciss_command_list* c) {
  zorva_internal_wait* w = zorva_internal_wait_of(c);
  if (!w) return;
  // The issuer has stopped waiting and will not touch the block again, so the completion is its
  // last user and frees it. The record leaves the list first, or zorva_internal_release_abandoned
  // would free it a second time.
  if (w->abandoned) {
    unlink_abandoned(h, w);
    release_block(h, c);
    return;
  }
  w->completed.store(true);
  wake_up_all(&h->internal_waitq);
}

bool zorva_internal_done(ciss_command_list* c) {
  return zorva_internal_wait_of(c)->completed.load();
}

// The loop may end for several reasons, so its exit decides nothing; the check under the lock
// does. The wait is cut into steps of at most HZ ticks: a limit of 2.5 * HZ gives steps of HZ, HZ
// and HZ / 2.
bool zorva_internal_wait_for(zorva_ctlr_info* h, ciss_command_list* c, unsigned long ticks,
                             bool ends_on_removal) {
  zorva_internal_wait* w = zorva_internal_wait_of(c);
  // A stopped firmware never completes what it holds: the wait ends then too (it is looked at
  // once a second, as nothing wakes the queue for it).
  auto done = [&] {
    return w->completed.load() || (ends_on_removal && h->removing.load() != 0) ||
           firmware_entry.firmware_locked_up();
  };
  constexpr unsigned long LOCKUP_POLL_TICKS = HZ;
  for (unsigned long waited = 0; !done() && (ticks == 0 || waited < ticks);) {
    const unsigned long step =
        ticks == 0 ? LOCKUP_POLL_TICKS : std::min(LOCKUP_POLL_TICKS, ticks - waited);
    wait_event_timeout(h->internal_waitq, done, step);
    waited += step;
  }
  // The completion runs under this lock too, so it either set completed before this point or will
  // find abandoned set; exactly one side ends up owning the block. Taking the lock also ensures
  // that a completion still waking the queue has finished before the issuer frees the block.
  os_services.OS_AcquireSpinLock(&h->lock);
  const bool completed = w->completed.load();
  if (!completed) {
    w->abandoned = true;
    w->next_abandoned = h->abandoned;
    h->abandoned = w;
  }
  os_services.OS_ReleaseSpinLock(&h->lock);
  return completed;
}

void zorva_internal_release(zorva_ctlr_info* h, ciss_command_list* c) { release_block(h, c); }

void zorva_internal_wake_all(zorva_ctlr_info* h) {
  // The flag must be set before the wake-up, because the woken waiters test it to decide whether
  // to stop.
  h->removing.store(1);
  wake_up_all(&h->internal_waitq);
}

// Takes the whole list in one step under the lock and frees it afterwards. The next pointer is
// read before release_block, which frees the record that holds it.
void zorva_internal_release_abandoned(zorva_ctlr_info* h) {
  os_services.OS_AcquireSpinLock(&h->lock);
  zorva_internal_wait* w = h->abandoned;
  h->abandoned = nullptr;
  os_services.OS_ReleaseSpinLock(&h->lock);
  while (w) {
    zorva_internal_wait* next = w->next_abandoned;
    release_block(h, w->block);
    w = next;
  }
}

// Runs one command from start to end: allocate, build, submit, wait, judge the status, copy the
// data out, release. Answers 0 or -1. With locked set a null buffer is refused, so commands
// without data must pass false.
int linux_zorva_scsi_do_inquiry_one(zorva_ctlr_info* h, u8 opcode, const u8* scsi3addr,
                                    void* buffer, u32 length, u32 page, u32 kind, bool locked) {
  if (!h) {
    printk("%s: Contoller is NULL\n", __func__);
    return -1;
  }
  if (!buffer && locked) {
    printk("%s: Buffer is NULL\n", __func__);
    return -1;
  }
  if (!scsi3addr) {
    printk("%s: scsi3addr is NULL\n", __func__);
    return -1;
  }
  ciss_command_list* c = zorva_internal_alloc(h, locked);
  if (!c) {
    printk("%s: Command is NULL\n", __func__);
    return -1;
  }
  populate_cmd(c, opcode, h, buffer, length, page, scsi3addr, kind);
  if (buffer && length && zorva_internal_wait_of(c)->nbuf == 0) {
    zorva_internal_release(h, c);
    printk("%s: Command is NULL\n", __func__);
    return -1;
  }
  zorva_hand_to_firmware(h, c);
  // After a failed wait the block belongs to the completion path, so this return must not release
  // it or read its error information.
  if (!zorva_internal_wait_for(h, c, ZORVA_INTERNAL_TIMEOUT_TICKS)) {
    printk("%s: The command timed out\n", __func__);
    return -1;
  }
  const auto* ei = static_cast<const ciss_error_info*>(c->err_info);
  int rc = 0;
  // An underrun counts as success, since a device may return less than the length asked for; an
  // INQUIRY answer is often shorter than its buffer.
  if (ei->command_status != CISS_CMD_SUCCESS && ei->command_status != CISS_CMD_DATA_UNDERRUN) {
    printk("%s: cmdstatus = %d CMD_DATA_UNDERRUN = %d\n", __func__, ei->command_status,
           CISS_CMD_DATA_UNDERRUN);
    rc = -1;
  }
  zorva_internal_wait* w = zorva_internal_wait_of(c);
  if (rc == 0 && w->nbuf == 1 && w->bufs[0].dir == DMA_FROM_DEVICE) {
    // Unmapping before the copy lets the CPU see what the device wrote. Clearing dma then keeps
    // release_block from unmapping the same buffer twice.
    dma_unmap_single(h->pdev_dma, w->bufs[0].dma, w->bufs[0].len, w->bufs[0].dir);
    w->bufs[0].dma = 0;
    std::memcpy(buffer, w->bufs[0].buf, length);
  }
  zorva_internal_release(h, c);
  return rc;
}

// Looks for the command among the pool slots in use. A set bit is required as well as a matching
// owner, so an owner left in a free slot does not count.
int zorva_cmd_waiting(zorva_ctlr_info* h, scsi_cmnd* cmd) {
  if (!cmd || !h->cmd_pool) return 0;
  int found = 0;
  os_services.OS_AcquireSpinLock(&h->lock);
  for (s32 s = 0; s < h->nr_cmds && !found; ++s)
    if (test_bit(static_cast<unsigned>(s), h->cmd_pool_bits) && h->cmd_pool[s].owner == cmd)
      found = 1;
  os_services.OS_ReleaseSpinLock(&h->lock);
  return found;
}

// Waits up to 30 seconds for the command to leave by itself, then resets its device and waits
// until the controller answers. Success needs the command gone from its slot, with 3 more seconds
// allowed after the reset.
int zorva_eh_abort_handler(scsi_cmnd* cmd) {
  zorva_ctlr_info* h = ml_cmd_ctlr(cmd);
  if (!cmd || !h) return ZORVA_EH_FAILED;
  zorva_scsi_dev_t dev;
  if (!cmd_entry(h, cmd, &dev) || !cmd->host_scribble) return ZORVA_EH_FAILED;
  if (!zorva_cmd_waiting(h, cmd)) return ZORVA_EH_FAILED;
  // A command that finishes on its own during the wait needs no reset, but the mid-layer has
  // already given up on it: the abort reports failure and the escalation goes on.
  if (wait_gone(h, cmd, ABORT_WAIT_SECONDS)) return ZORVA_EH_FAILED;
  if (send_reset(h, dev.scsi3addr) != 0) return ZORVA_EH_FAILED;
  if (!wait_ready(h)) return ZORVA_EH_FAILED;
  if (!zorva_cmd_waiting(h, cmd)) return ZORVA_EH_SUCCESS;
  return wait_gone(h, cmd, AFTER_RESET_SECONDS) ? ZORVA_EH_SUCCESS : ZORVA_EH_FAILED;
}

int zorva_eh_device_reset_handler(scsi_cmnd*) { return ZORVA_EH_SUCCESS; }

// The readiness wait runs even if the reset message failed, but success needs both.
int zorva_eh_bus_reset_handler(scsi_cmnd* cmd) {
  zorva_ctlr_info* h = ml_cmd_ctlr(cmd);
  if (!h) return -1;
  zorva_scsi_dev_t dev;
  if (!cmd_entry(h, cmd, &dev)) return -1;
  const bool reset_ok = send_reset(h, dev.scsi3addr) == 0;
  if (!wait_ready(h)) return -1;
  return reset_ok ? ZORVA_EH_SUCCESS : -1;
}
