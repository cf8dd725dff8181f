// The host's surface commands: SET_SURFACE_DELAY (the idle delay and the scan limit, kept in the
// configuration) and SENSE_SURFACE (every unit's scan status, counters and progress).
#include <algorithm>
#include <array>

#include "firmware/bkgnd/surface.h"
#include "firmware/host/bmic.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/copy_compare.h"
#include "firmware/io/io_path.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"

namespace {

// SENSE_SURFACE reply (little-endian).
namespace ssr {
constexpr u32 TIMER_REMAINING = 98;  // u16, tenths of a second
constexpr u32 SURFACE_DELAY = 100;   // u16
constexpr u32 LEGACY_STATUS_8 = 230;  // u8 x 8
constexpr u32 LEGACY_UNITS = 32;
constexpr u32 LEGACY_STATUS_8_UNITS = 8;
constexpr u32 LEGACY_PASS_TIME = 270;        // u32 x 32
constexpr u32 LEGACY_PASS_COUNT = 398;       // u32 x 32
constexpr u32 LEGACY_RESETS = 526;           // u16 x 32
constexpr u32 LEGACY_REASSIGNED = 590;       // u32 x 32
constexpr u32 LEGACY_DRIVE_BLOCK = 718;      // u32 x 32
constexpr u32 LEGACY_STATUS = 1230;          // u8 x 32
constexpr u32 LEGACY_INCONSISTENT = 1262;    // u32 x 32
constexpr u32 CURRENT_VOLUME = 1390;         // u16
constexpr u32 CURRENT_PERCENT = 1392;        // u8
constexpr u32 EXTENDED_OFFSETS = 1394;       // u32 x 8
constexpr u32 UNIT_COUNT = 1426;             // u16
constexpr u32 DRIVE_COUNT = 1428;            // u16
constexpr u32 MORE_OFFSETS = 1430;           // u32 x 4
constexpr u32 MAX_SCAN_LIMIT = 1446;         // u8
constexpr u32 SCAN_LIMIT = 1447;             // u8
constexpr u32 EXT_STATUS = 1448;             // u16 x 64
constexpr u32 EXT_PASS_TIME = 1576;          // u32 x 64
constexpr u32 EXT_PASS_COUNT = 1832;         // u32 x 64
constexpr u32 EXT_RESETS = 2088;             // u16 x 64
constexpr u32 EXT_REASSIGNED = 2216;         // u32 x 64
constexpr u32 EXT_INCONSISTENT = 2472;       // u64 x 64
constexpr u32 EXT_DRIVE_BLOCK = 2984;        // u64 x 32
constexpr u32 VOLUME_REPAIRED = 3240;        // u32 x 64
constexpr u32 DRIVE_REPAIRED = 3496;         // u32 x 32
constexpr u32 PERCENT = 3624;                // u8 x 64
static_assert(PERCENT + SURFACE_UNITS == SENSE_SURFACE_SIZE);
static_assert(EXTENDED_OFFSETS + 8 * 4 == UNIT_COUNT);
constexpr std::array<u32, 7> EXTENDED = {EXT_STATUS,     EXT_PASS_TIME,  EXT_PASS_COUNT,
                                         EXT_RESETS,     EXT_REASSIGNED, EXT_INCONSISTENT,
                                         EXT_DRIVE_BLOCK};
constexpr std::array<u32, 3> MORE = {VOLUME_REPAIRED, DRIVE_REPAIRED, PERCENT};
}  // namespace ssr

constexpr u16 NO_VOLUME = 0xFFFF;
constexpr u32 CLAMP32 = 0xFFFFFFFF;
constexpr u16 STATUS_HOLD = 0x04;
constexpr u16 STATUS_PARITY_LEVEL = 0x08;
constexpr u16 STATUS_SCANNED = 0x100;
constexpr u16 STATUS_PERCENT = 0x200;
constexpr u8 INITIALISED_PERCENT = 100;
constexpr u8 FT_PARITY_LEVELS[] = {1, 3, 4, 5};

u32 clamp32(u64 v) { return v > CLAMP32 - 1 ? CLAMP32 : static_cast<u32>(v); }

bool parity_level(u8 ft) {
  return std::find(std::begin(FT_PARITY_LEVELS), std::end(FT_PARITY_LEVELS), ft) !=
         std::end(FT_PARITY_LEVELS);
}

bool initialised(const u8* ld) {
  return (ld_byte(ld, LD_SURFACE + SRF_FLAGS_A) & SRF_A_NO_INIT) ||
         (ld_byte(ld, LD_SURFACE + SRF_FLAGS_B) & SRF_B_INIT_COMPLETE);
}

}  // namespace

