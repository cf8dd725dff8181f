// FIRMWARE_DEBUG (sensors, power, memory pools, phy rates, the drive-bandwidth hooks), the
// diagnostic option word, and the physical layer's debug log.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "firmware/board/board.h"
#include "firmware/board/sensor.h"
#include "firmware/host/bmic.h"
#include "firmware/host/diag_commands.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/ris/drive_record.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/xrram.h"
#include "interface/byteorder.h"

namespace {

using zbytes::put_le32;

// Subcommands (CDB bytes 2-5).
enum : u32 {
  SUB_SENSOR_OVERRIDE = 1,
  SUB_SENSOR_INFO = 2,
  SUB_STATIC_POWER = 3,
  SUB_SENSOR_FAIL_COUNT = 4,
  SUB_MEMORY_SEGMENT = 5,
  SUB_POWER_STATIC_STATE = 6,
  SUB_POWER_STATE = 7,
  SUB_POWER_STATELESS = 8,
  SUB_BANDWIDTH_MAX_SEQ = 16,
  SUB_BANDWIDTH_RUN = 17,
  SUB_POWER_NEW_CONFIG = 18,
  SUB_BANDWIDTH_CLEAR = 19,
  SUB_PHY_RATES = 20,
  SUB_BANDWIDTH_READ = 21,
  SUB_BANDWIDTH_OVERRIDE = 22,
  SUB_PHY_COUNT = 23,
};

constexpr u32 SEGMENT_LAST = 5;
constexpr u32 SENSOR_NAME_BYTES = 32;
constexpr u32 DRIVE_INDEX_LAST = 31;
constexpr u8 DEBUG_CDB_VALUE = 9;  // CDB byte 9: sub 4's count, the debug log's mode
constexpr u8 DEBUG_CDB_OPCODE = 6;

// The operator each override command stands for.
constexpr char OVERRIDE_OPS[] = {'=', '=', '+', '-'};

// A zeroed reply of the subcommand's exact length from the byte pool, sent whole and freed.
struct reply {
  explicit reply(u32 n) : length(n), bytes(static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, n))) {
    if (bytes) std::memset(bytes, 0, n);
  }
  ~reply() {
    if (bytes) __mem_free(MEM_POOL_LPRAM, bytes);
  }
  reply(const reply&) = delete;
  reply& operator=(const reply&) = delete;
  u32 length;
  u8* bytes;
};

u32 fail(logical_request* L) {
  L->status = BMIC_STATUS_FAILED;
  return 1;
}

u32 send(logical_request* L, const reply& r) {
  bmic_send_reply(L, r.bytes, r.length);
  L->status = BMIC_STATUS_OK;
  return 1;
}

bool length_ok(const logical_request* L, u32 sub, u16 needed) {
  return bmic_is_transfer_length_correct(L->cdb[DEBUG_CDB_OPCODE], sub,
                                         static_cast<u16>(L->block_count), needed);
}

bool valid_sensor(s32 index) {
  if (encl_sensor.sensor_index_is_valid(index)) return true;
  sob_error("sensor index %u is not valid\n", static_cast<u32>(index));
  return false;
}

u32 sensor_override_sub(logical_request* L, u32 sub) {
  if (!length_ok(L, sub, FWDBG_SENSOR_OVERRIDE_SIZE)) return fail(L);
  u8 rec[FWDBG_SENSOR_OVERRIDE_SIZE] = {};
  (void)bmic_fetch_parse_data(L, rec, sizeof rec);
  const auto index = static_cast<s32>(zbytes::le32(rec));
  const u32 command = zbytes::le32(rec + 4);
  if (command >= std::size(OVERRIDE_OPS)) {
    sob_error("override_command not found\n");
    return fail(L);
  }
  const s32 value = command == 0 ? 0 : static_cast<s32>(zbytes::le32(rec + 8));
  if (encl_sensor.sensor_override(index, OVERRIDE_OPS[command], value) < 0) return fail(L);
  s32 reading = 0;
  if (encl_sensor.sensor_read(index, &reading) < 0) return fail(L);
  L->status = BMIC_STATUS_OK;
  return 1;
}

u32 sensor_info_sub(logical_request* L, u32 sub) {
  if (!length_ok(L, sub, FWDBG_SENSOR_INFO_SIZE)) return fail(L);
  const s32 index = L->unit;
  if (!valid_sensor(index)) return fail(L);
  reply r(FWDBG_SENSOR_INFO_SIZE);
  if (!r.bytes) return fail(L);
  if (const char* name = encl_sensor.sensor_name(index))
    std::strncpy(reinterpret_cast<char*>(r.bytes), name, SENSOR_NAME_BYTES);
  put_le32(r.bytes + 32, static_cast<u32>(encl_sensor.sensor_loc(index)));
  put_le32(r.bytes + 36, static_cast<u32>(encl_sensor.sensor_maximum(index)));
  put_le32(r.bytes + 40, static_cast<u32>(encl_sensor.sensor_last_reading(index)));
  put_le32(r.bytes + 44, static_cast<u32>(encl_sensor.sensor_class(index)));
  // A failed fresh read leaves its field zero.
  s32 now = 0;
  if (encl_sensor.sensor_read(index, &now) >= 0) put_le32(r.bytes + 48, static_cast<u32>(now));
  put_le32(r.bytes + 52, static_cast<u32>(encl_sensor.sensor_read_fail_count(index)));
  put_le32(r.bytes + 56, static_cast<u32>(encl_sensor.sensor_loc_vrkd(index)));
  return send(L, r);
}

