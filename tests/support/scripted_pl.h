// A scripted physical layer for the PAL: it fills a root's CallIn and vcallout tables, reports
// the devices a test describes (SATA and SAS drives, expanders, SEPs, several paths), records
// what the firmware sends it and completes requests and task management as the test says.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "firmware/pal/pal.h"
#include "firmware/runtime/physical_request.h"

namespace scripted {

struct tm_call {
  u32 slot;  // the CallIn slot number
  u64 handle;
};

// An expander as its SMP answers describe it.
struct smp_phy {
  bool vacant = false;
  bool vacant_unless_zone_ignored = false;  // answers only with the ignore-zone-group bit
  u8 connector_type = 0;
  u8 connector_index = 0;
  u8 bay = 0;
  u32 invalid_dword = 0;
  u32 disparity = 0;
};
struct smp_expander {
  u8 num_phys = 12;
  bool long_response = true;
  bool table_to_table = false;
  bool zoning = false;
  bool sas11_format = true;
  u64 enclosure_id = 0x5000000000ABC000ull;
  std::string vendor = "QXVENDOR", product = "EXP-36", revision = "0102";
  u8 component_revision = 7;
  std::vector<smp_phy> phys = std::vector<smp_phy>(12);
  std::vector<std::vector<u8>> requests;  // every request frame received, bytes 0..11
};

struct layer {
  pal_root* root = nullptr;
  std::deque<pal_dev_base_info> devices;      // stable addresses: events keep pointers to them
  std::vector<pal_dev_base_info*> scan_list;  // reported by scan_device
  std::vector<physical_request*> sent;
  std::vector<tm_call> tm_calls;
  std::vector<u64> removed_handles;
  std::vector<u64> sgpio_updates;
  std::vector<pal_phy_setting> phy_requests;
  u32 scan_calls = 0;
  u32 scan_result = 0;
  u32 reset_target_result = 0;
  u32 configure_result = 0;
  bool fill_configure = false;
  bool fill_it_nexus = false;
  // Filled before init: abort_task and abort_task_set (recorded in tm_calls as slots 4 and 5,
  // answering abort_task_result),
  // reset_all_ports (slot 9: bus in the handle, answering reset_all_ports_result) and
  // dump_adapter_info (counted).
  bool fill_abort_task = false;
  bool fill_reset_all_ports = false;
  bool fill_dump_adapter_info = false;
  u32 abort_task_result = 0;
  u32 reset_all_ports_result = 0;
  u32 adapter_info_dumps = 0;
  u8 missed_after_scan = 0;  // DiscoveryMissedDevices left by a scan
  // Physical-layer logs: get_log / list_logs are filled when fill_logs is set before init.
  bool fill_logs = false;
  // Devices that answer by themselves: SMP frames by expanders, LOG SENSE 18h by SAS drives and
  // RECEIVE DIAGNOSTIC RESULTS pages 1 and 2 by SEPs, keyed by handle. A request to any of them
  // completes at once; other requests wait for the test.
  std::map<u64, smp_expander> expanders;
  std::map<u64, std::vector<u8>> log_page_18;
  std::map<u64, std::map<u8, std::vector<u8>>> ses_pages;
  // Controller phy link counters {invalid DWORD, running disparity} by phy; the CSMI slot is
  // filled when fill_csmi is set before init.
  bool fill_csmi = false;
  std::map<u32, std::pair<u32, u32>> ctlr_phy_errors;
  std::vector<std::vector<u8>> logs;
  std::vector<std::string> log_names;
};

// The layer of a root (0 or 1); reset() forgets every layer.
layer& pl(u8 root_index);
void reset();

// The init routine a root's CallOut.pl_init runs.
u32 init(pal_root* root, u32 arg);

// Fixture records.
pal_dev_base_info sata_drive(u8 root_index, u8 logical_phy, u64 handle);
pal_dev_base_info sas_drive(u8 root_index, u64 sas_address, u64 parent_handle, u32 parent_phy,
                            u64 handle, u32 dev_phy_map = 1);
pal_dev_base_info expander(u8 root_index, u64 sas_address, u16 num_phys, u64 handle,
                           u32 ctlr_phy_map, u16 hops = 1, u64 parent_handle = 0,
                           u32 parent_phy = 0);
pal_dev_base_info sep(u8 root_index, u64 sas_address, u64 parent_handle, u32 parent_phy,
                      u64 handle);

// Keeps a record for the layer and returns its stable address.
pal_dev_base_info* keep(u8 root_index, const pal_dev_base_info& b);
// Adds a record to what the next scan reports.
pal_dev_base_info* on_scan(u8 root_index, const pal_dev_base_info& b);

// Up-calls as a physical layer makes them.
void report_added(u8 root_index, pal_dev_base_info* b);
void report_removed(u8 root_index, u64 handle);
void report_event(u8 root_index, u8 type, u64 handle);
void complete(physical_request* r, u8 driver_status, u8 scsi_status = SCSI_STATUS_GOOD);
void task_mgmt_done(u8 root_index, u64 handle, u32 code);

void set_wwn(u8* wwn, u64 sas_address);

// Builders of answers.
std::vector<u8> protocol_log_page(u64 sas_address, u32 invalid, u32 disparity, u32 lods, u32 prp);

}  // namespace scripted
