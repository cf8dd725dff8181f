// The host command path: every mid-layer command becomes a CISS command block in one of the disk
// controller's slots, is handed to the firmware, and comes back through ciss_cmd_completion,
// which maps the CISS status to a SCSI result, frees the slot and completes the command.
#include <algorithm>
#include <cstring>

#include "glue/devtable.h"
#include "glue/internal.h"
#include "glue/midlayer.h"
#include "kernel/log.h"
#include "kernel/module.h"
#include "kernel/mem.h"

namespace {

constexpr u32 INQUIRY_FIXUP_MAX = 256;
constexpr u8 INQUIRY_VERSION_BIT = 0x02;

// CISS command status -> SCSI result for the statuses whose answer is fixed. Target status (1)
// depends on the SCSI status and sense, and success, underrun and overrun keep the SCSI status.
struct status_row {
  bool keep_scsi_status;
  int did;
  const char* message;  // printed with the command's address
};
constexpr status_row kStatusTable[] = {
    /* 0 success */ {true, 0, nullptr},
    /* 1 target status (special) */ {true, 0, nullptr},
    /* 2 data underrun */ {true, 0, nullptr},
    /* 3 data overrun */ {true, 0, "cmd %p has completed with data overrun reported\n"},
    /* 4 invalid */ {false, DID_NO_CONNECT, "zorva: invalid scsi command\n"},
    /* 5 protocol error */ {false, DID_ERROR, "zorva: command %p has protocol error\n"},
    /* 6 hardware error */ {false, DID_ERROR, "<4>zorva: command %p had hardware error\n"},
    /* 7 connection lost */ {false, DID_ERROR, "<4>zorva: command %p had connection lost\n"},
    /* 8 aborted */ {false, DID_ABORT, "<4>zorva: command %p was aborted\n"},
    /* 9 abort failed */ {false, DID_ERROR, "<4>zorva: command %p reports abort failed\n"},
    /* 10 unsolicited abort */
    {false, DID_RESET, "<4>zorva: cmd %p aborted do to an unsolicited abort\n"},
    /* 11 time-out */ {false, DID_TIME_OUT, "<4>zorva: command %p timedout\n"},
    /* 12 unabortable */ {false, DID_ERROR, nullptr},
};
static_assert(std::size(kStatusTable) == CISS_CMD_UNABORTABLE + 1);

int target_status_result(const ciss_error_info* ei, const u8* cdb, const void* id) {
  const u8 status = ei->scsi_status;
  if (status == 0) {
    printk("cmd %p SCSI status was 0. Returning no connection.\n", id);
    return host_result(DID_NO_CONNECT);
  }
  if (status != SAM_STAT_CHECK_CONDITION) {
    printk("cmd %p has status 0x%x Sense: 0x%x, ASC: 0x%x, ASCQ: 0x%x, Returning result: 0x%x\n",
           id, status, ei->sense_info[2] & 0x0F, ei->sense_info[12], ei->sense_info[13], status);
    return status;
  }
  const u8 key = ei->sense_info[hw::SENSE_FIXED_KEY] & hw::SK_MASK;
  const u8 asc = ei->sense_info[hw::SENSE_FIXED_ASC];
  const u8 ascq = ei->sense_info[hw::SENSE_FIXED_ASCQ];
  if (key == hw::SK_ILLEGAL_REQUEST && asc == hw::ASC_LUN_NOT_SUPPORTED && ascq == 0 &&
      cdb[0] != hw::SCSI_REPORT_LUNS) {
    printk("cmd %p has check condition\n", id);
  } else if (key == hw::SK_NOT_READY && asc == hw::ASC_NOT_READY &&
             ascq == hw::ASCQ_MANUAL_INTERVENTION) {
    printk("cmd %p has check condition:unit not ready, manual intervention required\n", id);
  } else if (key == hw::SK_ABORTED_COMMAND && !(asc == hw::ASC_MEDIUM_CHANGED && ascq == 0)) {
    printk("cmd %p has check condition: aborted command: ASC: 0x%x, ASCQ: 0x%x\n", id, asc, ascq);
    return host_result(DID_SOFT_ERROR);
  }
  return status;
}

void unknown_status_dump(const ciss_error_info* ei, const u8* cdb, const void* id) {
  printk("<4>zorva: cmd %p returned unknown status %x\n", id, ei->command_status);
  const u32 n = std::min<u32>(ei->sense_len, CISS_MAX_SENSE);
  char line[3 * CISS_MAX_SENSE + 64];
  size_t pos = 0;
  for (u32 i = 0; i < n; ++i)
    pos += std::snprintf(line + pos, sizeof line - pos, "%02x", ei->sense_info[i]);
  pos += std::snprintf(line + pos, sizeof line - pos, "\nCDB:");
  for (u32 i = 0; i < 16; ++i) pos += std::snprintf(line + pos, sizeof line - pos, "%02x", cdb[i]);
  printk("%s\n", line);
}

// Walks a command's scatter list by virtual address: copies between it and a flat buffer.
u32 sg_copy(scsi_cmnd* cmd, u8* flat, u32 len, bool to_sg) {
  scatterlist* sg = scsi_sglist(cmd);
  const int n = scsi_sg_count(cmd);
  u32 done = 0;
  for (int i = 0; i < n && done < len; ++i) {
    if (!sg[i].buf) break;
    const u32 part = std::min<u32>(sg[i].length, len - done);
    if (to_sg)
      kmemcpy(sg[i].buf, flat + done, part);
    else
      kmemcpy(flat + done, sg[i].buf, part);
    done += part;
  }
  return done;
}

// Directly attached optical drives answer a SCSI version the mid-layer would scan as too old;
// their INQUIRY data is reported as version 2.
void zorva_report_scsi_rev2(scsi_cmnd* cmd) {
  const u32 len = scsi_bufflen(cmd);
  if (len == 0 || !scsi_sglist(cmd) || len > INQUIRY_FIXUP_MAX) {
    printk("zorva: failed to change CD/DVD SCSI revision to 2.\n");
    return;
  }
  u8 work[INQUIRY_FIXUP_MAX] = {};
  const u32 got = sg_copy(cmd, work, len, false);
  if (got < 3) {
    printk("zorva: failed to change CD/DVD SCSI revision to 2.\n");
    return;
  }
  if (work[2] & INQUIRY_VERSION_BIT) return;
  work[2] |= INQUIRY_VERSION_BIT;
  const u32 put = sg_copy(cmd, work, got, true);
  u8 back[16] = {};
  const u32 reread = sg_copy(cmd, back, std::min<u32>(16, got), false);
  if (put < got || reread < 3 || back[2] != work[2])
    printk("zorva: failed to change CD/DVD SCSI revision to 2.\n");
}

u8 ciss_direction(dma_data_direction d, bool* ok) {
  *ok = true;
  switch (d) {
    case DMA_TO_DEVICE:
      return CISS_XFER_WRITE;
    case DMA_BIDIRECTIONAL:
      return CISS_XFER_BIDIR;
    case DMA_FROM_DEVICE:
      return CISS_XFER_READ;
    case DMA_NONE:
      return CISS_XFER_NONE;
  }
  *ok = false;
  return CISS_XFER_NONE;
}

[[noreturn]] void zorva_bug(const char* file, int line, const char* func, const char* what) {
  printk("BUG: failure at %s:%d/%s()! (%s)\n", file, line, func, what);
  panic("BUG: %s:%d", file, line);
}

ciss_command_list* slot_block(zorva_ctlr_info* h, u32 s) { return &h->cmd_pool[s]; }

// Takes the first free slot and prepares its block; -1 when every slot is busy.
int take_slot(zorva_ctlr_info* h) {
  os_services.OS_AcquireSpinLock(&h->lock);
  const unsigned n = static_cast<unsigned>(h->nr_cmds);
  unsigned s;
  for (;;) {
    s = find_first_zero_bit(h->cmd_pool_bits, n);
    if (s >= n) break;
    if (!test_and_set_bit(s, h->cmd_pool_bits)) break;
  }
  if (s >= n) {
    os_services.OS_ReleaseSpinLock(&h->lock);
    return -1;
  }
  ciss_command_list* c = slot_block(h, s);
  std::memset(c, 0, sizeof *c);
  c->slot = s;
  auto* ei = &h->errinfo_pool[s];
  std::memset(ei, 0, sizeof *ei);
  c->err_info = ei;
  c->host_addr_word = static_cast<u32>(h->cmd_pool_dhandle + s * sizeof(ciss_command_list));
  c->set_tag((static_cast<u64>(s) << CISS_TAG_SLOT_SHIFT) | CISS_TAG_SLOT);
  c->err_desc_len = CISS_ERR_INFO_SIZE;
  c->err_bus_addr = h->errinfo_pool_dhandle + s * sizeof(ciss_error_info);
  c->set_err_desc_addr(c->err_bus_addr);
  c->ctlr = h;
  os_services.OS_ReleaseSpinLock(&h->lock);
  return static_cast<int>(s);
}

void release_slot(zorva_ctlr_info* h, ciss_command_list* c) {
  const auto s = static_cast<unsigned>(c - h->cmd_pool);
  std::memset(c, 0, 8);
  clear_bit(s, h->cmd_pool_bits);
}

}  // namespace

