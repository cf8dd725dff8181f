// The state of a unit as the host's tools read it, on a booted machine with file-backed drives:
// the volume's INQUIRY page 0xC3, the identify-controller reply (its activity bits, expansion
// status and present-drive maps) and the volume entry of the periodic-sampling reply. A RAID 1
// unit is taken through its states by the drive model (members pulled, a blank drive put in a
// bay, the rebuild slowed down on its writes, the host's pause of background work), and in each
// state the three replies are decoded here from their byte layouts and checked against one table
// of what each state must show. States no drive event makes (a configuration this board cannot
// run, a queued expansion, an abnormal configuration) are put into the loaded record under the
// firmware's lock, as the load or the configuration commands leave them.
#include <functional>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "firmware/pal/drive_params.h"
#include "rebuild_fixture.h"

namespace {

constexpr u8 FAILED = 1, NEEDS_REBUILD = 4, REBUILDING = 5;
constexpr u8 NOT_AVAILABLE = 11, NEEDS_EXPAND = 12, CONFIG_NOT_SUPPORTED = 27;
constexpr u8 OVK_INIT = 0x1A, BKGND_DISABLE = 0x98, BKGND_ENABLE = 0x99;
constexpr u32 SAMPLING_VOLUMES = 0x20000;  // the periodic-sampling mask's volume section
constexpr u16 SAMPLING_BUFFER = 1024;
constexpr u32 WRITTEN = 4096;
const level_case MIRROR = {"raid1", 2, 2, 1, 2, 1};

u16 get16(const std::vector<u8>& b, u32 at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }
u32 get32(const std::vector<u8>& b, u32 at) {
  return get16(b, at) | static_cast<u32>(get16(b, at + 2)) << 16;
}
u32 get_be32(const std::vector<u8>& b, u32 at) {
  return static_cast<u32>(b[at]) << 24 | static_cast<u32>(b[at + 1]) << 16 |
         static_cast<u32>(b[at + 2]) << 8 | b[at + 3];
}

// ---- the test's decoders, from the reply layouts ---------------------------------------------
// INQUIRY page 0xC3 of a volume (12 bytes): byte 1 the page, bytes 2-3 its length (8, big-endian),
// byte 4 the host-visible unit status, bytes 8-11 the extra value (big-endian).
struct unit_status_page {
  u8 peripheral = 0xFF, page = 0;
  u16 length = 0;
  u8 status = 0xFF;
  u32 extra = 0xFFFFFFFF;
  u8 reserved = 0xFF;  // bytes 5-7 ORed
};
unit_status_page decode_c3(const std::vector<u8>& r) {
  unit_status_page p;
  if (r.size() < 12) return p;
  p.peripheral = r[0];
  p.page = r[1];
  p.length = static_cast<u16>(r[2] << 8 | r[3]);
  p.status = r[4];
  p.reserved = static_cast<u8>(r[5] | r[6] | r[7]);
  p.extra = get_be32(r, 8);
  return p;
}

// Identify controller (341 bytes, little-endian): offset 0 the configured volume count, 43 the
// expansion status (0x80 added while a rebuild runs), 54 and 325 the present-drive maps (two
// words, drive 16g + n in bit n of word g), 102 the activity bits, 196 the reply size.
struct controller_activity {
  u8 volumes = 0xFF, expansion_status = 0xFF;
  u16 present[2] = {0xFFFF, 0xFFFF}, present_again[2] = {0xFFFF, 0xFFFF};
  u16 activity = 0xFFFF;
  u32 reply_size = 0;
};
constexpr u16 REBUILD_NEEDED = 1u << 0, REBUILD_RUNNING = 1u << 1, EXPAND_NEEDED = 1u << 2,
              EXPAND_RUNNING = 1u << 3;
constexpr u8 EXPANSION_REBUILD_RUNNING = 0x80;
controller_activity decode_identify(const std::vector<u8>& r) {
  controller_activity c;
  if (r.size() < bmic::ID_CTLR_SIZE) return c;
  c.volumes = r[0];
  c.expansion_status = r[43];
  for (u32 g = 0; g < 2; ++g) {
    c.present[g] = get16(r, 54 + 2 * g);
    c.present_again[g] = get16(r, 325 + 2 * g);
  }
  c.activity = get16(r, 102);
  c.reply_size = get32(r, 196);
  return c;
}

// Periodic sampling with only the volume section asked for: a 16-byte header (version 9 at 0,
// bytes used at 8), the controller section in its empty form (u32 4), then the volume section's
// head (u32 length, u16 count, u16 entry size 40) and its entries: unit at 0, flags at 2 (bit 0 an
// expansion is pending), fault tolerance at 22, the reported state at 24.
struct sampled_volume {
  u16 unit = 0xFFFF, flags = 0xFFFF;
  u8 fault_tolerance = 0xFF, state = 0xFF;
};
struct sampled_volumes {
  u16 version = 0;
  u32 controller_section = 0;
  u16 entry_size = 0;
  std::vector<sampled_volume> volumes;
};
sampled_volumes decode_sampling(const std::vector<u8>& r) {
  sampled_volumes s;
  s.version = get16(r, 0);
  s.controller_section = get32(r, 16);
  const u32 head = 20;
  const u32 length = get32(r, head);
  const u16 count = get16(r, head + 4);
  s.entry_size = get16(r, head + 6);
  if (s.entry_size != 40 || length != 8u + count * 40u || head + length > r.size()) return s;
  for (u32 i = 0; i < count; ++i) {
    const u32 e = head + 8 + i * 40;
    s.volumes.push_back({get16(r, e), get16(r, e + 2), r[e + 22], r[e + 24]});
  }
  return s;
}

// What a unit in a state must show: the state the host is told, the drives present, and the
// activity the controller reports.
struct state_row {
  const char* name;
  u8 status;          // page 0xC3 byte 4 and the sampled volume state
  u16 present;        // drives 0-15
  bool needs_rebuild; // activity bit 0
  bool rebuilding;    // activity bit 1, expansion status 0x80
  bool expand_queued; // the sampled volume's flag bit 0
  u16 expand_activity = 0;  // activity bits 2 and 3
};

class unit_status_machine : public rebuild_machine {
 protected:
  // A BMIC command to the controller; `data` read back when it goes to the host.
  u16 bmic_command(u8 opcode, bool to_host, u32 block, std::vector<u8>* data) {
    std::vector<u8> empty;
    std::vector<u8>& buffer = data ? *data : empty;
    const std::vector<u8> cdb =
        bmic::cdb(opcode, to_host, block, static_cast<u16>(buffer.size()));
    ztest::passthru_answer a = ztest::passthru(
        dev_, {}, cdb, buffer.empty() ? CISS_XFER_NONE : CISS_XFER_READ, buffer);
    EXPECT_EQ(a.rc, 0);
    if (data) *data = std::move(a.data);
    return a.command_status;
  }

