/*
 * Gives each I/O case its starting state and hands it requests to queue. SetUp() clears the shared
 * elevator and drive records, then drives() boots, scans and fills in the drive table, so limits
 * set before that call are overwritten. Requests live in the fixture's deques, where adding at the
 * end moves no earlier element, so pointers from req() hold for the whole case.
 */
#include "hw/scsi.h"
#include "io_bench.h"

#include <new>

#include "firmware/io/drive_schedule.h"
#include "firmware/io/elevator.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"

namespace iotest {

void io_test::SetUp() {
  pal_test::SetUp();
  // Rebuilds the global in place, which forgets anything still queued; it comes before
  // elevator_init() so that nothing set there is wiped.
  new (&ElevatorVars) elevator_vars{};
  WaitPhysicalList = {};
  elevator_init();
  one_sec_tick = 0;
  io_requests_completed = 0;
  for (u8& c : bus_reset_delay_counter) c = 0;
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    drive_parms& d = drive_params[i];
    d.qdepth_limit = 0;
    d.rpm = 0;
    d.media_error_count = 0;
    d.cached_sectors_read = d.cached_sectors_written = 0;
  }
}

void io_test::TearDown() { pal_test::TearDown(); }

void io_test::drives(u8 n, u16 qdepth_limit, u32 rpm) {
  boot();
  sata_drives_on_scan(n);
  // A failure returns from this function only; the caller runs on unless it checks
  // HasFatalFailure().
  ASSERT_EQ(scan(), 0u);
  for (u8 i = 0; i < n; ++i) {
    drive_params[i].drive_present = 1;
    drive_params[i].qdepth_limit = qdepth_limit;
    drive_params[i].rpm = rpm;
  }
}

physical_request* io_test::req(const request_shape& s) {
  logical_request& l = lreqs_.emplace_back();
  l.request_type = s.request_type;
  l.wake_id = s.wake_id;
  l.host.parent = s.host ? &host_header_ : nullptr;
  // Completion counts each request off its logical request and frees it: the count never runs
  // out here, and a bound request is never given to the pool.
  l.physical_count = 1u << 30;
  physical_request& r = preqs_.emplace_back();
  r.flags = PREQ_FLAG_BOUND;
  r.logical = &l;
  r.actual_drive = s.drive;
  // Keeps the low byte: drive 0x102 becomes 2 here.
  r.drive = static_cast<u8>(s.drive);
  r.block = s.block;
  r.originator_code = s.originator;
  r.cdb[0] = s.opcode;
  // Reads and writes as the mappers build them: the CDB with its block and count.
  if (s.opcode == hw::SCSI_READ_10 || s.opcode == hw::SCSI_WRITE_10 ||
      s.opcode == hw::SCSI_READ_16 || s.opcode == hw::SCSI_WRITE_16) {
    // ASSERT needs a void function, so a failure is recorded and the request still returned.
    EXPECT_TRUE(preq_set_rw_cdb(&r, s.opcode, s.block, s.blocks));  // a macro with its own if
  }
  return &r;
}

std::vector<physical_request*> io_test::drain(u32 d) {
  std::vector<physical_request*> out;
  while (physical_request* r = elevator_dequeue(d)) out.push_back(r);
  return out;
}

// Writes through the result change the record itself; unit must be below RIS_UNITS.
u8* unit_cfg(ris_record* record, u32 unit) {
  return record->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG;
}

std::unique_ptr<ris_record> unit_record(u32 units, u32 blocks_per_row) {
  auto rec = std::make_unique<ris_record>();
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    ris_ld_view ld{unit_cfg(rec.get(), u)};
    ld.set<ris_ld::volume_state>(u < units ? VOLUME_STATE_OK : VOLUME_STATE_UNUSED);
    if (u >= units) continue;
    ld.set<ris_ld::blocks_per_row>(blocks_per_row);
    // Identity map: entry 3 holds 3, so no spare stands in.
    for (u32 d = 0; d < ris_ld::spare_map::count; ++d)
      (void)ld.set<ris_ld::spare_map>(d, static_cast<u8>(d));
  }
  return rec;
}

std::vector<u64> blocks_of(const std::vector<physical_request*>& v) {
  std::vector<u64> b;
  for (const physical_request* r : v) b.push_back(r->block);
  return b;
}

}  // namespace iotest
