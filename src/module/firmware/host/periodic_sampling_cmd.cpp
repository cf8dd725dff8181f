// OVK_INIT (0x1A): the management processor's periodic sampling. The command's block says which
// sections it wants and at which period; the handler passes that on to the sampling channel and
// answers with a snapshot in the format the channel uses for its later samples: a 16-byte header
// and the controller, volume, enclosure, drive and black-box sections, little-endian.
//
// The snapshot is built in a work buffer of the reply's full size, so no section is ever cut
// short inside the firmware; only the copy to the host stops at the host's buffer (header bit 0
// then tells the host that it did not get everything).
#include <algorithm>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/board/sensor.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/hal_init.h"
#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/lockup_log.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/unit_status.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/utils.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

using zbytes::put_le16;
using zbytes::put_le32;
using zbytes::put_le64;

namespace {

constexpr u32 REPLY_MAX = 12500;
constexpr u32 SAMPLING_MASK = 0x17FFFFF;
constexpr u16 FORMAT_VERSION = 9;

// The sampling mask's section bits.
constexpr u32 WANT_CONTROLLER = 1u << 16;
constexpr u32 WANT_VOLUMES = 1u << 17;
constexpr u32 WANT_INTERNAL_BOXES = 1u << 18;
constexpr u32 WANT_EXTERNAL_BOXES = 1u << 19;
constexpr u32 WANT_INTERNAL_DRIVES = 1u << 20;
constexpr u32 WANT_EXTERNAL_DRIVES = 1u << 21;
constexpr u32 WANT_BLACK_BOX = 1u << 22;

// Header.
namespace hdr {
constexpr u32 version = 0, flags = 2, mask = 4, bytes_used = 8, SIZE = 16;
constexpr u16 FLAG_TRUNCATED = 1u << 0;
constexpr u16 FLAG_BACKGROUND_PAUSED = 1u << 1;
}  // namespace hdr

// An empty section: its own length alone. A list section: length, entry count, entry size.
constexpr u32 EMPTY_SECTION = 4;
namespace list {
constexpr u32 length = 0, count = 4, entry_size = 6, HEAD = 8;
}

namespace ctl {
constexpr u32 length = 0, pci = 4, subsystem = 8, product = 12, serial = 28, firmware = 44,
              const_32 = 48, const_64 = 50, last_lockup = 52, temperature = 53, caution = 54,
              maximum = 55, asic = 56, SIZE = 64;
constexpr u32 PRODUCT_SIZE = 16, SERIAL_SIZE = 15, FIRMWARE_SIZE = 4;
static_assert(product + PRODUCT_SIZE == serial && serial + SERIAL_SIZE < firmware);
static_assert(asic < SIZE);
}  // namespace ctl

namespace vol {
constexpr u32 unit = 0, flags = 2, page_83 = 4, array = 20, fault_tolerance = 22, distribution = 23,
              state = 24, block_size = 30, blocks = 32, SIZE = 40;
constexpr u16 FLAG_EXPAND_PENDING = 1u << 0;
constexpr u16 FLAG_ENCRYPTED = 1u << 1;
static_assert(page_83 + ris_ld::page_83_data::size == array);
static_assert(blocks + 8 == SIZE);
}  // namespace vol

namespace box {
constexpr u32 number = 0, flags = 2, sep_product = 4, sep_serial = 20, sep_revision = 60, bays = 64,
              hottest = 66, lowest_threshold = 67, connector = 68, box_on_port = 70,
              valid_alarm_bits = 71, alarm_status = 72, temp_status = 73, alarm_bits = 74,
              bp_id = 75, SIZE = 80;
constexpr u16 FLAG_EXTERNAL = 1u << 0;
constexpr u16 FLAG_DRIVE_OVERHEATED = 1u << 2;
static_assert(sep_product + 16 == sep_serial && sep_serial + 40 == sep_revision);
static_assert(sep_revision + 4 == bays && bp_id + 2 <= SIZE);
static_assert(box_on_port + 1 == valid_alarm_bits && valid_alarm_bits + 1 == alarm_status &&
              alarm_status + 1 == temp_status && temp_status + 1 == alarm_bits &&
              alarm_bits + 1 == bp_id);
}  // namespace box

namespace drv {
constexpr u32 number = 0, flags = 2, vendor = 4, product = 12, serial = 28, revision = 68,
              array = 72, box_index = 74, bay = 76, device_type = 78, temperature = 79,
              threshold = 80, maximum = 81, failure_reason = 82, i2c_box = 83, monitor = 84,
              blocks = 96, block_size = 104, erase_percent = 106, link_rate = 108, bp_id = 110,
              SIZE = 112;
constexpr u32 VENDOR_SIZE = 8, PRODUCT_SIZE = 16, REVISION_SIZE = 4;
static_assert(serial + DRIVE_SERIAL_LENGTH == revision && revision + REVISION_SIZE == array);
static_assert(bp_id + 2 == SIZE);
static_assert(i2c_box + 1 == monitor && monitor + 12 == blocks && block_size + 2 == erase_percent &&
              erase_percent + 2 == link_rate);
constexpr u16 PRESENT = 0x0001, NON_DISK = 0x0002, CONFIGURED = 0x0004, SPARE = 0x0008,
              EXPANDING = 0x0010, REBUILDING = 0x0020, RIS_REBUILD_STATE = 0x0040,
              OVERHEATED = 0x0080, ABSENT_OR_SPUN_DOWN = 0x0100, EXTERNAL = 0x0400;
}  // namespace drv

constexpr u8 SENSOR_CONTROLLER_LOCATION = 1;  // the controller's own temperature sensor
constexpr u32 SENSOR_CONTROLLER_FLAGS = 2;
constexpr u8 NO_READING = 255;

// Every requested section fits the work buffer whole, with room left for the black box.
static_assert(hdr::SIZE + ctl::SIZE + 3 * list::HEAD + RIS_UNITS * vol::SIZE +
                  PAL_BOX_COUNT * box::SIZE + DRIVE_PARAMS_COUNT * drv::SIZE <
              REPLY_MAX);

u8 byte_or(s32 value, u8 none) {
  return value < 0 ? none : static_cast<u8>(std::min<s32>(value, 255));
}

void put_text(u8* at, const void* text, u32 size) {
  if (text) std::memcpy(at, text, strnlen(static_cast<const char*>(text), size));
}

// Writes sections into the work buffer; `end` is where the next one starts.
struct reply_builder {
  u8* buf;
  u32 end;