  std::vector<u8> page_c3() {
    const u8 cdb[6] = {0x12, 0x01, 0xC3, 0, 12, 0};
    std::vector<u8> reply(12, 0xEE);
    scatterlist sg{};
    sg_set_buf(&sg, reply.data(), 12);
    EXPECT_EQ(scsi_execute(v_, cdb, 6, DMA_FROM_DEVICE, &sg, 1, 12, nullptr, nullptr,
                           SCSI_DEFAULT_TIMEOUT_TICKS, 0),
              0);
    return reply;
  }

  // The three replies against the row.
  void expect_state(const state_row& r) {
    SCOPED_TRACE(r.name);
    const unit_status_page p = decode_c3(page_c3());
    EXPECT_EQ(p.page, 0xC3);
    EXPECT_EQ(p.length, 8);
    EXPECT_EQ(p.status, r.status);
    EXPECT_EQ(p.reserved, 0);
    EXPECT_EQ(p.extra, 0u);

    std::vector<u8> id(bmic::ID_CTLR_SIZE, 0xEE);
    ASSERT_EQ(bmic_command(bmic::OP_ID_CTLR, true, 0, &id), 0);
    const controller_activity c = decode_identify(id);
    EXPECT_EQ(c.reply_size, bmic::ID_CTLR_SIZE);
    EXPECT_EQ(c.volumes, 1);
    EXPECT_EQ(c.present[0], r.present);
    EXPECT_EQ(c.present_again[0], r.present);
    EXPECT_EQ(c.present[1], 0);
    const u16 rebuild_bits = (r.needs_rebuild ? REBUILD_NEEDED : 0) |
                             (r.rebuilding ? REBUILD_RUNNING : 0);
    EXPECT_EQ(c.activity & (REBUILD_NEEDED | REBUILD_RUNNING), rebuild_bits)
        << "activity 0x" << std::hex << c.activity;
    EXPECT_EQ(c.activity & (EXPAND_NEEDED | EXPAND_RUNNING), r.expand_activity)
        << "activity 0x" << std::hex << c.activity;
    // The expansion status carries the rebuild bit over the expansion's disable code (which
    // the expansion tests check).
    EXPECT_EQ(c.expansion_status & EXPANSION_REBUILD_RUNNING,
              r.rebuilding ? EXPANSION_REBUILD_RUNNING : 0);

    std::vector<u8> sample(SAMPLING_BUFFER, 0xEE);
    ASSERT_EQ(bmic_command(OVK_INIT, true, SAMPLING_VOLUMES, &sample), 0);
    const sampled_volumes s = decode_sampling(sample);
    EXPECT_EQ(s.version, 9);
    EXPECT_EQ(s.controller_section, 4u);
    ASSERT_EQ(s.volumes.size(), 1u);
    EXPECT_EQ(s.volumes[0].unit, 0);
    EXPECT_EQ(s.volumes[0].fault_tolerance, MIRROR.fault_tolerance);
    EXPECT_EQ(s.volumes[0].state, r.status);
    EXPECT_EQ(s.volumes[0].flags & 1, r.expand_queued ? 1 : 0);
  }

