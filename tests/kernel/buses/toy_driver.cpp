// A toy driver module, built only for the bus tests: it claims the toy device by its ids, maps
// its registers, takes MSI-X vectors, registers a SCSI host with one disk on the device's
// medium (data moved by the device's DMA engine, completion by interrupt), a character device
// with ioctls and a /proc page. With leak=1 its removal forgets to release what it took.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/chrdev.h"
#include "kernel/dma.h"
#include "kernel/errno.h"
#include "kernel/io.h"
#include "kernel/irq.h"
#include "kernel/log.h"
#include "kernel/module.h"
#include "kernel/pci.h"
#include "kernel/procfs.h"
#include "kernel/scsi.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/uaccess.h"
#include "toy_device.h"
#include "toy_driver.h"

// Declared first so that the definition below gets C linkage and default visibility; the name must
// stay equal to STATE_SYMBOL for the lookup to find it.
extern "C" __attribute__((visibility("default"))) toydrv::state toy_driver_state;
toydrv::state toy_driver_state;

namespace {

bool leak = false;
bool async_scan =
    false;  // scan through scan_start / scan_finished instead of the mid-layer's probe

// Everything one probe acquires. release() decides from these fields what to undo, so each is set
// only once its resource is held.
struct ctlr {
  pci_dev* pdev = nullptr;
  u8* regs = nullptr;
  msix_entry entries[8] = {};
  unsigned nvec = 0;
  Scsi_Host* host = nullptr;
  spinlock_t lock{};
  scsi_cmnd* active = nullptr;  // the READ/WRITE the device is working on
  bool active_failed = false;
  int major = 0;
  proc_dir_entry* proc_dir = nullptr;
  unsigned commands = 0;
  bool enabled = false;
};

// The one bound controller. The address of this pointer, not its value, is the interrupt cookie,
// and the ioctls reach the device through it.
ctlr* g_ctlr = nullptr;

// Builds fixed-format sense data: the key goes in byte 2, the additional code in byte 12, and byte
// 7 says that 10 more bytes follow the first eight. The buffer is cleared first so that no older
// sense shows through.
void set_sense(scsi_cmnd* c, u8 key, u8 asc) {
  c->result = SAM_STAT_CHECK_CONDITION;
  std::memset(c->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  c->sense_buffer[0] = 0x70;
  c->sense_buffer[2] = key;
  c->sense_buffer[7] = 10;
  c->sense_buffer[12] = asc;
}

// Copies answer bytes into the command's scatter list (host memory, reached directly).
void answer(scsi_cmnd* c, const u8* data, unsigned len) {
  unsigned done = 0;
  for (unsigned i = 0; i < scsi_sg_count(c) && done < len; ++i) {
    scatterlist* sg = &scsi_sglist(c)[i];
    const unsigned n = std::min(sg->length, len - done);
    std::memcpy(sg_virt(sg), data + done, n);
    done += n;
  }
  // The residual tells the mid-layer how much of the buffer was not filled: a 36-byte answer to a
  // 96-byte request leaves 60.
  scsi_set_resid(c, scsi_bufflen(c) > done ? scsi_bufflen(c) - done : 0);
}

// Reads n bytes as a big-endian number, as SCSI command blocks store them: 00 00 08 00 gives 2048.
// More than 8 bytes would push the first ones out of the result.
u64 be(const u8* p, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Moves the data of a READ(16)/WRITE(16) with the device's DMA engine; the last segment asks
// for the completion interrupt.
int start_rw(ctlr* h, scsi_cmnd* c) {
  // Returns 0 once the transfer is handed to the device, -1 when sense data is set and the caller
  // must complete the command, and -2 when mapping gave no segments and the command should be
  // retried.
  const bool read = c->cmnd[0] == READ_16;
  const u64 lba = be(c->cmnd + 2, 8);
  const u64 blocks = be(c->cmnd + 10, 4);
  // The byte count must match the buffer exactly, since the loop below transfers whole segments.
  // Blocks 2040 to 2047 need a 4096-byte buffer and end exactly at the end of the medium, 2048 *
  // 512 bytes.
  if (lba + blocks > toydrv::DISK_BLOCKS || blocks * toydrv::BLOCK != scsi_bufflen(c)) {
    set_sense(c, 0x05, 0x21);
    return -1;
  }
  const int n = scsi_dma_map(c);
  if (n <= 0) return -2;
  u64 offset = lba * toydrv::BLOCK;
  // Set before any register write, because the completion interrupt can arrive before the last
  // writel returns. One slot is enough as the template's can_queue is 1.
  h->active = c;
  h->active_failed = false;
  for (int i = 0; i < n; ++i) {
    scatterlist* sg = &scsi_sglist(c)[i];
    writeq(sg_dma_address(sg), h->regs + toy::REG_DMA_ADDR);
    writel(sg_dma_len(sg), h->regs + toy::REG_DMA_LEN);
    writel(static_cast<u32>(offset), h->regs + toy::REG_DMA_OFFSET);
    const u32 ctrl =
        (read ? toy::DMA_TO_HOST : toy::DMA_FROM_HOST) | (i == n - 1 ? toy::DMA_IRQ : 0);
    writel(ctrl, h->regs + toy::REG_DMA_CTRL);
    // Segments follow each other on the medium: for block 2040 split into 3072 and 1024 bytes, the
    // offsets are 1044480 and 1047552.
    offset += sg_dma_len(sg);
  }
  return 0;
}

// Commands answered from memory call done before returning. READ and WRITE leave that to
// toy_interrupt once started, and a busy return must not call done, because the mid-layer keeps
// the command and queues it again.
int toy_queuecommand(scsi_cmnd* c, void (*done)(scsi_cmnd*)) {
  // hostdata holds only a pointer to the controller, stored by toy_probe before the host is added.
  ctlr* h = *reinterpret_cast<ctlr**>(c->device->host->hostdata);
  ++h->commands;
  c->result = 0;
  // max_id is 2, so a scan also asks for id 1; this answer makes that target absent.
  if (c->device->id != 0 || c->device->lun != 0) {
    c->result = DID_BAD_TARGET << 16;
    done(c);
    return 0;
  }
  switch (c->cmnd[0]) {
    case INQUIRY: {
      u8 inq[36] = {TYPE_DISK, 0, 5, 2, 31};
      std::memcpy(inq + 8, "TOYCO   ", 8);
      std::memcpy(inq + 16, "TOY DISK        ", 16);
      std::memcpy(inq + 32, "1.0 ", 4);
      // Byte 4 of the command is the room the initiator allows, so a shorter request gets a
      // truncated answer.
      answer(c, inq, std::min<unsigned>(sizeof inq, c->cmnd[4]));
      break;
    }
    case TEST_UNIT_READY:
      break;
    case SERVICE_ACTION_IN_16: {
      u8 cap[32] = {};
      const u64 last = toydrv::DISK_BLOCKS - 1;
      // Bytes 0 to 7 take the last block's number, not the count: 2047 puts 07 FF in bytes 6 and
      // 7. The block size follows in bytes 8 to 11, where 512 needs just byte 10 set to 2.
      for (int i = 0; i < 8; ++i) cap[i] = static_cast<u8>(last >> (56 - 8 * i));
      cap[10] = toydrv::BLOCK >> 8;
      answer(c, cap, std::min<unsigned>(sizeof cap, scsi_bufflen(c)));
      break;
    }
    case READ_16:
    case WRITE_16: {
      const int r = start_rw(h, c);
      if (r == -2) return SCSI_MLQUEUE_HOST_BUSY;
      if (r == 0) return 0;  // the interrupt completes it
      break;
    }
    case toydrv::OPCODE_HANG:
      return 0;  // never completed: the error handler takes it
    default:
      set_sense(c, 0x05, 0x20);
      break;
  }
  done(c);
  return 0;
}

// Completes the READ or WRITE in the active slot. The status read also clears the register, so the
// next command starts without this one's bits.
irqreturn_t toy_interrupt(int, void* cookie) {
  ctlr* h = *static_cast<ctlr**>(cookie);
  const u32 status = readl(h->regs + toy::REG_STATUS);
  scsi_cmnd* c = nullptr;
  {
    spin_guard g(&h->lock);
    c = h->active;
    // Emptied under the lock so that one interrupt alone completes the command; another vector
    // firing with the slot empty answers IRQ_NONE. It also has to precede scsi_done, after which a
    // new command may occupy the slot.
    h->active = nullptr;
  }
  if (!c) return IRQ_NONE;
  scsi_dma_unmap(c);
  // The host byte of a result sits at bit 16. Since status bits accumulate over the segments, an
  // error in any of them fails the whole command.
  c->result = (status & toy::STATUS_BUS_ERROR) ? DID_ERROR << 16 : 0;
  if (!in_interrupt()) c->result = DID_SOFT_ERROR << 16;  // must never happen
  c->scsi_done(c);
  return IRQ_HANDLED;
}

// Records the step and answers as the shared state dictates at that moment, without touching the
// device. With the default flags abort and device reset fail and bus reset succeeds, so recovery
// climbs to the third step.
int eh_step(const char* name, bool ok) {
  toy_driver_state.add(name);
  return ok ? SUCCESS : FAILED;
}
int toy_abort(scsi_cmnd*) { return eh_step("abort", toy_driver_state.abort_succeeds); }
int toy_device_reset(scsi_cmnd*) {
  return eh_step("device reset", toy_driver_state.device_reset_succeeds);
}
int toy_bus_reset(scsi_cmnd*) { return eh_step("bus reset", toy_driver_state.bus_reset_succeeds); }
int toy_host_reset(scsi_cmnd*) {
  return eh_step("host reset", toy_driver_state.host_reset_succeeds);
}
int toy_slave_alloc(scsi_device* d) {
  toy_driver_state.add("slave_alloc " + std::to_string(d->id) + ":" + std::to_string(d->lun));
  return 0;
}

// Serves a read at any offset from a freshly formatted line. For "toy host 3\n", 11 bytes, offset
// 4 returns 7 bytes starting at "host"; an offset of 11 or more returns 0, the end. Writes are
// accepted and ignored.
int toy_proc_info(Scsi_Host* host, char* buffer, char** start, long offset, int length, int write) {
  if (write) return length;
  const int n = std::snprintf(buffer, static_cast<size_t>(length), "toy host %u\n", host->host_no);
  if (n <= offset) {
    *start = buffer + n;
    return 0;
  }
  *start = buffer + offset;
  return n - static_cast<int>(offset);
}

long show_commands(Scsi_Host* host, char* buf) {
  ctlr* h = *reinterpret_cast<ctlr**>(host->hostdata);
  // The largest 32-bit count needs 10 digits, a newline and a terminator, 12 bytes in all, so 20
  // never truncates.
  return std::snprintf(buf, 20, "%u\n", h->commands);
}
const scsi_host_attr attr_commands = {"commands", show_commands};
// The null entry ends the list.
const scsi_host_attr* const host_attrs[] = {&attr_commands, nullptr};

void toy_scan_start(Scsi_Host* host) {
  toy_driver_state.add("scan_start");
  toy_driver_state.add(scsi_add_device(host, 0, 0, 0) == 0 ? "added 0:0" : "add failed");
}
int toy_scan_finished(Scsi_Host*, unsigned long elapsed) {
  // Answers "not yet" once, as a driver still discovering does.
  toy_driver_state.add("scan_finished " + std::to_string(elapsed > 0));
  return elapsed > 0;
}

const scsi_host_template toy_template = {
    .name = "toy",
    .proc_name = "toy",
    .queuecommand = toy_queuecommand,
    .eh_abort_handler = toy_abort,
    .eh_device_reset_handler = toy_device_reset,
    .eh_bus_reset_handler = toy_bus_reset,
    .eh_host_reset_handler = toy_host_reset,
    .slave_alloc = toy_slave_alloc,
    .proc_info = toy_proc_info,
    .shost_attrs = host_attrs,
    .can_queue = 1,
    .this_id = -1,
    .sg_tablesize = 8,
    .max_sectors = 256,
    .cmd_per_lun = 1,
};

// Copies the plain template and adds the two scan hooks, so both variants share all other handlers
// and limits. toy_probe picks one by async_scan.
scsi_host_template make_async_template() {
  scsi_host_template t = toy_template;
  t.scan_start = toy_scan_start;
  t.scan_finished = toy_scan_finished;
  return t;
}
const scsi_host_template toy_async_template = make_async_template();

// Character device ---------------------------------------------------------------------------

long echo(void* user_record, bool) {
  // The record is a 64-bit address at byte 0 and a 32-bit length at byte 8. The data is reversed
  // in a kernel copy, so a failing read leaves the user's buffer unchanged.
  u8 rec[16];
  if (copy_from_user(rec, user_record, sizeof rec)) return -EFAULT;
  u64 buf = 0;
  u32 len = 0;
  std::memcpy(&buf, rec, 8);
  std::memcpy(&len, rec + 8, 4);
  // Bounds the allocation below, as the length comes from the caller.
  if (len == 0 || len > 65536) return -EINVAL;
  std::vector<u8> data(len);
  void* ubuf = reinterpret_cast<void*>(static_cast<uintptr_t>(buf));
  if (copy_from_user(data.data(), ubuf, len)) return -EFAULT;
  std::reverse(data.begin(), data.end());
  if (copy_to_user(ubuf, data.data(), len)) return -EFAULT;
  return 0;
}

long toy_ioctl(file*, unsigned cmd, unsigned long arg) {
  void* uarg = reinterpret_cast<void*>(arg);
  switch (cmd) {
    case toydrv::IOC_INFO: {
      const cred who = current_cred();
      // For the default ids the first field is 0x70111AF5, with the vendor in the low half.
      const toydrv::info_record r{
          static_cast<u32>(g_ctlr->pdev->vendor | g_ctlr->pdev->device << 16), g_ctlr->nvec,
          who.uid, who.admin ? 1u : 0u};
      return copy_to_user(uarg, &r, sizeof r) ? -EFAULT : 0;
    }
    case toydrv::IOC_ECHO:
      // Checked before any user memory is read.
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      return echo(uarg, false);
    default:
      return -ENOTTY;
  }
}

// The 32-bit record is widened into a 64-bit one in scratch user memory, as compat paths do.
long toy_compat_ioctl(file* f, unsigned cmd, unsigned long arg) {
  // The record size is part of the command number, so the 12-byte echo differs from the 16-byte
  // one. IOC_INFO has the same layout for both callers and passes straight through.
  if (cmd != toydrv::IOC_ECHO32)
    return cmd == toydrv::IOC_INFO ? toy_ioctl(f, cmd, arg) : -ENOIOCTLCMD;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  u8 rec32[12];
  if (copy_from_user(rec32, compat_ptr(static_cast<u32>(arg)), sizeof rec32)) return -EFAULT;
  u32 buf = 0;
  std::memcpy(&buf, rec32, 4);
  u8 rec64[16] = {};
  const u64 wide = buf;
  std::memcpy(rec64, &wide, 8);
  // Only the length moves, from byte 4 to byte 8; the reserved word stays zero.
  std::memcpy(rec64 + 8, rec32 + 4, 4);
  // echo() fetches its record with copy_from_user, so the widened one has to lie in user memory
  // too.
  void* scratch = compat_alloc_user_space(sizeof rec64);
  if (!scratch || copy_to_user(scratch, rec64, sizeof rec64)) return -EFAULT;
  return echo(scratch, true);
}

int toy_open(inode*, file*) { return 0; }
int toy_release(inode*, file*) { return 0; }

const file_operations toy_fops = {
    .open = toy_open,
    .release = toy_release,
    .ioctl = nullptr,
    .unlocked_ioctl = toy_ioctl,
    .compat_ioctl = toy_compat_ioctl,
};

// /proc ----------------------------------------------------------------------------------------

int toy_proc_read(char* page, char** start, long off, int count, int* eof, void* data) {
  auto* h = static_cast<ctlr*>(data);
  const int n =
      std::snprintf(page, static_cast<size_t>(count), "toy0: commands %u\nscratch 0x%08x\n",
                    h->commands, readl(h->regs + toy::REG_SCRATCH));
  *eof = 1;
  *start = page + std::min<long>(off, n);
  return off >= n ? 0 : n - static_cast<int>(off);
}

int toy_proc_write(file*, const char* buffer, unsigned long count, void* data) {
  auto* h = static_cast<ctlr*>(data);
  char text[64] = {};
  // Copying at most 63 bytes into the zeroed array keeps it terminated for sscanf.
  if (copy_from_user(text, buffer, std::min<unsigned long>(count, sizeof text - 1))) return -EFAULT;
  unsigned v = 0;
  // %i takes the base from the prefix, so "scratch 0x10" and "scratch 16" store the same value.
  if (std::sscanf(text, "scratch %i", reinterpret_cast<int*>(&v)) != 1) return -EINVAL;
  writel(v, h->regs + toy::REG_SCRATCH);
  // Reports the full count even when the text was cut at 63 bytes, so the writer does not send the
  // rest as another write.
  return static_cast<int>(count);
}

// PCI --------------------------------------------------------------------------------------------

void release(ctlr* h) {
  if (h->proc_dir) remove_proc_entry("toy", proc_root_driver());
  if (h->major > 0) unregister_chrdev(static_cast<unsigned>(h->major), "toy0");
  if (h->host) {
    // The host goes first, while interrupts and registers still work, because outstanding commands
    // complete through them.
    scsi_remove_host(h->host);
    scsi_host_put(h->host);
  }
  // Handlers are freed with the cookie they were requested with, before MSI-X is disabled and
  // before the registers they read are unmapped.
  for (unsigned i = 0; i < h->nvec; ++i) free_irq(h->entries[i].vector, &g_ctlr);
  if (h->pdev->msix_enabled) pci_disable_msix(h->pdev);
  if (h->regs) iounmap(h->regs);
  pci_release_regions(h->pdev);
  if (h->enabled) pci_disable_device(h->pdev);
}

// Acquires resources in order, with a single failure exit that hands the partly filled controller
// to release(). The inner braces keep the vector count's scope closed, since a goto may not jump
// into the scope of an initialised variable.
int toy_probe(pci_dev* pdev, const pci_device_id*) {
  auto* h = new ctlr;
  h->pdev = pdev;
  spin_lock_init(&h->lock);
  // Must precede request_irq: the handler reaches the controller through this pointer.
  g_ctlr = h;
  toy_driver_state.add("probe");
  int r = pci_enable_device(pdev);
  if (r) goto fail;
  h->enabled = true;
  pci_set_master(pdev);
  if ((r = pci_request_regions(pdev, "toy driver"))) goto fail;
  // Prefers 64-bit DMA addresses and falls back to 32-bit; the probe fails only if both are
  // refused.
  if (pci_set_dma_mask(pdev, DMA_BIT_MASK(64)) && pci_set_dma_mask(pdev, DMA_BIT_MASK(32))) {
    r = -EIO;
    goto fail;
  }
  h->regs =
      static_cast<u8*>(ioremap_nocache(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0)));
  if (!h->regs) {
    r = -ENOMEM;
    goto fail;
  }
  {
    // As many vectors as CPUs, fewer when the platform offers fewer.
    int want = std::min(8, num_online_cpus());
    for (int i = 0; i < 8; ++i) h->entries[i] = {0, static_cast<u16>(i)};
    // A positive result is the number of vectors that can be had, so the request is repeated with
    // it: asking for 8 and getting 4 back leads to a second call for 4. Zero means enabled,
    // negative is an error.
    while ((r = pci_enable_msix(pdev, h->entries, want)) > 0) {
      toy_driver_state.add("msix retry " + std::to_string(r));
      want = r;
    }
    if (r) goto fail;
    h->nvec = static_cast<unsigned>(want);
    toy_driver_state.vectors = h->nvec;
  }
  for (unsigned i = 0; i < h->nvec; ++i)
    if ((r = request_irq(h->entries[i].vector, toy_interrupt, IRQF_DISABLED, "toy", &g_ctlr))) {
      // Limits release() to the handlers really installed: if the request for index 3 fails, only
      // 0 to 2 are freed.
      h->nvec = i;
      goto fail;
    }
  h->host = scsi_host_alloc(async_scan ? &toy_async_template : &toy_template, sizeof(ctlr*));
  if (!h->host) {
    r = -ENOMEM;
    goto fail;
  }
  *reinterpret_cast<ctlr**>(h->host->hostdata) = h;
  h->host->max_channel = 0;
  h->host->max_id = 2;
  h->host->max_lun = 1;
  h->host->max_cmd_len = 16;
  // From here the mid-layer may call the template's handlers, so hostdata and the limits are
  // already in place.
  if ((r = scsi_add_host(h->host, pdev))) goto fail;
  h->major = register_chrdev(0, "toy0", &toy_fops);
  if (h->major < 0) {
    r = h->major;
    goto fail;
  }
  toy_driver_state.major = h->major;
  h->proc_dir = proc_mkdir("toy", proc_root_driver());
  // The /proc page is optional: if either entry cannot be created, the probe carries on without
  // it.
  if (proc_dir_entry* e = h->proc_dir ? create_proc_entry("toy0", 0644, h->proc_dir) : nullptr) {
    e->read_proc = toy_proc_read;
    e->write_proc = toy_proc_write;
    e->data = h;
  }
  toy_driver_state.host_no = static_cast<int>(h->host->host_no);
  pci_set_drvdata(pdev, h);
  // Comes last because scanning sends commands through toy_queuecommand and needs working
  // interrupts.
  scsi_scan_host(h->host);
  return 0;
fail:
  toy_driver_state.add("probe failed " + std::to_string(r));
  release(h);
  delete h;
  g_ctlr = nullptr;
  return r;
}

void toy_remove(pci_dev* pdev) {
  auto* h = static_cast<ctlr*>(pci_get_drvdata(pdev));
  toy_driver_state.add("remove");
  // With leak set, the controller struct is still freed, but its interrupts, regions, host and
  // device number stay taken.
  if (!leak) release(h);
  delete h;
  g_ctlr = nullptr;
}

// Matches any subsystem ids; the empty entry ends the table.
const pci_device_id toy_ids[] = {{toy::VENDOR, toy::DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
pci_driver toy_pci_driver = {"toy", toy_ids, toy_probe, toy_remove, nullptr, nullptr, nullptr};

int toy_init() { return pci_register_driver(&toy_pci_driver); }
void toy_exit() { pci_unregister_driver(&toy_pci_driver); }

const kmodule_param params[] = {
    {"leak", kparam_type::bool_, &leak, "forget to release resources at removal"},
    {"async_scan", kparam_type::bool_, &async_scan, "scan with scan_start / scan_finished"}};

}  // namespace

// The final 2 is the length of params and must change along with it.
extern "C" __attribute__((visibility("default")))
const kmodule_info zk_module_info = {KMODULE_ABI, "toy", toy_init, toy_exit, params, 2};
