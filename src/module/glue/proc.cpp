// /proc pages of the disk controller and the console write channel.
#include "glue/proc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "glue/devtable.h"
#include "interface/firmware_entry.h"
#include "glue/midlayer.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/procfs.h"
#include "kernel/uaccess.h"

namespace {

constexpr const char* PROC_DIR = "zorva";
constexpr const char* PROC_ENTRY = "zorva0";
constexpr const char* TRUNCATED = "Output truncated to avoid buffer overflow.\n";
constexpr const char* SOB_ON = "enable serial output buffer";
constexpr const char* SOB_OFF = "disable serial output buffer";
constexpr u32 WRITE_MAX = 256;
constexpr int LINE_ROOM = 80;
constexpr size_t PROC_LINE_MAX = 256;
constexpr unsigned PROC_MODE = 0644;

proc_dir_entry* proc_zorva = nullptr;
proc_dir_entry* pde = nullptr;
zorva_ctlr_info* pde_ctlr = nullptr;

bool shown(const zorva_scsi_dev_t& e) {
  return e.devtype == TYPE_DISK || e.devtype == ZORVA_TYPE_RBC;
}

char printable(char c) { return (c >= 0x20 && c < 0x7F) ? c : ' '; }

}  // namespace

int zorva_proc_info(Scsi_Host* sh, char* buffer, char** start, long offset, int length,
                    int write_flag) {
  zorva_ctlr_info* h = ml_host_ctlr(sh);
  if (!h) return -EINVAL;
  if (length <= LINE_ROOM) return 0;
  int pos = std::snprintf(buffer, static_cast<size_t>(length), "%s (v %s - %sOEM)\n", ZORVA_BANNER,
                          ZORVA_VERSION, "1");
  if (write_flag) return 0;
  const int limit = length - LINE_ROOM;
  pos += std::snprintf(buffer + pos, static_cast<size_t>(length - pos),
                       "zorva%d: SCSI host: %d nr_cmds: %d\n", h->ctlr, sh->host_no, h->nr_cmds);
  pos = std::min(pos, limit);
  const zorva_scsi_t& t = zorva_scsi[h->ctlr % ZORVA_MAX_TABLES];
  for (int i = 0; i < t.ndevices && pos + LINE_ROOM + 1 <= length; ++i) {
    const zorva_scsi_dev_t& e = t.dev[i];
    if (!shown(e)) continue;
    const u8* a = e.scsi3addr;
    const int room = limit - pos;
    if (room <= 0) break;
    const int n =
        std::snprintf(buffer + pos, static_cast<size_t>(room),
                      "c%db%dt%dl%d %02d 0x%02x%02x%02x%02x%02x%02x%02x%02x\n", sh->host_no, e.bus,
                      e.target, e.lun, e.devtype, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    pos += std::min(n, room - 1);
  }
  const int p = std::min(pos, limit);
  if (p < offset) {
    *start = buffer + p;
    return 0;
  }
  *start = buffer + offset;
  return p - static_cast<int>(offset);
}

int zorva_proc_get_info(char* page, char** start, long offset, int count, int* eof, void* data) {
  auto* h = static_cast<zorva_ctlr_info*>(data);
  if (!h) return -EINVAL;
  const int reserve = static_cast<int>(std::strlen(TRUNCATED)) + 1;
  // The busy flag is the record's, set under the controller lock everywhere.
  os_services.OS_AcquireSpinLock(&h->lock);
  const bool busy = h->busy != 0;
  if (!busy) h->busy = 1;
  os_services.OS_ReleaseSpinLock(&h->lock);
  if (busy) return -EBUSY;
  const zorva_scsi_t& t = zorva_scsi[h->ctlr % ZORVA_MAX_TABLES];
  int logical = 0;
  for (int i = 0; i < t.ndevices; ++i)
    if (t.dev[i].devtype == TYPE_DISK) ++logical;
  char adapter[16];
  std::snprintf(adapter, sizeof adapter, "scsi%u", h->scsi_host ? h->scsi_host->host_no : 0);
  const char* fw = h->firmware_version;
  int pos = std::snprintf(
      page, static_cast<size_t>(count),
      "%s: QX Kestrine Lumarc %s Controller\nBoard ID: 0x%08lx\nFirmware Version: %c%c%c%c\n"
      "IRQ: %d\nVMkernel device name: %s\nDriver Version: %s\nDriver Build: %s\n"
      "Logical drives: %d\nCurrent # commands on controller: %d\n"
      "Max # commands on controller since init: %d\n",
      h->devname, h->board_name ? h->board_name : "", static_cast<unsigned long>(h->board_id),
      printable(fw[0]), printable(fw[1]), printable(fw[2]), printable(fw[3]), h->intr[0], adapter,
      ZORVA_BANNER, "0", logical, atomic_read(&h->commands_outstanding),
      atomic_read(&h->max_outstanding));
  pos = std::clamp(pos, 0, count);
  for (int i = 0; i < t.ndevices; ++i) {
    zorva_scsi_dev_t& e = zorva_scsi[h->ctlr % ZORVA_MAX_TABLES].dev[i];
    if (!shown(e)) continue;
    if (e.raid_level > 5) e.raid_level = RAID_LEVEL_UNKNOWN;
    char line[PROC_LINE_MAX];
    const int n = std::snprintf(
        line, sizeof line, "zorva%d/C%d:B%d:T%d:L%d\t%s:C0:T%d:L%d\t%s\t%.*s\tRAID %s\n", h->ctlr,
        h->scsi_host ? h->scsi_host->host_no : 0, e.bus, e.target, e.lun, adapter, e.target, e.lun,
        scsi_device_type(e.devtype), 16, e.model, raid_label(e.raid_level));
    const int len = std::min<int>(n, static_cast<int>(sizeof line) - 1);
    if (pos + len > count - reserve) {
      pos += std::snprintf(page + pos, static_cast<size_t>(count - pos), "%s", TRUNCATED);
      pos = std::min(pos, count);
      break;
    }
    std::memcpy(page + pos, line, static_cast<size_t>(len));
    pos += len;
  }
  *eof = 1;
  os_services.OS_AcquireSpinLock(&h->lock);
  h->busy = 0;
  os_services.OS_ReleaseSpinLock(&h->lock);
  // A read past the text gets nothing (not a negative count).
  if (offset >= pos) {
    *start = page + pos;
    return 0;
  }
  *start = page + offset;
  return std::min(count, pos - static_cast<int>(offset));
}

int zorva_proc_write(file*, const char* text, unsigned long length, void*) {
  char buf[WRITE_MAX + 1] = {};
  const unsigned long n = std::min<unsigned long>(length, WRITE_MAX);
  if (copy_from_user(buf, text, n)) return -EFAULT;
  if (std::strncmp(buf, SOB_ON, std::min<unsigned long>(std::strlen(SOB_ON), length)) == 0) {
    printk("<6>zorva: Turning on ctlr logging\n");
    firmware_entry.firmware_serial_output_logging(true);
  } else if (std::strncmp(buf, SOB_OFF, std::min<unsigned long>(std::strlen(SOB_OFF), length)) ==
             0) {
    printk("<6>zorva: Turning off ctlr logging\n");
    firmware_entry.firmware_serial_output_logging(false);
  } else if (firmware_entry.host_cli_pass_through(
                 buf, static_cast<u32>(std::min<unsigned long>(length, 0xFFFFFFFFul))) != 0) {
    return -EFAULT;
  }
  return static_cast<int>(length);
}

void zorva_proc_init(zorva_ctlr_info* h) {
  if (!proc_zorva) {
    proc_zorva = proc_mkdir(PROC_DIR, proc_root_driver());
    if (!proc_zorva) {
      printk("zorva_proc_init: Failed to mkdir for proc info: %s\n", PROC_DIR);
      return;
    }
  }
  if (pde) return;
  pde = create_proc_entry(PROC_ENTRY, PROC_MODE, proc_zorva);
  if (!pde) {
    printk("zorva_proc_init: Failed to create_proc_read_entry for proc info: %s\n", PROC_ENTRY);
    return;
  }
  pde->read_proc = zorva_proc_get_info;
  pde->write_proc = zorva_proc_write;
  pde->data = h;
  pde_ctlr = h;
}

int zorva_cleanup_procfs() {
  if (flag_zorva_shutdown_started) return 0;
  if (proc_zorva) {
    if (pde) remove_proc_entry(PROC_ENTRY, proc_zorva);
    remove_proc_entry(PROC_DIR, proc_root_driver());
  }
  pde = nullptr;
  pde_ctlr = nullptr;
  proc_zorva = nullptr;
  return 0;
}

void zorva_cleanup_procfs_for(zorva_ctlr_info* h) {
  if (pde_ctlr == h || (!pde && proc_zorva)) zorva_cleanup_procfs();
}
