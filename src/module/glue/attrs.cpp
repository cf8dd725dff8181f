// The SCSI host template and the host and device attributes.
#include <cstdio>

#include "glue/devtable.h"
#include "glue/ioctl.h"
#include "glue/midlayer.h"
#include "glue/proc.h"
#include "hw/scsi.h"
#include "kernel/errno.h"
#include "kernel/mem.h"

namespace {

constexpr size_t HOST_ATTR_MAX = 20;
constexpr size_t LUNID_MAX = 20;
constexpr size_t UNIQUE_ID_MAX = 34;
constexpr size_t RAID_LEVEL_MAX = PAGE_SIZE;

long show_firmware_revision(Scsi_Host* sh, char* buf) {
  zorva_ctlr_info* h = ml_host_ctlr(sh);
  if (!h || !h->inquiry_data) return 0;
  const u8* v = h->inquiry_data + hw::SCSI_INQ_REVISION;
  return std::snprintf(buf, HOST_ATTR_MAX, "%c%c%c%c%c\n", v[0], v[1], v[2], v[3], v[4]);
}

long show_commands_outstanding(Scsi_Host* sh, char* buf) {
  zorva_ctlr_info* h = ml_host_ctlr(sh);
  return std::snprintf(buf, HOST_ATTR_MAX, "%d\n", h ? atomic_read(&h->commands_outstanding) : 0);
}

long show_transport_mode(Scsi_Host*, char* buf) {
  return std::snprintf(buf, HOST_ATTR_MAX, "%s\n", "performant");
}

long show_resettable(Scsi_Host*, char* buf) { return std::snprintf(buf, HOST_ATTR_MAX, "%d\n", 0); }

long show_raid_level(scsi_device* sdev, char* buf) {
  zorva_scsi_dev_t e;
  if (!zorva_entry_of(ml_host_ctlr(sdev->host), sdev, &e)) return -ENODEV;
  if (e.scsi3addr[3] < 0x40) return std::snprintf(buf, RAID_LEVEL_MAX, "N/A\n");
  return std::snprintf(buf, RAID_LEVEL_MAX, "RAID %s\n", raid_label(e.raid_level));
}

long show_lunid(scsi_device* sdev, char* buf) {
  zorva_scsi_dev_t e;
  if (!zorva_entry_of(ml_host_ctlr(sdev->host), sdev, &e)) return -ENODEV;
  const u8* a = e.scsi3addr;
  return std::snprintf(buf, LUNID_MAX, "0x%02x%02x%02x%02x%02x%02x%02x%02x\n", a[0], a[1], a[2],
                       a[3], a[4], a[5], a[6], a[7]);
}

long show_unique_id(scsi_device* sdev, char* buf) {
  zorva_scsi_dev_t e;
  if (!zorva_entry_of(ml_host_ctlr(sdev->host), sdev, &e)) return -ENODEV;
  const u8* d = e.device_id;
  return std::snprintf(buf, UNIQUE_ID_MAX,
                       "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X\n", d[0],
                       d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12],
                       d[13], d[14], d[15]);
}

const scsi_host_attr attr_firmware_revision{"firmware_revision", show_firmware_revision};
const scsi_host_attr attr_commands_outstanding{"commands_outstanding", show_commands_outstanding};
const scsi_host_attr attr_transport_mode{"transport_mode", show_transport_mode};
const scsi_host_attr attr_resettable{"resettable", show_resettable};
const scsi_host_attr* const zorva_shost_attrs[] = {&attr_firmware_revision,
                                                   &attr_commands_outstanding, &attr_transport_mode,
                                                   &attr_resettable, nullptr};

const scsi_device_attr attr_raid_level{"raid_level", show_raid_level};
const scsi_device_attr attr_lunid{"lunid", show_lunid};
const scsi_device_attr attr_unique_id{"unique_id", show_unique_id};
const scsi_device_attr* const zorva_sdev_attrs[] = {&attr_raid_level, &attr_lunid, &attr_unique_id,
                                                    nullptr};

}  // namespace

const scsi_host_template zorva_driver_template = [] {
  scsi_host_template t{};
  t.name = "zorva";
  t.proc_name = "zorva";
  t.queuecommand = zorva_scsi_queue_command;
  t.eh_abort_handler = zorva_eh_abort_handler;
  t.eh_device_reset_handler = zorva_eh_device_reset_handler;
  t.eh_bus_reset_handler = zorva_eh_bus_reset_handler;
  t.slave_alloc = zorva_slave_alloc;
  t.slave_destroy = zorva_slave_destroy;
  t.scan_start = zorva_scan_start;
  t.scan_finished = zorva_scan_finished;
  t.proc_info = zorva_proc_info;
  t.ioctl = zorva_ioctl;
  t.compat_ioctl = zorva_compat_ioctl;
  t.shost_attrs = zorva_shost_attrs;
  t.sdev_attrs = zorva_sdev_attrs;
  t.this_id = -1;
  return t;
}();