  u8* here() const { return buf + end; }
  void empty_section() {
    put_le32(here(), EMPTY_SECTION);
    end += EMPTY_SECTION;
  }
  // A list section: the head is written once the entries are known.
  template <typename Fill>
  void list_section(u16 entry_size, Fill fill) {
    const u32 start = end;
    end += list::HEAD;
    u16 count = 0;
    fill([&]() -> u8* {
      u8* e = here();
      end += entry_size;
      ++count;
      return e;
    });
    put_le32(buf + start + list::length, end - start);
    put_le16(buf + start + list::count, count);
    put_le16(buf + start + list::entry_size, entry_size);
  }
};

void controller_section(reply_builder& b) {
  u8* s = b.here();
  put_le32(s + ctl::length, ctl::SIZE);
  std::memcpy(s + ctl::pci, lnv_at(lnv::pci), lnv::pci.size);
  hal_bridge_info bridge{};
  HAL_API_Bridge_GetInfo(&bridge);
  put_le32(s + ctl::subsystem, bridge.subsystem_vendor_id | static_cast<u32>(bridge.subsystem_id)
                                                                << 16);
  put_text(s + ctl::product, board_product_id(), ctl::PRODUCT_SIZE);
  if (const u8* serial = get_board_serial_number())
    std::memcpy(s + ctl::serial, serial, ctl::SERIAL_SIZE);
  put_text(s + ctl::firmware, fw_version_string, ctl::FIRMWARE_SIZE);
  put_le16(s + ctl::const_32, 32);
  put_le16(s + ctl::const_64, 64);
  s[ctl::last_lockup] = get_last_lockup();
  const s32 sensor = encl_sensor.sensor_lookup(SENSOR_KIND_TEMPERATURE, SENSOR_CONTROLLER_LOCATION,
                                               SENSOR_CONTROLLER_FLAGS, 0);
  s[ctl::temperature] =
      sensor < 0 ? NO_READING : byte_or(encl_sensor.sensor_last_reading(sensor), NO_READING);
  s[ctl::caution] =
      sensor < 0 ? NO_READING : byte_or(encl_sensor.sensor_caution_threshold(sensor), NO_READING);
  s[ctl::maximum] = sensor < 0 ? 0 : byte_or(encl_sensor.sensor_maximum(sensor), 0);
  s[ctl::asic] = static_cast<u8>('A' + asic_version);
  b.end += ctl::SIZE;
}

void volume_section(reply_builder& b, ris_rec_cview rec) {
  b.list_section(vol::SIZE, [&](auto next) {
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      const ris_ld_cview c = ris_cfg(ris_unit(rec, u));
      if (!c.p || c.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
      u8* e = next();
      put_le16(e + vol::unit, static_cast<u16>(u));
      u16 flags = 0;
      if (bkgnd_drive.expand_pending(u)) flags |= vol::FLAG_EXPAND_PENDING;
      if (report_unit_encryption_flags(u) & 1) flags |= vol::FLAG_ENCRYPTED;
      put_le16(e + vol::flags, flags);
      std::memcpy(e + vol::page_83, c.at<ris_ld::page_83_data>(), ris_ld::page_83_data::size);
      put_le16(e + vol::array, unit_to_array[u]);
      e[vol::fault_tolerance] = c.get<ris_ld::fault_tolerance_mode>();
      e[vol::distribution] = c.get<ris_ld::data_distribution_mode>();
      u8 status = 0;
      if (get_unit_status(u, &status, nullptr, nullptr, c.p) == UNIT_STATUS_OK)
        e[vol::state] = status;
      const u8 shift = c.get<ris_ld::blk_size_shift_factor>();
      put_le16(e + vol::block_size, static_cast<u16>(shift < 7 ? 512u << shift : 0));
      put_le64(e + vol::blocks, shift < 64 ? c.get<ris_ld::blocks_on_volume>() >> shift : 0);
    }
  });
}

bool drive_external(u32 d) {
  const pal_device_info* e = pal_entry(d);
  return e && e->External;
}

void enclosure_section(reply_builder& b, u32 mask) {
  b.list_section(box::SIZE, [&](auto next) {
    for (u32 n = 0; n < PAL_BOX_COUNT; ++n) {
      const SAS_ENCLOSURE_DATA& x = sas_enclosure[n];
      if (!x.present || !(mask & (x.external ? WANT_EXTERNAL_BOXES : WANT_INTERNAL_BOXES)))
        continue;
      u8* e = next();
      put_le16(e + box::number, static_cast<u16>(n));
      u8 hottest = 0, lowest_threshold = 0xFF;
      bool overheated = false;
      for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
        const drive_parms& dp = drive_params[d];
        if (!dp.drive_present || dp.box_index != n) continue;
        if (dp.current_temp != DRIVE_TEMP_NOT_AVAILABLE)
          hottest = std::max(hottest, dp.current_temp);
        if (dp.threshold_temp) lowest_threshold = std::min(lowest_threshold, dp.threshold_temp);
        overheated |= dp.overheated != 0;
      }
      u16 flags = 0;
      if (x.external) flags |= box::FLAG_EXTERNAL;
      if (overheated) flags |= box::FLAG_DRIVE_OVERHEATED;
      put_le16(e + box::flags, flags);
      e[box::hottest] = hottest;
      e[box::lowest_threshold] = lowest_threshold;
      std::memcpy(e + box::connector, x.connector_name, 2);
      e[box::box_on_port] = x.box_on_port;
    }
  });
}