  void add_fault(u32 port, const std::string& words) {
    emu::sata_fault_rule rule;
    std::string error;
    ASSERT_TRUE(emu::sata_parse_fault(words, &rule, &error)) << error;
    emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, port), rule);
  }

  // Changes the loaded record under the firmware's lock.
  void poke(const std::function<void(ris_record*)>& change) {
    mrv_guard lock;
    ASSERT_NE(ris_current(), nullptr);
    change(ris_current());
  }
};

// One RAID 1 unit through its life: whole, a member pulled, a blank drive in its bay while the
// host holds background work, the rebuild running (slowed down on the new member's writes), whole
// again, then both members pulled.
TEST_F(unit_status_machine, every_state_of_a_mirror_shows_in_inquiry_identify_and_sampling) {
  const state_row OK_ROW = {"ok", OK, 0b11, false, false, false};
  const state_row DEGRADED_ROW = {"degraded", DEGRADED, 0b01, false, false, false};
  const state_row NEEDS_REBUILD_ROW = {"needs rebuild", NEEDS_REBUILD, 0b11, true, false, false};
  const state_row REBUILDING_ROW = {"rebuilding", REBUILDING, 0b11, false, true, false};
  const state_row OK_AGAIN_ROW = {"ok after the rebuild", OK, 0b11, false, false, false};
  const state_row FAILED_ROW = {"failed", FAILED, 0b00, false, false, false};

  start(2);
  if (HasFatalFailure()) return;
  make_unit(MIRROR, WRITTEN);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_state(OK, 60));
  expect_state(OK_ROW);

  pull(1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_state(DEGRADED)) << "the unit is " << int(state_now());
  ASSERT_TRUE(ztest::wait_for([] { return !drive_params[1].drive_present; }, 60 * HZ));
  expect_state(DEGRADED_ROW);

  // The host holds background work: the unit waits for its rebuild.
  ASSERT_EQ(bmic_command(BKGND_DISABLE, false, 0, nullptr), 0);
  insert_blank(1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_state(NEEDS_REBUILD)) << "the unit is " << int(state_now());
  ASSERT_TRUE(ztest::wait_for([] { return drive_params[1].drive_present != 0; }, 60 * HZ));
  expect_state(NEEDS_REBUILD_ROW);

  // Every write to the new member takes 8 s: the rebuild stays running while it is looked at.
  add_fault(1, "slow delay=8000 op=0x61");
  if (HasFatalFailure()) return;
  ASSERT_EQ(bmic_command(BKGND_ENABLE, false, 0, nullptr), 0);
  ASSERT_TRUE(wait_state(REBUILDING)) << "the unit is " << int(state_now());
  // The rebuild counts as running before the unit shows REBUILDING.
  EXPECT_NE(load_relaxed(RunFlags.rebuild_in_progress), 0);
  expect_state(REBUILDING_ROW);

  emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, 1));
  ASSERT_TRUE(wait_state(OK, 900)) << "the unit is " << int(state_now());
  ASSERT_TRUE(ztest::wait_for([] { return !load_relaxed(RunFlags.rebuild_in_progress); }, 60 * HZ));
  expect_state(OK_AGAIN_ROW);

  pull(0);
  if (HasFatalFailure()) return;
  pull(1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_state(FAILED)) << "the unit is " << int(state_now());
  ASSERT_TRUE(ztest::wait_for(
      [] { return !drive_params[0].drive_present && !drive_params[1].drive_present; }, 60 * HZ));
  expect_state(FAILED_ROW);
}