u32 memory_segment_sub(logical_request* L, u32 sub) {
  if (!length_ok(L, sub, FWDBG_MEMORY_SEGMENT_SIZE)) return fail(L);
  const u32 segment = L->unit;
  if (segment > SEGMENT_LAST) {
    sob_error("segment %u is not valid\n", segment);
    return fail(L);
  }
  reply r(FWDBG_MEMORY_SEGMENT_SIZE);
  if (!r.bytes) return fail(L);
  mem_info_record m{};
  get_mem_info(&m, segment);
  const u32 used = m.total >= m.available ? m.total - m.available : 0;
  put_le32(r.bytes + 0, m.total);
  put_le32(r.bytes + 4, m.available);
  put_le32(r.bytes + 8, used);
  put_le32(r.bytes + 12, m.total ? static_cast<u32>(u64{used} * 100 / m.total) : 0);
  put_le32(r.bytes + 16, m.largest);
  put_le32(r.bytes + 20, segment == MEM_POOL_XRRAM ? get_xrram_sector_size_in_bytes() : 0);
  return send(L, r);
}

// A reply of n bytes filled by `fill`; fill answers false when its hook failed.
template <typename Fill>
u32 reply_sub(logical_request* L, u32 sub, u16 n, Fill fill) {
  if (!length_ok(L, sub, n)) return fail(L);
  reply r(n);
  if (!r.bytes) return fail(L);
  if (!fill(r.bytes)) return fail(L);
  return send(L, r);
}

u32 bandwidth_read_sub(logical_request* L, u32 sub) {
  const u32 d = L->unit;
  return reply_sub(L, sub, FWDBG_BANDWIDTH_SIZE, [d](u8* b) {
    // The drive table has 32 entries: a higher drive number is refused.
    if (d > DRIVE_INDEX_LAST) {
      sob_error("drive %u is not valid\n", d);
      return false;
    }
    const u8* live = drive_params[d].bandwidth;
    std::memcpy(b + 0, live + 0, 8);
    b[8] = live[8];
    u8 stored[drive_specific_layout::BANDWIDTH_SIZE] = {};
    if (drive_specific_read_bw_bmic(d, stored) >= 0) {
      std::memcpy(b + 12, stored, 8);
      b[20] = stored[8];
    }
    return true;
  });
}

u32 bandwidth_override_sub(logical_request* L) {
  u8 rec[FWDBG_BANDWIDTH_OVERRIDE_SIZE] = {};
  (void)bmic_fetch_parse_data(L, rec, sizeof rec);
  const u32 d = zbytes::le32(rec);
  if (d > DRIVE_INDEX_LAST) {
    sob_error("drive %u is not valid\n", d);
    return fail(L);
  }
  if (drive_bandwidth_bmic_override(d, rec + 4) != 0) return fail(L);
  L->status = BMIC_STATUS_OK;
  return 1;
}

}  // namespace

