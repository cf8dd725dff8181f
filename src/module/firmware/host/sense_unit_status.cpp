// SENSE_UNIT_STATUS and SENSE_ORIG_UNIT_STATUS: a unit's reported state, its members' states and
// paths, and the progress of a rebuild or parity initialisation running on it. Every device index
// taken from the record is checked against the reply's 32-device maps before it is used.
#include <algorithm>
#include <cstring>

#include "firmware/host/bmic.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_states.h"
#include "firmware/ris/unit_status.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "interface/byteorder.h"

namespace {

// Builds the fixed 1240-byte status reply for one unit and sends it to the host. The entry point
// at the end writes the header and offset fields, then picks the original or current configuration
// by command and has it translated into the reply under the global lock. The reply starts zeroed,
// so whatever a step skips reads as zero. Order matters within the translation: rebuild figures go
// in first, expansion or parity figures may replace the blocks left, and the member walk then
// settles the percentages and collects the drive bitmaps.
constexpr u8 BMIC_SENSE_UNIT_STATUS = 0x12;
constexpr u8 BMIC_SENSE_ORIG_UNIT_STATUS = 0x19;
constexpr u32 STATUS_SIZE = 1240;
constexpr u32 DEVICES = 32;
constexpr u32 SHORT_REMAP_ENTRIES = 128;
constexpr u8 PERCENT_DONE = 100;
constexpr u8 EXPAND_COULD_NOT_RESUME = 0x80;
constexpr u8 UNIT_FLAG_ERASE_PENDING = 0x80;
constexpr u8 SINGLE_PATHS_COUNTED =
    RIS_RPF_PATH_LOST;  // the unit lost a path: report single-path drives
constexpr u8 PATHS_REDUNDANT = 2;

// Offsets of the reply.
namespace sus {
// Several multi-byte fields sit at odd offsets, such as blocks_left_32 at 421, so they are written
// through the put_le helpers and not through a cast pointer. Drive maps appear twice, in the short
// part and again in the extended part from 1056 on.
constexpr u32 unit_status = 0, blocks_left_32 = 421, rebuild_drive_byte = 425, spare_status = 498,
              media_exchanged = 535, lost_posted = 536, expand_not_resumed = 537, unit_flags = 538,
              failed_map = 539, remap_counts = 555, rebuilding_map = 811, active_spare_map = 827,
              spare_to_member = 843, replaced_ok_map = 971, rebuild_drive = 987,
              blocks_left_to_recover = 988, no_access_yet_zones = 996, no_write_yet_zones = 998,
              rebuild_drive_u16 = 1002, extended_offsets = 1004, devices = 1018, length = 1020,
              single_path_offset = 1024, encryption = 1026, redundant_path_flags = 1027,
              single_path_map = 1028, short_part_length = 1044, offline_offset = 1048,
              stored_state = 1050, additional_encryption = 1051, failed_ext = 1056,
              rebuilding_ext = 1060, active_spare_ext = 1064, replaced_ok_ext = 1068,
              spare_to_member_ext = 1072, remap_ext = 1136, percentages = 1200,
              single_path_ext = 1232, offline_map = 1236;
}  // namespace sus
static_assert(sus::offline_map + 4 == STATUS_SIZE);
// Pins neighbouring arrays together: 555 + 2 * 128 = 811. Moving one offset without the other
// stops the build instead of letting one array run into the next.
static_assert(sus::remap_counts + 2 * SHORT_REMAP_ENTRIES == sus::rebuilding_map);
static_assert(sus::spare_to_member + SHORT_REMAP_ENTRIES == sus::replaced_ok_map);
static_assert(sus::spare_to_member_ext + 2 * DEVICES == sus::remap_ext &&
              sus::remap_ext + 2 * DEVICES == sus::percentages);

// Saturates instead of truncating: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would report
// 0 blocks left.
u32 clamp32(u64 v) { return v < 0xFFFFFFFFull ? static_cast<u32>(v) : 0xFFFFFFFFu; }

// A drive with no record or not present is not offline here; an absent spare is reported as failed
// by the spare walk in fill().
bool device_offline(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && p->drive_present && p->offline;
}

// Answers false for every drive until the unit's flags say a path was lost. After that, a present
// drive with fewer than two paths counts, including one with none.
bool device_single_path(u32 d, u8 path_flags) {
  if (!(path_flags & SINGLE_PATHS_COUNTED)) return false;
  const drive_parms* p = drive_record(d);
  const pal_device_info* e = pal_entry(d);
  return p && p->drive_present && e && e->PathsPresent < PATHS_REDUNDANT;
}

void put_blocks_left(u8* r, u64 blocks) {
  zbytes::put_le64(r + sus::blocks_left_to_recover, blocks);
  zbytes::put_le32(r + sus::blocks_left_32, clamp32(blocks));
}

// The rebuild running on this unit: the target's percentage, the blocks left and the target.
// The background task changes the progress without the global lock: its fields are read whole,
// after the running flag that publishes them.
void fill_rebuild(u8* r, u32 unit, const u8* old_cfg, ris_ld_cview c, bool expanding) {
  if (!IoPathVars.rebuild_running.load(std::memory_order_acquire)) return;
  // While an expansion is pending, the rebuild may be recorded only in the unit's old
  // configuration, so either one showing the rebuilding state is enough.
  const bool rebuilding =
      c.get<ris_ld::volume_state>() == VOLUME_STATE_REBUILDING ||
      (expanding && old_cfg && ld_byte(old_cfg, LD_VOLUME_STATE) == VOLUME_STATE_REBUILDING);
  const u8* layout = __atomic_load_n(&rp_logical, __ATOMIC_ACQUIRE);
  if (!rebuilding || !layout || __atomic_load_n(&rp.unit, __ATOMIC_RELAXED) != unit) return;
  const u32 d = __atomic_load_n(&rp.drive_rebuilding, __ATOMIC_RELAXED);
  // Keeps the percentage write below inside its 32 bytes and makes the narrowing of the target to
  // a byte lossless.
  if (d >= DEVICES) return;
  const u64 per_drive = ris_ld_cview{layout}.get<ris_ld::blocks_per_drive>();
  // The cap keeps per_drive - left from wrapping if the counter exceeds the layout's size. With
  // 1000 blocks per drive and 250 left, the target shows (1000 - 250) * 100 / 1000 = 75 percent.
  const u64 left =
      std::min(__atomic_load_n(&rp.big_blocks_left_to_rebuild, __ATOMIC_RELAXED), per_drive);
  // A layout without blocks has nothing left to rebuild: report it done.
  r[sus::percentages + d] =
      per_drive ? static_cast<u8>((per_drive - left) * 100 / per_drive) : PERCENT_DONE;
  put_blocks_left(r, left);
  r[sus::rebuild_drive] = static_cast<u8>(d);
  r[sus::rebuild_drive_byte] = static_cast<u8>(d);
  zbytes::put_le16(r + sus::rebuild_drive_u16, static_cast<u16>(d));
}

void fill(u8* r, u32 unit, ris_ld_cview c, bool sense_current) {
  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
  const ris_lu_cview entry = ris_unit(rec, unit);
  const bool expanding = ris_expand_pending(unit);
  // Pending covers both queued and running units; this one is true only for the first entry of the
  // queue while an expansion runs.
  const bool expansion_here =
      rec.get<ris_arr::expand_running>() && rec.get<ris_arr::expand_pending_list>(0) == unit;
  const bool abnormal = RunFlags.abnormal_volume_state.load(std::memory_order_relaxed);
  // The reported state can differ from the one in the record, so the reply carries both: status
  // starts from this value, stored from the record.
  const u8 reported = encryption_pseudo_unit_state(c.p);
  u8 status = reported, stored = c.get<ris_ld::volume_state>();
  // The overrides are ranked: abnormal volumes first, then an unsupported configuration, then an
  // expansion. States that must be reported as stored bypass them all.
  if (!state_reported_as_stored(reported)) {
    if (abnormal) {
      status = stored = VOLUME_STATE_NOT_AVAILABLE;
    } else if (c.get<ris_ld::miscellaneous_unit_flags>() & MUF_CONFIG_NOT_SUPPORTED) {
      // Only the reported state changes; the stored state still shows what the record holds.
      status = VOLUME_STATE_CONFIG_NOT_SUPPORTED;
    } else if (expanding) {
      // An encryption conversion keeps its own state even with an expansion pending, and that
      // state is then copied to the stored field as well.
      if (!state_is_encryption_conversion(reported))
        status = expansion_here ? VOLUME_STATE_EXPANDING : VOLUME_STATE_NEEDS_EXPAND;
      stored = status;
    }
  }
  r[sus::unit_status] = status;
  r[sus::stored_state] = stored;
  r[sus::spare_status] = c.get<ris_ld::spare_status>();
  r[sus::media_exchanged] = sldd[unit].media_exchanged;
  zbytes::put_le16(r + sus::no_access_yet_zones, c.get<ris_ld::no_access_yet_zones>());
  zbytes::put_le16(r + sus::no_write_yet_zones, c.get<ris_ld::no_write_yet_zones>());
  r[sus::encryption] = c.get<ris_ld::unit_encryption_flags>();
  r[sus::additional_encryption] = c.get<ris_ld::additional_unit_encryption_flags>();

  // Must run before the expansion and parity branches, which overwrite the same blocks-left fields
  // when they have figures of their own.
  fill_rebuild(r, unit, get_old_logical_data(unit), c, expanding);
  // Read afresh from the configuration because the local `stored` may by now hold an expansion
  // state or the not-available state.
  const u8 stored_volume_state = c.get<ris_ld::volume_state>();
  if (sense_current && !state_reported_as_stored(stored_volume_state) && !abnormal) {
    // An expansion's own progress is reported by the expansion once it runs here; until then the
    // rebuild's figures stand.
    if (expanding) {
      // Only while the expansion runs on this unit: the blocks it has still to move, in the
      // unit's blocks.
      mrv_guard lock;
      // Shifting a 64-bit value by 64 or more is undefined, hence the range test below. With a
      // shift of 3, 800 blocks still to move are reported as 100.
      const u32 shift = c.get<ris_ld::blk_size_shift_factor>();
      if (load_relaxed(IoPathVars.expand_running) && xp.unit == unit && shift < 64)
        put_blocks_left(r, xp.blocks_left_to_expand >> shift);
    } else if (stored_volume_state == VOLUME_STATE_RPI_ONGOING ||
               stored_volume_state == VOLUME_STATE_RPI_PENDING) {
      // Progress is compared with the end of the unit's area on each drive, so the data offset is
      // included: offset 100, 1000 blocks per drive and progress 400 leave 700. Progress past the
      // end gives 0, not a wrapped value.
      const u64 end = c.get<ris_ld::offset_to_data>() + c.get<ris_ld::blocks_per_drive>();
      const u64 done = bkgnd_ris.RPI_find_least_drive_progress(unit);
      put_blocks_left(r, end > done ? end - done : 0);
    }
  }

  const u8 path_flags = c.get<ris_ld::redundant_path_flags>();
  r[sus::redundant_path_flags] = path_flags;
  u32 failed = 0, rebuilding = 0, active = 0, single = 0, offline = 0;
  // The cap keeps the walk inside the drive map whatever member count the record holds.
  const u32 members = std::min<u32>(ris_members(c), ris_ld::drive_map::count);
  for (u32 i = 0; i < members; ++i) {
    const u8 d = c.get<ris_ld::drive_map>(i);
    // Remap words are indexed by member position, unlike the maps and percentages, which are
    // indexed by drive. They are written before the drive number is checked, and the extended
    // table has room for only 32 positions.
    if (i < DEVICES) zbytes::put_le16(r + sus::remap_ext + 2 * i, rec.get<ris_arr::remap_words>(i));
    zbytes::put_le16(r + sus::remap_counts + 2 * i, rec.get<ris_arr::remap_words>(i));
    if (d >= DEVICES) continue;
    const member_state t = c.get<ris_ld::drive_state>(d);
    // A wrong replacement lands in both the rebuilding and the failed map.
    if (t == member_state::rebuild || t == member_state::wrong_replacement) rebuilding |= 1u << d;
    if (t == member_state::failed || t == member_state::wrong_replacement) failed |= 1u << d;
    // Replaces any figure left by fill_rebuild(); a member that is neither good nor the current
    // rebuild target stays at 0.
    if (t == member_state::good) r[sus::percentages + d] = PERCENT_DONE;
    if (device_offline(d)) offline |= 1u << d;
    if (device_single_path(d, path_flags)) single |= 1u << d;
    // A drive mapped to itself has no spare standing in. If spare 7 stands in for drive 3, bit 7
    // is set in the active map and entry 7 of both spare tables holds 3. An entry of 0 can mean
    // drive 0 or no member, so the active map has to be read with it.
    const u8 g = c.get<ris_ld::spare_map>(d);
    if (g != d && g < DEVICES) {
      active |= 1u << g;
      const member_state gt = c.get<ris_ld::drive_state>(g);
      if (gt == member_state::failed) failed |= 1u << g;
      if (gt == member_state::rebuild) rebuilding |= 1u << g;
      if (device_single_path(g, path_flags)) single |= 1u << g;
      r[sus::spare_to_member + g] = d;
      zbytes::put_le16(r + sus::spare_to_member_ext + 2 * g, d);
    }
  }
  // Covers all assigned spares, including idle ones the member walk never reaches. Bits are ORed
  // in, so an active spare seen twice does no harm.
  for (u32 k = 0; k < DEVICES; ++k) {
    if (!ris_map_bit<ris_ld::spare_assignment_map>(c, k)) continue;
    const drive_parms* p = drive_record(k);
    if (!p || !p->drive_present) {
      failed |= 1u << k;
      continue;
    }
    if (device_single_path(k, path_flags)) single |= 1u << k;
    if (p->offline) offline |= 1u << k;
  }
  // Word 1 carries drives 16 to 31, so its bit 2 becomes bit 18 of the result.
  const u32 replaced = c.get<ris_ld::replaced_marked_ok_map>(0) |
                       u32{c.get<ris_ld::replaced_marked_ok_map>(1)} << 16;
  for (u32 at : {sus::failed_map, sus::failed_ext}) zbytes::put_le32(r + at, failed);
  for (u32 at : {sus::rebuilding_map, sus::rebuilding_ext}) zbytes::put_le32(r + at, rebuilding);
  for (u32 at : {sus::active_spare_map, sus::active_spare_ext}) zbytes::put_le32(r + at, active);
  for (u32 at : {sus::replaced_ok_map, sus::replaced_ok_ext}) zbytes::put_le32(r + at, replaced);
  for (u32 at : {sus::single_path_map, sus::single_path_ext}) zbytes::put_le32(r + at, single);
  zbytes::put_le32(r + sus::offline_map, offline);
  // One bit per unit in 32-bit words: unit 37 is bit 5 of word 1.
  r[sus::lost_posted] = (rec.get<ris_ctlr::lost_posted_data_map>(unit / 32) >> (unit % 32)) & 1;
  if ((rec.get<ris_arr::expand_failed_map>(unit / 32) >> (unit % 32)) & 1)
    r[sus::expand_not_resumed] =
        static_cast<u8>(entry.at<ris_lu::expand>()[0] | EXPAND_COULD_NOT_RESUME);
  // A pending erase is asked of the background task at reply time and merged into the flags held
  // in the configuration.
  r[sus::unit_flags] = static_cast<u8>(
      c.get<ris_ld::unit_flags>() | (bkgnd_ris.erase_pending(unit) ? UNIT_FLAG_ERASE_PENDING : 0));
}

}  // namespace