int zorva_ciss_result(const ciss_error_info* ei, const u8* cdb, const void* id) {
  const u16 cs = ei->command_status;
  if (cs == CISS_CMD_TARGET_STATUS) return target_status_result(ei, cdb, id);
  if (cs >= std::size(kStatusTable)) {
    unknown_status_dump(ei, cdb, id);
    return host_result(DID_ERROR);
  }
  const status_row& row = kStatusTable[cs];
  if (row.message) printk(row.message, id);
  return row.keep_scsi_status ? ei->scsi_status : host_result(row.did);
}

int zorva_scsi_queue_command(scsi_cmnd* cmd, void (*done)(scsi_cmnd*)) {
  if (raid_shutting_down.load()) {
    cmd->result = host_result(DID_NO_CONNECT);
    done(cmd);
    return 0;
  }
  zorva_ctlr_info* h = ml_cmd_ctlr(cmd);
  if (!h || !h->cmd_pool) {
    printk("%s: no controller found\n", __func__);
    // Never leave a command without an answer: the mid-layer would wait for ever.
    cmd->result = host_result(DID_NO_CONNECT);
    done(cmd);
    return 0;
  }
  scsi_device* sdev = cmd->device;
  const zorva_scsi_dev_t* dev =
      zorva_lookup_key(h, zorva_key(sdev->channel, sdev->id, static_cast<int>(sdev->lun)));
  const bool odd_fixup =
      dev && cmd->cmnd[0] == hw::SCSI_INQUIRY && scsi3addr_is_direct(dev->scsi3addr);
  if (odd_fixup && (cmd->cmnd[4] & 1)) cmd->cmnd[4] = static_cast<u8>(cmd->cmnd[4] - 1);
  if (!dev) {
    cmd->result = host_result(DID_NO_CONNECT);
    done(cmd);
    return 0;
  }
  const int s = take_slot(h);
  if (s < 0) {
    printk("zorva%d: FIFO_FULL\n", h->ctlr);
    return ZORVA_HOST_BUSY;
  }
  ciss_command_list* c = slot_block(h, static_cast<u32>(s));
  cmd->host_scribble = c;
  c->done = reinterpret_cast<void (*)(void*)>(done);
  c->owner = cmd;
  c->kind = CMD_KIND_SCSI;
  c->reply_queue = 0;
  std::memcpy(c->lun_addr, dev->scsi3addr, 8);
  c->request.timeout = 0;
  std::memset(c->request.cdb, 0, sizeof c->request.cdb);
  c->request.cdb_len = static_cast<u8>(std::min<unsigned>(cmd->cmd_len, 16));
  std::memcpy(c->request.cdb, cmd->cmnd, c->request.cdb_len);
  bool ok;
  const u8 dir = ciss_direction(cmd->sc_data_direction, &ok);
  if (!ok) {
    printk("zorva: unknown data direction: %d\n", cmd->sc_data_direction);
    zorva_bug(__FILE__, __LINE__, __func__, "unknown data direction");
  }
  c->request.type_attr_dir = ciss_type_attr_dir(CISS_TYPE_CMD, CISS_ATTR_SIMPLE, dir);
  c->direction_code = dir;
  const int nseg = scsi_sg_count(cmd);
  if (nseg > h->maxsgentries) zorva_bug(__FILE__, __LINE__, __func__, "too many segments");
  c->sg_count = static_cast<u16>(nseg);
  u64* virt = h->sg_virt[s];
  if (nseg == 0) {
    virt[0] = 0;
    c->sg_in_list = 0;
    c->sg_total = 0;
  } else {
    const int mapped = scsi_dma_map(cmd);
    if (mapped <= 0) {
      virt[0] = 0;
      cmd->host_scribble = nullptr;
      os_services.OS_AcquireSpinLock(&h->lock);
      release_slot(h, c);
      os_services.OS_ReleaseSpinLock(&h->lock);
      return ZORVA_HOST_BUSY;
    }
    scatterlist* sg = scsi_sglist(cmd);
    const auto n = static_cast<u32>(mapped);
    const bool chained = n > h->chain_index;
    // Chained: from the block's last element on, the elements go to the slot's chain buffer.
    const u32 in_block = chained ? static_cast<u32>(h->chain_index - 1) : n;
    for (u32 i = 0; i < n; ++i) {
      virt[i] = reinterpret_cast<u64>(sg_virt(&sg[i]));
      u32 len = sg_dma_len(&sg[i]);
      if (odd_fixup && (len & 1)) --len;
      sg_descriptor& out = i < in_block ? c->sg[i] : h->cmd_sg_list[s][i - in_block];
      out = {sg_dma_address(&sg[i]), len, 0};
    }
    h->max_sg_used = std::max<s32>(h->max_sg_used, static_cast<s32>(n + (chained ? 1 : 0)));
    if (chained) {
      c->sg_in_list = h->chain_index;
      c->sg_total = static_cast<u16>(n + 1);
      const u32 chain_len = (n + 1 - h->chain_index) * sizeof(sg_descriptor);
      const dma_addr_t chain =
          dma_map_single(h->pdev_dma, h->cmd_sg_list[s], chain_len, DMA_TO_DEVICE);
      c->sg[h->chain_index - 1] = {chain, chain_len, SG_DESC_CHAIN};
    } else {
      c->sg_in_list = static_cast<u8>(n);
      c->sg_total = static_cast<u16>(n);
    }
  }
  zorva_submit_command(h, c);
  return 0;
}