// SENSE_UNIT_STATUS (1,240 bytes, little-endian) as far as a rebuild shows in it: byte 0 the
// unit's state, 811 the map of members in rebuild, 987 the drive being rebuilt, 988 the blocks it
// has left (64-bit), 1200 + d the percentage of device d.
struct rebuild_view {
  u8 state = 0xFF;
  u32 rebuilding = 0;
  u8 drive = 0xFF;
  u64 left = ~0ull;
  u8 percent[32] = {};
};
rebuild_view decode_rebuild_view(const std::vector<u8>& r) {
  rebuild_view v;
  if (r.size() < bmic::UNIT_STATUS_SIZE) return v;
  v.state = r[0];
  v.rebuilding = get32(r, 811);
  v.drive = r[987];
  v.left = get32(r, 988) | u64{get32(r, 992)} << 32;
  for (u32 d = 0; d < 32; ++d) v.percent[d] = r[1200 + d];
  return v;
}

// The host asks for the unit's status all through a rebuild whose record saves are slow (every
// write to the member that stays takes a while, so the save at the start and those at the end
// take seconds): each reply that shows the unit REBUILDING names the new member as the drive
// being rebuilt, with blocks left within the member and the percentage that matches them, and the
// progress never goes back, from the save at the start to the end.
TEST_F(unit_status_machine, a_rebuilding_unit_always_shows_its_target_and_progress) {
  start(2);
  if (HasFatalFailure()) return;
  make_unit(MIRROR, WRITTEN);
  if (HasFatalFailure()) return;
  pull(1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_state(DEGRADED)) << "the unit is " << int(state_now());
  add_fault(0, "slow delay=1500 op=0x61");
  add_fault(0, "slow delay=1500 op=0x35");
  if (HasFatalFailure()) return;
  const u64 mark = klog_last_seq();
  insert_blank(1);
  if (HasFatalFailure()) return;

  u32 rebuilding_replies = 0;
  u64 last_left = ~0ull;
  bool ended = false;
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        std::vector<u8> reply(bmic::UNIT_STATUS_SIZE, 0xEE);
        if (bmic_command(bmic::OP_SENSE_UNIT_STATUS, true, 0, &reply) != 0) return true;
        const rebuild_view v = decode_rebuild_view(reply);
        if (v.state == REBUILDING) {
          ++rebuilding_replies;
          EXPECT_EQ(v.drive, 1) << "reply " << rebuilding_replies;
          EXPECT_NE(v.rebuilding & 0b10, 0u) << "reply " << rebuilding_replies;
          EXPECT_LE(v.left, UNIT_PER_DRIVE) << "reply " << rebuilding_replies;
          if (v.left <= UNIT_PER_DRIVE) {
            EXPECT_EQ(v.percent[1], (UNIT_PER_DRIVE - v.left) * 100 / UNIT_PER_DRIVE)
                << "reply " << rebuilding_replies << ", " << v.left << " blocks left";
          }
          EXPECT_LE(v.left, last_left) << "reply " << rebuilding_replies;
          last_left = v.left;
        }
        ended = v.state == OK && klog_contains("^Ending rebuild U00 D001 status=0x0$", mark);
        return ended || HasFailure();
      },
      900 * HZ));
  ASSERT_TRUE(ended) << "the rebuild did not end well";
  EXPECT_TRUE(klog_contains("^Starting rebuild U00 D001 ibc=[0-9]+$", mark));
  EXPECT_GT(rebuilding_replies, 0u);
  emu::sata_drive_clear_faults(emu::machine_sata_drive(*machine_, 0, 0));
}

