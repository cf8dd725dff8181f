// The device table: the devices the SCSI host shows (volumes and passed-through optical drives),
// each known to the mid-layer by bus/target/lun and to the firmware by its 8-byte LUN address.
//
// Locking: the table, its count and the record's configuring flag change only under the ctlr
// lock; queuecommand reads it without the lock (entries move only under the lock).
#pragma once

#include "kernel/types.h"

struct zorva_ctlr_info;
struct scsi_device;
struct Scsi_Host;

inline constexpr u32 ZORVA_MAX_LUN = 22;
inline constexpr u32 ZORVA_TABLE_ROOM = 23;
inline constexpr u32 ZORVA_MAX_TABLES = 22;
inline constexpr u32 ZORVA_LUN_LIST_BYTES = 4096;
// Entries a 4,096-byte REPORT LUNS reply can carry after its 8-byte header.
inline constexpr u32 ZORVA_LUN_LIST_MAX = (ZORVA_LUN_LIST_BYTES - 8) / 8;
inline constexpr u32 ZORVA_ALWAYS_USED_TARGET = 21;
inline constexpr u8 RAID_LEVEL_UNKNOWN = 6;

inline constexpr int ZORVA_TYPE_PROCESSOR = 0x03;
inline constexpr int ZORVA_TYPE_RBC = 0x0D;

struct zorva_scsi_dev_t {
  int devtype;
  int bus, target, lun;
  u8 scsi3addr[8];
  int key;
  u8 device_id[16];
  char vendor[8];
  char model[16];
  u8 raid_level;
};

struct zorva_scsi_t {
  const char* name;
  int ndevices;
  zorva_scsi_dev_t dev[ZORVA_TABLE_ROOM];
};
extern zorva_scsi_t zorva_scsi[ZORVA_MAX_TABLES];

struct zorva_btl {
  int bus, target, lun;
};

inline bool scsi3addr_is_volume(const u8* a) { return (a[3] & 0xC0) == 0x40; }
inline bool scsi3addr_is_direct(const u8* a) { return a[3] == 0; }
inline int zorva_key(int bus, int target, int lun) {
  return ((bus & 0xFF) << 16) | ((target & 0xFF) << 8) | (lun & 0xFF);
}

void zorva_devtable_clear(u32 ctlr);
const char* raid_label(u8 code);
const char* scsi_device_type(int type);
// Type name as the add and removal lines print it ("Unknown" above 14).
const char* zorva_type_name(int type);
// Entry with that key, or null. Lock-free read (see Locking).
const zorva_scsi_dev_t* zorva_lookup_key(zorva_ctlr_info* h, int key);

// Copies the entry of a mid-layer device (found by channel, id, lun under the ctlr lock): entries
// move inside the table when others are deleted, so no pointer to one is kept.
bool zorva_entry_of(zorva_ctlr_info* h, const scsi_device* sdev, zorva_scsi_dev_t* out);

void zorva_scan_start(Scsi_Host* sh);
int zorva_scan_finished(Scsi_Host* sh, unsigned long elapsed);
int zorva_update_disk_devices(zorva_ctlr_info* h, int hostno);
int adjust_zorva_scsi_table(zorva_ctlr_info* h, int hostno, zorva_scsi_dev_t* list, int count);
int zorva_scsi_add_entry(zorva_ctlr_info* h, int hostno, const u8* scsi3addr, const u8* device_id,
                         int devtype, zorva_btl* added, int* nadded, u8 raid_level);
int zorva_slave_alloc(scsi_device* sdev);
void zorva_slave_destroy(scsi_device* sdev);
scsi_device* zorva_find_scsi_device(zorva_ctlr_info* h);
// Merges the logical and physical REPORT LUNS replies into the address list that the rescan
// examines (volumes, then directly attached devices, then the controller LUN), clamping every
// length to its buffer. Answers the number of addresses written to out (at most out_cap).
int zorva_merge_lun_lists(const u8* logical, const u8* physical, u8 (*out)[8], int out_cap,
                          int ctlr_no);