void ciss_cmd_completion(ciss_command_list* c) {
  // Every block names its controller: with two disk hosts, completions still find their own pool.
  linux_LmCompleteSrb(c->ctlr ? static_cast<zorva_ctlr_info*>(c->ctlr) : disk_h_ptr, c);
}

void linux_LmCompleteSrb(zorva_ctlr_info* h, ciss_command_list* c) {
  atomic_dec(&h->commands_outstanding);
  os_services.OS_AcquireSpinLock(&h->lock);
  if (c->kind == CMD_KIND_INTERNAL_WAITER) {
    // The waiter may have given up: then the block is released here (see internal.h).
    zorva_internal_completed(h, c);
    os_services.OS_ReleaseSpinLock(&h->lock);
    return;
  }
  if (c->kind != CMD_KIND_SCSI) {
    os_services.OS_ReleaseSpinLock(&h->lock);
    return;
  }
  auto* cmd = static_cast<scsi_cmnd*>(c->owner);
  auto* ei = static_cast<ciss_error_info*>(c->err_info);
  const s64 s = c->slot;
  if (c->sg_total > h->chain_index) {
    const sg_descriptor& chain = c->sg[h->chain_index - 1];
    dma_unmap_single(h->pdev_dma, chain.address, chain.length, DMA_TO_DEVICE);
  }
  if (c->sg_count) scsi_dma_unmap(cmd);
  cmd->result = ei->scsi_status;
  const u32 sense = std::min<u32>({ei->sense_len, CISS_SENSE_COPY_MAX, CISS_MAX_SENSE});
  if (sense) std::memcpy(cmd->sense_buffer, ei->sense_info, sense);
  scsi_set_resid(cmd, static_cast<int>(ei->residual_cnt));
  if (c->request.cdb[0] == hw::SCSI_INQUIRY) {
    scsi_device* sdev = cmd->device;
    const zorva_scsi_dev_t* dev =
        zorva_lookup_key(h, zorva_key(sdev->channel, sdev->id, static_cast<int>(sdev->lun)));
    if (dev && scsi3addr_is_direct(dev->scsi3addr)) zorva_report_scsi_rev2(cmd);
  }
  cmd->result = zorva_ciss_result(ei, c->request.cdb, cmd);
  if (s >= 0) release_slot(h, c);
  cmd->host_scribble = nullptr;
  // The mid-layer's done routine may queue the next command at once, which takes this lock.
  os_services.OS_ReleaseSpinLock(&h->lock);
  cmd->scsi_done(cmd);
}