// What the report puts above the stored state of a whole unit: a configuration this board cannot
// run (27), an expansion queued for the unit (12, the sampled entry flags it) or running on it
// (10), an abnormal configuration (11, over all of them); a failed unit stays failed whatever else
// holds, and an encryption change in progress shows through an expansion.
TEST_F(unit_status_machine, the_report_overrides_the_stored_state_where_the_unit_cannot_serve) {
  start(2);
  if (HasFatalFailure()) return;
  make_unit(MIRROR, 64);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_state(OK, 60));
  // Background work is held, so that nothing takes up the queued expansion or recomputes the unit.
  ASSERT_EQ(bmic_command(BKGND_DISABLE, false, 0, nullptr), 0);
  const auto unsupported = [](ris_record* r, bool on) {
    u8* f = r->bytes + RIS_LOGICAL + LOGICAL_CFG + LD_MISCELLANEOUS_UNIT_FLAGS;
    f[0] = static_cast<u8>(on ? f[0] | MUF_CONFIG_NOT_SUPPORTED : f[0] & ~MUF_CONFIG_NOT_SUPPORTED);
  };
  // The layout before the expansion is the unit's own (INQUIRY reads it while one is queued).
  // `behind`: unit 5's expansion is first in the queue (the one that runs), unit 0's second.
  const auto queued = [](ris_record* r, bool on, bool behind = false) {
    u8* unit = r->bytes + RIS_LOGICAL;
    if (on) std::memcpy(unit + LOGICAL_OLD_CFG, unit + LOGICAL_CFG, ris_ld::SIZE);
    r->bytes[RIS_EXPAND_PENDING_COUNT] = on ? (behind ? 2 : 1) : 0;
    r->bytes[RIS_EXPAND_PENDING_LIST] = behind ? 5 : 0;
    r->bytes[RIS_EXPAND_PENDING_LIST + 1] = behind ? 0 : 5;
  };
  constexpr u8 REKEYING_FLAG = 0x08, DEK_REKEYING = 23, EXPANDING = 10;
  struct override_row {
    const char* name;
    bool unsupported, queued, abnormal, failed, running = false;
    u8 encryption = 0;
    state_row expected;
    bool behind = false;
  } rows[] = {
      {"unsupported", true, false, false, false, false, 0,
       {"", CONFIG_NOT_SUPPORTED, 0b11, false, false, false}},
      {"expansion queued", false, true, false, false, false, 0,
       {"", NEEDS_EXPAND, 0b11, false, false, true}},
      {"unsupported and queued", true, true, false, false, false, 0,
       {"", CONFIG_NOT_SUPPORTED, 0b11, false, false, true}},
      {"abnormal", false, false, true, false, false, 0,
       {"", NOT_AVAILABLE, 0b11, false, false, false}},
      {"abnormal, unsupported and queued", true, true, true, false, false, 0,
       {"", NOT_AVAILABLE, 0b11, false, false, true}},
      {"failed and abnormal", false, false, true, true, false, 0,
       {"", FAILED, 0b11, false, false, false}},
      {"expansion running", false, true, false, false, true, 0,
       {"", EXPANDING, 0b11, false, false, true, EXPAND_RUNNING}},
      {"expansion running on the unit queued before it", false, true, false, false, true, 0,
       {"", NEEDS_EXPAND, 0b11, false, false, true, EXPAND_RUNNING}, true},
      {"rekeying while the expansion is queued", false, true, false, false, false, REKEYING_FLAG,
       {"", DEK_REKEYING, 0b11, false, false, true}},
      {"rekeying", false, false, false, false, false, REKEYING_FLAG,
       {"", DEK_REKEYING, 0b11, false, false, false}},
  };
  for (override_row& r : rows) {
    r.expected.name = r.name;
    poke([&](ris_record* rec) {
      unsupported(rec, r.unsupported);
      u8* cfg = rec->bytes + RIS_LOGICAL + LOGICAL_CFG;
      cfg[LD_VOLUME_STATE] = r.failed ? FAILED : OK;
      cfg[LD_UNIT_ENCRYPTION_FLAGS] = r.encryption;
      queued(rec, r.queued, r.behind);
      RunFlags.abnormal_volume_state.store(r.abnormal ? 1 : 0);
      IoPathVars.expand_running.store(r.running ? 1 : 0);
    });
    if (HasFatalFailure()) return;
    expect_state(r.expected);
  }
  poke([&](ris_record* rec) {
    unsupported(rec, false);
    queued(rec, false);
    rec->bytes[RIS_LOGICAL + LOGICAL_CFG + LD_VOLUME_STATE] = OK;
    rec->bytes[RIS_LOGICAL + LOGICAL_CFG + LD_UNIT_ENCRYPTION_FLAGS] = 0;
    RunFlags.abnormal_volume_state.store(0);
    IoPathVars.expand_running.store(0);
  });
  ASSERT_EQ(bmic_command(BKGND_ENABLE, false, 0, nullptr), 0);
}

}  // namespace
