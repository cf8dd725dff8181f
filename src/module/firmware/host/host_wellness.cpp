// WRITE_WELLNESS (0xA5).
#include "firmware/host/host_wellness.h"
#include "firmware/drive/encl_bay_services.h"

#include <algorithm>
#include <cstring>

#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/host/bmic.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/lockup_log.h"
#include "firmware/nvram/nvram.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/reserved_io.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"
#include "interface/byteorder.h"

u8 bios_drive_map[BIOS_DRIVE_MAP_ENTRIES][BIOS_DRIVE_MAP_ENTRY_SIZE] = {};
u8 bios_drive_map_valid = 0;

namespace {

constexpr u32 RECORD_HEADER = 4;  // two tag characters, u16 length
// The first character goes into the low byte, so a tag equals the two characters read as a
// little-endian word: tag('T', 'D') is 0x4454.
constexpr u16 tag(char a, char b) {
  return static_cast<u16>(static_cast<u8>(a) | (static_cast<u8>(b) << 8));
}
constexpr u16 TAG_TIME = tag('T', 'D'), TAG_SERIAL = tag('S', 'N'), TAG_SLOT = tag('P', 'S');
constexpr u16 TAG_PCI = tag('B', 'D'), TAG_BIOS_DRIVE = tag('I', 'V'),
              TAG_NVRAM_ONLY = tag('D', 'W');
constexpr u16 TAG_END = tag('Z', 'Z');
constexpr u32 TD_LENGTH = 8;
constexpr u32 PCI_SLOT_AT = 0, PCI_BUS_AT = 1;  // in the local NVRAM's pci bytes
constexpr u32 PCI_LOCATION_BYTES = 3;           // bus, device, function

// State kept from start to unload.
bool clock_set_since_start = false;
// Once one block has brought a serial record, later blocks without one leave the stored serial
// alone.
bool serial_seen_since_start = false;

// value points into the walked area and is no copy, so a record must not outlive that area.
struct record {
  u16 tag;
  u16 length;
  const u8* value;
};

// Walks the tagged records of the record area; a record whose header or value would pass the
// area's end ends the walk, so nothing beyond the 512 bytes is ever read.
template <class F>
void walk_records(const u8* area, F&& visit) {
  // The first four bytes hold WELLNESS_TAG, so records start at 4. A record there with length 8
  // puts the next one at 4 + 4 + 8 = 16.
  for (u32 at = 4; at + RECORD_HEADER <= WELLNESS_RECORD_AREA;) {
    const record r{zbytes::le16(area + at), zbytes::le16(area + at + 2), area + at + RECORD_HEADER};
    // A value may end exactly at the area's end: at offset 4 a length of 504 still fits (4 + 4 +
    // 504 = 512), while 505 ends the walk.
    if (at + RECORD_HEADER + r.length > WELLNESS_RECORD_AREA || r.tag == TAG_END) return;
    if (!visit(r)) return;
    at += RECORD_HEADER + r.length;
  }
}

// Decodes one packed BCD byte: 0x59 gives 59, and 0x5A is refused because its low digit is above
// 9. *out is already written when the value turns out to be above max, so use it only on true.
bool bcd(u8 v, u32 max, u32* out) {
  const u32 hi = v >> 4, lo = v & 0xF;
  if (hi > 9 || lo > 9) return false;
  *out = hi * 10 + lo;
  return *out <= max;
}

struct host_time {
  u32 hour, minute, second, month, day, century, year;
};

// A date the clock may take: BCD digits, a real calendar day, a time of day.
bool decode_time(const record& r, host_time* t) {
  if (r.length < TD_LENGTH) return false;
  const u8* v = r.value;
  // Byte 3 of the record is not looked at. Month 0 has to be refused here because the month
  // indexes the day table below.
  if (!bcd(v[0], 23, &t->hour) || !bcd(v[1], 59, &t->minute) || !bcd(v[2], 59, &t->second) ||
      !bcd(v[4], 12, &t->month) || !bcd(v[5], 31, &t->day) || !bcd(v[6], 99, &t->century) ||
      !bcd(v[7], 99, &t->year) || t->month == 0 || t->day == 0)
    return false;
  const u32 y = t->century * 100 + t->year;
  // Century 20 with year 24 gives 2024, a leap year, so 29 February passes; 2100 is divisible by
  // 100 but not by 400, so it does not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  constexpr u8 days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return t->day <= days[t->month - 1] + (t->month == 2 && leap ? 1u : 0u);
}

void apply_time(const host_time& t) {
  bool first = false;
  {
    mrv_guard g;
    set_rtc(t.century, t.year, t.month, t.day, t.hour, t.minute, t.second);
    // The flag is tested and set under the same guard as the clock write, so only the first date
    // accepted since start runs the carrier-tray pass below.
    first = !clock_set_since_start;
    clock_set_since_start = true;
    if (first)
      for (u32 d = 0; d < PAL_MAX_DEVICES; ++d)
        if (drive_params[d].init_failure_reason != 0)
          encl_drive.save_dovetail_carrier_tray_data(d, drive_params[d].init_failure_reason, 1);
  }
  char text[RTC_TIME_DATE_WORK_SIZE] = {};
  rtc_print_time_date(text, sizeof text - 1);
  UART_Print(0, "Host: Time is %s\n", text);
}

void apply_serial(const record& r) {
  // A short serial is padded with zeros and a long one is cut, so the comparison and the copies
  // below can work on the whole fixed-size field.
  u8 serial[lnv::HOST_SERIAL_SIZE] = {};
  std::memcpy(serial, r.value, std::min<u32>(r.length, lnv::HOST_SERIAL_SIZE));
  u8* current = lnv_at(lnv::host_serial_number);
  if (std::memcmp(current, serial, sizeof serial) != 0) {
    {
      mrv_guard g;
      u8* old = lnv_at(lnv::old_host_serial_numbers);
      // The history moves down one place and the oldest entry drops out. This has to come before
      // the copies below, which put the outgoing serial in the freed first place and only then
      // overwrite it.
      std::memmove(old + lnv::HOST_SERIAL_SIZE, old,
                   (lnv::OLD_HOST_SERIAL_COUNT - 1) * lnv::HOST_SERIAL_SIZE);
      std::memcpy(old, current, lnv::HOST_SERIAL_SIZE);
      std::memcpy(current, serial, sizeof serial);
    }
    encl_drive.save_dttd_all_drives();
    lnv_set_nvram_flags(lnv_nvram_flags() & static_cast<u8>(~lnv::NVF_HOST_SERIAL_CHANGED));
  }
  if (HAL_cfg_table) {
    u8* name = HAL_cfg_table + CFG_SERVER_NAME;
    // The server name is filled from the serial only while it is all zeros; a name that is already
    // there stays.
    if (std::all_of(name, name + lnv::HOST_SERIAL_SIZE, [](u8 c) { return c == 0; }))
      std::memcpy(name, serial, lnv::HOST_SERIAL_SIZE);
  }
  serial_seen_since_start = true;
}

void apply_bios_drive(const record& r) {
  // Set even when the entry's flags are 0 and nothing gets stored, so the map counts as delivered
  // although it may be empty.
  bios_drive_map_valid = 1;
  u8 entry[BIOS_DRIVE_MAP_ENTRY_SIZE] = {};
  std::memcpy(entry, r.value, std::min<u32>(r.length, BIOS_DRIVE_MAP_ENTRY_SIZE));
  if (entry[0] == 0) return;
  // Takes the first slot that is free or already holds this BIOS unit, so a repeated record
  // replaces its entry. When all nine slots hold other units, a further unit is dropped.
  for (auto& slot : bios_drive_map)
    if (slot[0] == 0 || slot[1] == entry[1]) {
      std::memcpy(slot, entry, BIOS_DRIVE_MAP_ENTRY_SIZE);
      UART_Print(0, "Host: Int13 BIOS unit 0x%02X is CISS LUN 0x%08X%08X %s\n", entry[1],
                 zbytes::le32(entry + 2), zbytes::le32(entry + 6),
                 (entry[0] & BIOS_DRIVE_TAPE_OR_CD) ? "TAPE/CD" : "");
      return;
    }
}

void write_to_configured_drives(u8* block) {
  // One logical request and its physical request serve all the drives in turn and are released
  // once after the loop. Without a request no drive gets a copy, and the host's command does not
  // fail for it.
  logical_request* l = alloc_logical_request();
  if (!l) return;
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    if (!drive_params[d].drive_present || !configured(d)) continue;
    l->physical_count = 1;
    // metadata_write retries a failing write; past that the drive keeps its older copy.
    (void)metadata_write(d, reserved_sector(reserved_place::host_wellness), WELLNESS_BLOCK_SIZE,
                         block, get_physical_from_logical(l), l, METADATA_ONE_COPY);
  }
  finished_with_physical(l);
  free_logical_request(l);
}

}  // namespace