u32 bmic_firmware_debug(logical_request* L) {
  const auto sub = static_cast<u32>(L->block);
  switch (sub) {
    case SUB_SENSOR_OVERRIDE:
      return sensor_override_sub(L, sub);
    case SUB_SENSOR_INFO:
      return sensor_info_sub(L, sub);
    case SUB_STATIC_POWER:
      return reply_sub(L, sub, 4, [](u8* b) {
        put_le32(b, board_static_power());
        return true;
      });
    case SUB_SENSOR_FAIL_COUNT: {
      const s32 index = L->unit;
      if (!valid_sensor(index)) return fail(L);
      encl_sensor.sensor_set_read_fail_count(index, L->cdb[DEBUG_CDB_VALUE]);
      L->status = BMIC_STATUS_OK;
      return 1;
    }
    case SUB_MEMORY_SEGMENT:
      return memory_segment_sub(L, sub);
    case SUB_POWER_STATIC_STATE:
      return reply_sub(L, sub, 8, [](u8* b) {
        u32 a = 0, c = 0;
        (void)power_test_get_static_state(&a, &c);
        put_le32(b, a);
        put_le32(b + 4, c);
        return true;
      });
    case SUB_POWER_STATE:
      return reply_sub(L, sub, 8, [](u8*) { return power_test_get_state() == 0; });
    case SUB_POWER_STATELESS: {
      const u8 selector = L->unit;
      return reply_sub(L, sub, 8, [selector](u8* b) {
        u32 a = 0, c = 0;
        if (power_test_get_stateless(selector, &a, &c) != 0) return false;
        put_le32(b, a);
        put_le32(b + 4, c);
        return true;
      });
    }
    case SUB_BANDWIDTH_MAX_SEQ:
      return reply_sub(L, sub, 4, [](u8* b) {
        put_le32(b, static_cast<u32>(drive_bandwidth_get_max_seq()));
        return true;
      });
    case SUB_BANDWIDTH_RUN:
      drive_bandwidth_run_tests();
      L->status = BMIC_STATUS_OK;
      return 1;
    case SUB_POWER_NEW_CONFIG:
      L->status = power_setting_new_raid_config() == 0 ? BMIC_STATUS_OK : BMIC_STATUS_FAILED;
      return 1;
    case SUB_BANDWIDTH_CLEAR:
      drive_bandwidth_clear_all();
      L->status = BMIC_STATUS_OK;
      return 1;
    case SUB_PHY_RATES:
      return reply_sub(L, sub, FWDBG_PHY_RATES_SIZE, [](u8* b) {
        const u32 phys = board_get_number_of_phys();
        for (u32 i = 0; i < phys && i < FWDBG_PHY_RATES_SIZE; ++i) {
          const u8 p = board_logical_to_physical_phy(static_cast<u8>(i));
          b[i] = p < PAL_PHY_TABLE_SIZE ? PALMGR.PhyNegLinkRate[p] : 0;
        }
        return true;
      });
    case SUB_BANDWIDTH_READ:
      return bandwidth_read_sub(L, sub);
    case SUB_BANDWIDTH_OVERRIDE:
      return bandwidth_override_sub(L);
    case SUB_PHY_COUNT:
      return reply_sub(L, sub, 1, [](u8* b) {
        b[0] = board_get_number_of_phys();
        return true;
      });
    default:
      sob_error("firmware debug subcommand %u not found\n", sub);
      return fail(L);
  }
}

u32 bmic_debug_set_diags_options(logical_request* L) {
  u8 word[4] = {};
  if (scsi_host_buffer_size(L) < sizeof word) {
    // A shorter buffer cannot carry the whole word: nothing changes.
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  (void)bmic_fetch_parse_data(L, word, sizeof word);
  RunFlags.diags_options.store(zbytes::le32(word), std::memory_order_relaxed);
  return 1;
}

u32 bmic_debug_sense_diags_options(logical_request* L) {
  u8 word[4] = {};
  put_le32(word, diags_options());
  bmic_send_reply(L, word, sizeof word);
  return 1;
}

u32 bmic_debug_log(logical_request* L) {
  constexpr u8 LOG_PHYSICAL = 2;
  constexpr u8 MODE_SIZE = 0, MODE_READ = 1, MODE_DONE = 2;
  const u8 log = L->unit;
  const u8 mode = L->cdb[DEBUG_CDB_VALUE];
  void* bytes = nullptr;
  u32 length = 0;
  bool has_op = false;
  if (log == LOG_PHYSICAL && PALMGR.PALRootCount != 0 && PALMGR.PALRootPtr[0] &&
      PALMGR.PALRootPtr[0]->CallIn.get_log) {
    has_op = true;
    (void)PALMGR.PALRootPtr[0]->CallIn.get_log(0, &bytes, &length);
  }
  switch (mode) {
    case MODE_SIZE: {
      u8 word[4] = {};
      if (log < LOG_PHYSICAL) {
        bmic_send_reply(L, word, sizeof word);
      } else if (log == LOG_PHYSICAL) {
        if (!has_op || (!bytes && length == 0)) {
          L->status = BMIC_STATUS_NOTHING;
        } else {
          put_le32(word, length);
          bmic_send_reply(L, word, sizeof word);
        }
      } else {
        L->status = BMIC_STATUS_INVALID;
      }
      return 1;
    }
    case MODE_READ: {
      const u64 host_size = scsi_host_buffer_size(L);
      const u32 size = host_size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(host_size);
      void* buffer = size ? __mem_alloc(MEM_POOL_SHRAM, 0, size) : nullptr;
      if (!buffer) {
        sob_alert("Buffer of size %u could not be allocated for log %u\n", size, log);
        L->status = BMIC_STATUS_NOTHING;
        return 1;
      }
      auto* out = static_cast<u8*>(buffer);
      if (log == LOG_PHYSICAL && bytes && length) {
        const u64 offset = L->block;
        if (offset < length) {
          const u32 n = static_cast<u32>(std::min<u64>(size, length - offset));
          std::memcpy(out, static_cast<const u8*>(bytes) + offset, n);
          std::memset(out + n, 0, size - n);
          bmic_send_reply(L, out, size);
        } else {
          L->status = BMIC_STATUS_INVALID;
        }
      } else {
        L->status = log == LOG_PHYSICAL ? BMIC_STATUS_NOTHING : BMIC_STATUS_INVALID;
      }
      __mem_free(MEM_POOL_SHRAM, buffer);
      return 1;
    }
    case MODE_DONE:
      if (log > LOG_PHYSICAL) L->status = BMIC_STATUS_INVALID;
      return 1;
    default:
      L->status = BMIC_STATUS_INVALID;
      return 1;
  }
}