// A reply goes out even for a unit that does not exist: the header and offsets are filled in and
// the state says unused.
u32 bmic_sense_logical_drive_status(logical_request* L) {
  u8 r[STATUS_SIZE] = {};
  zbytes::put_le16(r + sus::devices, DEVICES);
  zbytes::put_le32(r + sus::length, STATUS_SIZE);
  zbytes::put_le16(r + sus::single_path_offset, sus::single_path_ext);
  zbytes::put_le32(r + sus::short_part_length,
                   sus::failed_ext);  // the short part ends where the extended maps start
  const u32 u = L->unit;
  // Takes the global lock itself: before the reply's own read of the unit.
  (void)update_logical_unit_redundant_path_flags(true, RIS_UNITS);
  {
    // The states change under the global lock (a drive failing in another task): read them whole.
    mrv_guard lock;
    // The pointer is fetched and used under the same lock, so the configuration cannot change
    // between choosing it and copying from it.
    const u8* p = L->command == BMIC_SENSE_ORIG_UNIT_STATUS ? get_logical_data(u)
                                                            : get_current_logical_data(u);
    if (p && ld_byte(p, LD_VOLUME_STATE) != VOLUME_STATE_UNUSED)
      fill(r, u, ris_ld_cview{p}, L->command == BMIC_SENSE_UNIT_STATUS);
    else
      r[sus::unit_status] = VOLUME_STATE_UNUSED;
  }
  // The order is part of the layout, since the host finds each table by its position here. Seven
  // 16-bit entries fill 1004 to 1017, right up to the device count at 1018.
  constexpr u16 ext[] = {sus::failed_ext,      sus::rebuilding_ext,      sus::active_spare_ext,
                         sus::replaced_ok_ext, sus::spare_to_member_ext, sus::remap_ext,
                         sus::percentages};
  for (u32 i = 0; i < std::size(ext); ++i)
    zbytes::put_le16(r + sus::extended_offsets + 2 * i, ext[i]);
  zbytes::put_le16(r + sus::offline_offset, sus::offline_map);
  // Sent from the local copy after the lock is released, so the transfer does not hold up other
  // tasks' state changes.
  bmic_send_reply(L, r, STATUS_SIZE);
  return 1;
}