// Works in two passes over a private copy of the record area, first checking the dates and then
// applying the records. A block without WELLNESS_TAG skips both passes, but its POST log is still
// printed and the block is still written to the drives.
u32 bmic_write_host_wellness(logical_request* L) {
  xr_buffer transfer;
  u8* block = transfer.take(WELLNESS_BLOCK_SIZE / XRRAM_SECTOR_SIZE);
  if (!block) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  (void)bmic_fetch_parse_data(L, block, WELLNESS_BLOCK_SIZE);
  u8 area[WELLNESS_RECORD_AREA];
  std::memcpy(area, block, sizeof area);
  const bool tagged = zbytes::le32(area) == WELLNESS_TAG;

  // A date the clock cannot hold would be believed by every later time stamp: such a block is
  // refused before anything of it is applied.
  bool bad_date = false;
  if (tagged)
    walk_records(area, [&](const record& r) {
      host_time t{};
      if (r.tag == TAG_TIME && !decode_time(r, &t)) bad_date = true;
      return !bad_date;
    });
  if (bad_date) {
    sob_error("Host: wellness data refused: the date and time are not valid\n");
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }

  // A nonzero code means a lockup record is still held. It is printed before it is cleared,
  // because clearing gives up the details.
  if (lnv_at(lnv::last_lockup_context)[lnv::LOCKUP_CODE_AT] != 0) {
    print_last_lockup();
    (void)clear_last_lockup();
  }

  bool nvram_only = false;
  if (tagged) {
    // Records take effect in the order they stand in, so a second date overrides the first.
    // Unknown tags, and slot or PCI records that are too short, are passed over.
    walk_records(area, [&](const record& r) {
      if (r.tag == TAG_TIME) {
        host_time t{};
        (void)decode_time(r, &t);
        apply_time(t);
      } else if (r.tag == TAG_SERIAL) {
        apply_serial(r);
      } else if (r.tag == TAG_SLOT && r.length >= 1) {
        lnv_store(lnv::pci, PCI_SLOT_AT, {r.value, 1});
        UART_Print(0, "Host: PCI slot is %u\n", r.value[0]);
      } else if (r.tag == TAG_PCI && r.length >= PCI_LOCATION_BYTES) {
        lnv_store(lnv::pci, PCI_BUS_AT, {r.value, PCI_LOCATION_BYTES});
      } else if (r.tag == TAG_BIOS_DRIVE) {
        apply_bios_drive(r);
      } else if (r.tag == TAG_NVRAM_ONLY) {
        nvram_only = true;
      }
      return true;
    });
    // If no block since start has named a serial, the stored one is cleared so that it is not
    // taken for this host's.
    if (!nvram_only && !serial_seen_since_start)
      lnv_clear(lnv::host_serial_number);
    (void)I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
    // The NVRAM contents have been handed to the device by now; such a block leaves out the POST
    // log, the drive copies and the update-record stamping.
    if (nvram_only) return 1;
  }

  // The extra zero byte ends the text even when the log fills all 2048 bytes.
  char log[WELLNESS_POST_LOG_SIZE + 1] = {};
  std::memcpy(log, block + WELLNESS_POST_LOG_AT, WELLNESS_POST_LOG_SIZE);
  UART_Print(0, "\n");
  UART_disable_timestamps();
  if (log[0] != 0) {
    UART_Print(0, "===== Start of Option ROM POST Message Log =====\n");
    post_message_print(log);
    UART_Print(0, "===== End of Option ROM POST Message Log =====\n\n");
  }
  UART_enable_timestamps();
  write_to_configured_drives(block);
  // Comes after the records, so a date in this block has already set the clock that the stamps are
  // taken from.
  bkgnd_host.ddff_update_time();
  return 1;
}