void build_sense_surface_reply(u8* out) {
  std::fill(out, out + SENSE_SURFACE_SIZE, u8{0});
  const ris_record* r = ris_current();
  zbytes::put_le16(out + ssr::CURRENT_VOLUME, NO_VOLUME);
  zbytes::put_le32(out + ssr::EXTENDED_OFFSETS + 4 * ssr::EXTENDED.size(), SENSE_SURFACE_SIZE);
  zbytes::put_le16(out + ssr::UNIT_COUNT, SURFACE_UNITS);
  zbytes::put_le16(out + ssr::DRIVE_COUNT, SURFACE_DRIVES);
  zbytes::put_le32(out + ssr::MORE_OFFSETS, ssr::EXT_STATUS);
  if (!r) return;

  for (u32 k = 0; k < ssr::EXTENDED.size(); ++k)
    zbytes::put_le32(out + ssr::EXTENDED_OFFSETS + 4 * k, ssr::EXTENDED[k]);
  for (u32 k = 0; k < ssr::MORE.size(); ++k)
    zbytes::put_le32(out + ssr::MORE_OFFSETS + 4 + 4 * k, ssr::MORE[k]);
  zbytes::put_le16(out + ssr::TIMER_REMAINING,
                   static_cast<u16>(surface_analysis_countdown_timer.load()));
  zbytes::put_le16(out + ssr::SURFACE_DELAY,
                   static_cast<u16>(zbytes::le32(r->bytes + ris_ctlr::surface_delay::offset)));
  out[ssr::MAX_SCAN_LIMIT] = SURFACE_SCAN_LIMIT_MAX;
  out[ssr::SCAN_LIMIT] = r->bytes[ris_ctlr::surface_setting::offset];

  for (u32 d = 0; d < SURFACE_DRIVES; ++d) {
    const u64 b = SurfaceScan.drive_scan_block[d].load(std::memory_order_relaxed);
    zbytes::put_le32(out + ssr::LEGACY_DRIVE_BLOCK + 4 * d, clamp32(b));
    zbytes::put_le64(out + ssr::EXT_DRIVE_BLOCK + 8 * d, b);
    zbytes::put_le32(out + ssr::DRIVE_REPAIRED + 4 * d, SurfaceState.drive_repaired[d]);
  }

  for (u32 u = 0; u < SURFACE_UNITS; ++u) {
    const u8* ld = get_logical_data(u);
    if (!ld_unit_used(ld)) continue;
    const u8* s = ld + LD_SURFACE;
    const bool scanned = is_volume_being_scanned(u);
    u16 status = ld_byte(ld, LD_SURFACE + SRF_FLAGS_B);
    if (ld_byte(ld, LD_SURFACE + SRF_SCAN_HOLD)) status |= STATUS_HOLD;
    if (parity_level(ld[LD_FAULT_TOLERANCE_MODE])) status |= STATUS_PARITY_LEVEL;
    u8 percent = 0;
    if (scanned) {
      status |= STATUS_SCANNED;
      const u64 off = zbytes::le64(ld + LD_OFFSET_TO_DATA);
      const u64 bpd = zbytes::le64(ld + LD_BLOCKS_PER_DRIVE);
      const u64 cur = ld_surface_position(ld);
      if (initialised(ld) || bpd == 0) {
        percent = INITIALISED_PERCENT;
      } else {
        status |= STATUS_PERCENT;
        percent = static_cast<u8>(std::min<u64>((cur > off ? cur - off : 0) * 100 / bpd, 100));
      }
      zbytes::put_le16(out + ssr::CURRENT_VOLUME, static_cast<u16>(u));
      out[ssr::CURRENT_PERCENT] = percent;
    } else if (initialised(ld)) {
      percent = INITIALISED_PERCENT;
    }
    out[ssr::PERCENT + u] = percent;

    const u32 seconds = zbytes::le32(s + SRF_PASS_SECONDS);
    const u32 passes = zbytes::le32(s + SRF_PASSES);
    const u32 resets = zbytes::le32(s + SRF_PASS_RESETS);
    const u32 reassigned = zbytes::le32(s + SRF_REASSIGNED);
    const u64 inconsistent = SurfaceScan.unit[u].last_inconsistent_block;
    zbytes::put_le16(out + ssr::EXT_STATUS + 2 * u, status);
    zbytes::put_le32(out + ssr::EXT_PASS_TIME + 4 * u, seconds);
    zbytes::put_le32(out + ssr::EXT_PASS_COUNT + 4 * u, passes);
    zbytes::put_le16(out + ssr::EXT_RESETS + 2 * u, static_cast<u16>(resets));
    zbytes::put_le32(out + ssr::EXT_REASSIGNED + 4 * u, reassigned);
    zbytes::put_le64(out + ssr::EXT_INCONSISTENT + 8 * u, inconsistent);
    zbytes::put_le32(out + ssr::VOLUME_REPAIRED + 4 * u, zbytes::le32(s + SRF_REPAIRED));
    if (u < ssr::LEGACY_UNITS) {
      out[ssr::LEGACY_STATUS + u] = static_cast<u8>(status);
      if (u < ssr::LEGACY_STATUS_8_UNITS) out[ssr::LEGACY_STATUS_8 + u] = static_cast<u8>(status);
      zbytes::put_le32(out + ssr::LEGACY_PASS_TIME + 4 * u, seconds);
      zbytes::put_le32(out + ssr::LEGACY_PASS_COUNT + 4 * u, passes);
      zbytes::put_le16(out + ssr::LEGACY_RESETS + 2 * u, static_cast<u16>(resets));
      zbytes::put_le32(out + ssr::LEGACY_REASSIGNED + 4 * u, reassigned);
      zbytes::put_le32(out + ssr::LEGACY_INCONSISTENT + 4 * u, clamp32(inconsistent));
    }
  }
}

u32 bmic_sense_surface_status(logical_request* L) {
  std::array<u8, SENSE_SURFACE_SIZE> reply{};
  build_sense_surface_reply(reply.data());
  bmic_send_reply(L, reply.data(), SENSE_SURFACE_SIZE);
  return 1;
}

u32 bmic_set_surface_delay(logical_request* L) {
  ris_record* r = ris_current();
  u8 b[SET_SURFACE_DELAY_SIZE] = {};
  // The three bytes are required: a shorter buffer changes nothing.
  if (!r || scsi_copy_from_host(L, b, SET_SURFACE_DELAY_SIZE) < SET_SURFACE_DELAY_SIZE) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  IoPathVars.host_activity_seen.store(1);
  {
    mrv_guard lock;
    zbytes::put_le32(r->bytes + ris_ctlr::surface_delay::offset, zbytes::le16(b));
    const u8 limit = b[2];
    r->bytes[ris_ctlr::surface_setting::offset] =
        limit >= 1 && limit <= SURFACE_SCAN_LIMIT_MAX ? limit : SURFACE_SCAN_LIMIT_DEFAULT;
  }
  save_ris();
  return 1;
}