void* OS_GetCissBufferVirtAddr(u64 value, u32 kind, u32 n) {
  zorva_ctlr_info* h = disk_h_ptr;
  const bool slot = (value & CISS_TAG_SLOT) != 0;
  const u64 s = value >> CISS_TAG_SLOT_SHIFT;
  if (slot && (!h || !h->cmd_pool || s >= static_cast<u64>(h->nr_cmds))) return nullptr;
  auto* block = reinterpret_cast<ciss_command_list*>(value & ~(CISS_TAG_SLOT | CISS_TAG_ERROR));
  switch (kind) {
    case 1:
      if (n >= CISS_SG_IN_BLOCK) return nullptr;
      if (!slot) return reinterpret_cast<void*>(block->buffer_addr[n]);
      if (n >= static_cast<u32>(h->maxsgentries)) return nullptr;
      return reinterpret_cast<void*>(h->sg_virt[s][n]);
    case 2:
      if (!slot) return block->err_info;
      return &h->errinfo_pool[s];
    default:
      printk("%s: Unhandled case\n", __func__);
      return nullptr;
  }
}

ciss_command_list* zorva_get_command_from_tag(u64 tag, u32* slot) {
  if (!(tag & CISS_TAG_SLOT)) return reinterpret_cast<ciss_command_list*>(tag);
  const u64 s = tag / 32;
  if (slot) *slot = static_cast<u32>(s);
  zorva_ctlr_info* h = disk_h_ptr;
  if (!h || !h->cmd_pool || s >= static_cast<u64>(h->nr_cmds)) return nullptr;
  return &h->cmd_pool[s];
}
