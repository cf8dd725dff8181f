// SENSE_CACHE (0xC1) and SET_CACHE (0xC0): the host's view of the write cache. The handlers check
// the request and unpack the host's buffer; the write cache builds the reply and applies the
// configuration (host/host_neighbours.h).
#include <cstring>
#include <vector>

#include "firmware/board/board.h"
#include "firmware/drive/diag_entry.h"
#include "firmware/host/bmic.h"
#include "firmware/host/bmic_console_fields.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

using zbytes::le16;
using zbytes::le32;

namespace {

constexpr u8 CACHE_TYPE_ONBOARD = 0;
constexpr u32 RESTRICT_NO_CACHE_CONFIG = 1u << 7;

// The host's SET_CACHE buffer.
namespace scb {
constexpr u32 unit_map = 0;       // u32
constexpr u32 read_mib = 4;       // u16
constexpr u32 write_mib = 6;      // u16
constexpr u32 disable_flag = 8;   // u8
constexpr u32 map_offset = 9;     // u16
constexpr u32 passed_on_11 = 11;  // u16
constexpr u32 passed_on_13 = 13;  // u16
constexpr u32 cache_cfg_flags = 15;
constexpr u32 passed_on_16 = 16;          // u32
constexpr u32 map_bits = 20;              // u16
constexpr u32 structure_length = 24;      // u32
constexpr u32 more_cache_cfg_flags = 28;  // u32
constexpr u32 SIZE = 32;
constexpr u32 MIN_SIZE = disable_flag + 1;  // the sizes and the disable flag
static_assert(more_cache_cfg_flags + 4 == SIZE);
constexpr u32 CCF_FROM_LENGTH = 28;   // cache_cfg_flags is the host's from this length on
constexpr u32 MCCF_FROM_LENGTH = 32;  // more_cache_cfg_flags likewise
constexpr u32 EXTENDED_MAP_BYTES = 8;
}  // namespace scb

// Cache type (BMIC block byte 1).
u8 cache_type(const logical_request* L) { return L->cdb[1]; }

u32 host_data_length(const logical_request* L) {
  u64 total = 0;
  for (u32 i = 0; i < L->sg_count && L->sg; ++i) total += L->sg[i].length;
  return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(total);
}

u32 refuse(logical_request* L, const char* text) {
  sob_passfail(1, "%s", text);
  L->status = BMIC_STATUS_FAILED;
  return 1;
}

}  // namespace

// SET_CACHE (0xC0) and SENSE_CACHE (0xC1) for the console's "bmic" command.
const field_desc_record scb_fields[] = {
    {"unit_map", 1, 4, scb::unit_map, nullptr},
    {"read_mib", 1, 2, scb::read_mib, nullptr},
    {"write_mib", 1, 2, scb::write_mib, nullptr},
    {"disable_flag", 1, 1, scb::disable_flag, nullptr},
    {"map_offset", 1, 2, scb::map_offset, nullptr},
    {"cache_cfg_flags", 1, 1, scb::cache_cfg_flags, nullptr},
    {"map_bits", 1, 2, scb::map_bits, nullptr},
    {"structure_length", 1, 4, scb::structure_length, nullptr},
    {"more_cache_cfg_flags", 1, 4, scb::more_cache_cfg_flags, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

u32 bmic_sense_cache_status(logical_request* L) {
  if (cache_type(L) != CACHE_TYPE_ONBOARD) {
    sob_passfail(1, "Unknown cache type (%u)\n", cache_type(L));
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  cache_host.bmic_sense_cache_status_onboard(L);
  return 1;
}

u32 bmic_set_cache_configuration(logical_request* L) {
  if (info.restriction_mask & RESTRICT_NO_CACHE_CONFIG)
    return refuse(L, "Set Cache Configuration: feature not supported\n");
  const ris_rec_cview rec{ris_current() ? ris_current()->bytes : nullptr};
  if (!rec) return refuse(L, "Set Cache Configuration: No RIS\n");
  if (diag_io.diag_data_retention_testing())
    return refuse(L, "Set Cache Configuration: Diag Data Retention Testing\n");
  if (cache_type(L) != CACHE_TYPE_ONBOARD) {
    sob_passfail(1, "Unknown cache type (%u)\n", cache_type(L));
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  const u32 total = host_data_length(L);
  if (L->sg_count == 0 || total == 0)
    return refuse(L, "Set Cache Configuration: No S/G information\n");
  // The sizes and the disable flag must have come from the host; the fields after them count
  // only where the host sent them (the rest of the buffer reads as zeros).
  if (total < scb::MIN_SIZE) {
    sob_passfail(1, "Set Cache Configuration: buffer too short (%u bytes)\n", total);
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  std::vector<u8> b(total < scb::SIZE ? scb::SIZE : total, 0);
  (void)bmic_fetch_parse_data(L, b.data(), total);

  cache_config_record c{};
  c.unit_map = le32(&b[scb::unit_map]);
  c.mbytes_for_read_cache = le16(&b[scb::read_mib]);
  c.mbytes_for_write_cache = le16(&b[scb::write_mib]);
  c.disable_flag = b[scb::disable_flag];
  const u16 map_offset = le16(&b[scb::map_offset]);
  c.passed_on_u16[0] = map_offset;
  c.passed_on_u16[1] = le16(&b[scb::passed_on_11]);
  c.passed_on_u16[2] = le16(&b[scb::passed_on_13]);
  c.passed_on_u32 = le32(&b[scb::passed_on_16]);
  c.map_bits = le16(&b[scb::map_bits]);
  c.structure_length = le32(&b[scb::structure_length]);
  c.cache_cfg_flags = c.structure_length >= scb::CCF_FROM_LENGTH && total > scb::cache_cfg_flags
                          ? b[scb::cache_cfg_flags]
                          : rec.get<ris_ctlr::cache_cfg_flags>();
  c.more_cache_cfg_flags = c.structure_length >= scb::MCCF_FROM_LENGTH && total >= scb::SIZE
                               ? le32(&b[scb::more_cache_cfg_flags])
                               : rec.get<ris_ctlr::more_cache_cfg_flags>();
  if (map_offset == 0) {
    c.map_width = 32;
    c.map_low = c.unit_map;
  } else {
    const u64 end_of_bits = u64{map_offset} + c.map_bits / 8;
    const u64 end_of_words = u64{map_offset} + scb::EXTENDED_MAP_BYTES;
    if (end_of_bits > total || end_of_words > total)
      return refuse(L, "Set Cache Configuration: Offset to ECDU map is invalid\n");
    c.map_width = 64;
    c.map_low = le32(&b[map_offset]);
    c.map_high = le32(&b[map_offset + 4u]);
  }
  const u32 result = cache_host.cache_set_configuration(&c);
  if (result != 0) {
    sob_passfail(1, "Set Cache Configuration: unsuccessful\n");
    L->status = static_cast<u8>(result);
  }
  return 1;
}