void drive_section(reply_builder& b, u32 mask, ris_rec_cview rec) {
  b.list_section(drv::SIZE, [&](auto next) {
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
      const drive_parms& dp = drive_params[d];
      const bool is_configured = configured(d);
      if (!is_configured && !dp.drive_present && !dp.non_disk_device_present) continue;
      const bool external = drive_external(d);
      if (!(mask & (external ? WANT_EXTERNAL_DRIVES : WANT_INTERNAL_DRIVES))) continue;
      const pal_device_info* pe = pal_entry(d);
      u8* e = next();
      put_le16(e + drv::number, static_cast<u16>(d));
      u16 flags = 0;
      if (dp.drive_present) flags |= drv::PRESENT;
      if (!dp.drive_present || spin_state(dp) == DRIVE_SPUN_DOWN)
        flags |= drv::ABSENT_OR_SPUN_DOWN;
      if (dp.non_disk_device_present) flags |= drv::NON_DISK;
      if (is_configured) flags |= drv::CONFIGURED;
      if (spared(d)) flags |= drv::SPARE;
      if (bkgnd_drive.drive_being_expanded(d)) flags |= drv::EXPANDING;
      if (bkgnd_drive.drive_being_rebuilt(d)) flags |= drv::REBUILDING;
      if (ris_global_drive_state(d) == member_state::rebuild) flags |= drv::RIS_REBUILD_STATE;
      if (dp.overheated) flags |= drv::OVERHEATED;
      if (external) flags |= drv::EXTERNAL;
      put_le16(e + drv::flags, flags);
      std::memcpy(e + drv::vendor, dp.inquiry_data + hw::SCSI_INQ_VENDOR, drv::VENDOR_SIZE);
      std::memcpy(e + drv::product, dp.inquiry_data + hw::SCSI_INQ_PRODUCT, drv::PRODUCT_SIZE);
      std::memcpy(e + drv::serial, dp.serial_number, DRIVE_SERIAL_LENGTH);
      char revision[drv::REVISION_SIZE + 1] = {};
      get_device_revision(d, revision, sizeof revision);
      std::memcpy(e + drv::revision, revision, drv::REVISION_SIZE);
      put_le16(e + drv::array, drive_to_array[d]);
      put_le16(e + drv::box_index, dp.box_index);
      put_le16(e + drv::bay, dp.phys_bay_in_box);
      e[drv::device_type] = pe ? pe->DeviceType : 0;
      e[drv::temperature] = dp.drive_present ? dp.current_temp : DRIVE_TEMP_NOT_AVAILABLE;
      e[drv::threshold] = dp.threshold_temp;
      e[drv::maximum] = dp.max_temp;
      e[drv::failure_reason] =
          rec.p ? rec.get<ris_arr::drive_failure_reason>(d) : dp.init_failure_reason;
      e[drv::i2c_box] = dp.i2c_box_number;
      put_le64(e + drv::blocks, dp.blocks);
      put_le16(e + drv::block_size,
               dp.block_size > 0xFFFF ? 0xFFFF : static_cast<u16>(dp.block_size));
      const bool reports = pe && pe->DevPresStatus;
      e[drv::link_rate] = reports ? pe->NegLinkRate[0] : 0;
      e[drv::link_rate + 1] = reports ? pe->NegLinkRate[1] : 0;
      put_le16(e + drv::bp_id, dp.i2c_drive_bp_id);
    }
  });
}

}  // namespace

u32 bmic_initiate_period_sampling(logical_request* L) {
  const u32 mask = static_cast<u32>(L->block) & SAMPLING_MASK;
  diag_io.periodic_sampling_configure(mask, L);

  const u64 host_bytes = scsi_host_buffer_size(L);
  if (host_bytes == 0) return 1;
  const u32 limit = static_cast<u32>(std::min<u64>(host_bytes, REPLY_MAX));
  auto* buf = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, REPLY_MAX));
  if (!buf) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  std::memset(buf, 0, REPLY_MAX);

  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
  put_le16(buf + hdr::version, FORMAT_VERSION);
  put_le32(buf + hdr::mask, mask);
  reply_builder b{buf, hdr::SIZE};
  if (mask & WANT_CONTROLLER)
    controller_section(b);
  else
    b.empty_section();
  if ((mask & WANT_VOLUMES) && rec.p)
    volume_section(b, rec);
  else
    b.empty_section();
  if (mask & (WANT_INTERNAL_BOXES | WANT_EXTERNAL_BOXES))
    enclosure_section(b, mask);
  else
    b.empty_section();
  if (mask & (WANT_INTERNAL_DRIVES | WANT_EXTERNAL_DRIVES))
    drive_section(b, mask, rec);
  else
    b.empty_section();
  if (mask & WANT_BLACK_BOX) {
    const u32 room = REPLY_MAX - b.end;
    diag_io.bb_com_setup_buffer(b.here(), room);
    b.end += std::min(diag_io.fill_bb_data(), room);
    diag_io.bb_com_clear_buffer();
  }

  put_le32(buf + hdr::bytes_used, b.end);
  u16 flags = 0;
  if (b.end > limit) flags |= hdr::FLAG_TRUNCATED;
  if (bkgnd_pal.is_background_paused()) flags |= hdr::FLAG_BACKGROUND_PAUSED;
  put_le16(buf + hdr::flags, flags);

  bmic_send_reply(L, buf, limit);
  diag_io.periodic_sampling_reset_timer();
  __mem_free(MEM_POOL_LPRAM, buf);
  return 1;
}
