// SMART data and thresholds, and the log pages the drive answers through READ LOG (DMA) EXT and
// SMART READ LOG: the log directory, device statistics, the NCQ command error log, the SSD
// workload log, the vendor feature page and the SCT status.
#include <algorithm>
#include <cstring>

#include "hw/ata.h"
#include "sata_internal.h"

namespace emu::sata {
namespace {

// Stores the low byte first, so 0x0123 becomes 23 01.
void put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// High byte first; the workload log's fields use this order, unlike the rest of the pages here.
void put16_be(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

// One device statistic: value in the low bytes, flags "supported, valid" in the top byte.
void put_stat(u8* p, u64 value) {
  // Only the low 56 bits of the value fit, because byte 7 carries the flags.
  for (int i = 0; i < 7; ++i) p[i] = static_cast<u8>(value >> (8 * i));
  p[7] = hw::ATA_DEVSTAT_FLAG_SUPPORTED | hw::ATA_DEVSTAT_FLAG_VALID;
}

// Shared by the data and threshold builders, so both sectors list the same ids in the same slots.
struct attribute {
  u8 id;
  u16 flags;
  u8 value;
  u8 threshold;
  u64 raw;
};

bool is_ssd(const drive& d) { return d.cfg.rotation_rate == hw::ATA_ID_ROT_SSD; }

// The attribute table as the drive reports it now. An injected trip drives the reallocated
// sector count to its threshold, so data, thresholds and RETURN STATUS agree.
size_t attributes(const drive& d, attribute* out) {
  // The caller's array needs room for seven entries on an SSD and six otherwise; nothing here
  // checks its size.
  size_t n = 0;
  out[n++] = {1, 0x000F, 100, 6, 0};
  // A trip sets the value to 36, equal to the threshold, which smart_threshold_exceeded already
  // counts as exceeded.
  out[n++] = {hw::ATA_ATTR_REALLOCATED, 0x0033, static_cast<u8>(d.smart_trip ? 36 : 100), 36,
              d.smart_trip ? 2000u : 0u};
  out[n++] = {hw::ATA_ATTR_POWER_ON_HOURS, 0x0032, 100, 0, d.cfg.power_on_hours};
  out[n++] = {hw::ATA_ATTR_POWER_CYCLES, 0x0032, 100, 0, d.power_cycles};
  if (is_ssd(d)) {
    // The setting is in hundredths of a percent. 9000 gives used 90 and value 10, which meets the
    // threshold of 10, so a worn drive fails its SMART status without an injected trip. From 10000
    // on, the value stays at 1.
    const unsigned used = std::min<unsigned>(d.cfg.ssd_percent_used / 100, 100);
    out[n++] = {hw::ATA_ATTR_WEAR, 0x0033, static_cast<u8>(std::max(1u, 100 - used)), 10, used};
  }
  // The cap at 99 keeps the value at 1 or more. The raw field packs current, lowest and highest
  // temperature 16 bits apart: 35, 20 and 50 give value 65 and raw 0x3200140023.
  out[n++] = {hw::ATA_ATTR_TEMPERATURE, 0x0022,
              static_cast<u8>(100 - std::min<u8>(d.temperature, 99)), 0,
              static_cast<u64>(d.temperature) | static_cast<u64>(d.temp_life_min) << 16 |
                  static_cast<u64>(d.temp_life_max) << 32};
  out[n++] = {hw::ATA_ATTR_CRC_ERRORS, 0x003E, 200, 0, d.crc_errors};
  return n;
}

}  // namespace

// An attribute with threshold 0 can't trip the drive, whatever its value.
bool smart_threshold_exceeded(const drive& d) {
  attribute a[hw::ATA_SMART_ATTRIBUTES];
  const size_t n = attributes(d, a);
  for (size_t i = 0; i < n; ++i)
    if (a[i].threshold && a[i].value <= a[i].threshold) return true;
  return false;
}

void build_smart_data(const drive& d, u8 out[512]) {
  std::memset(out, 0, 512);
  put16(out, 0x0010);
  attribute a[hw::ATA_SMART_ATTRIBUTES];
  const size_t n = attributes(d, a);
  for (size_t i = 0; i < n; ++i) {
    // Slot i follows the two revision bytes; slots past n stay zero from the memset, so their id
    // is 0.
    u8* e = out + 2 + i * hw::ATA_SMART_ATTRIBUTE_SIZE;
    e[0] = a[i].id;
    put16(e + 1, a[i].flags);
    e[3] = a[i].value;
    // Copied from the current value, so it can rise again when that one does.
    e[4] = a[i].value;  // worst
    // Six bytes, low byte first; higher bits of the raw value are dropped.
    for (int b = 0; b < 6; ++b) e[5 + b] = static_cast<u8>(a[i].raw >> (8 * b));
  }
  out[362] = 0x82;  // off-line data collection completed, auto off-line enabled
  out[363] = 0x00;  // last self-test completed without error (the status is filled by the caller)
  put16(out + 364, 600);
  out[367] = 0x5B;           // off-line capabilities
  put16(out + 368, 0x0003);  // saves SMART data before power saving, autosave
  out[370] = 0x01;           // error logging supported
  out[372] = 2;              // short self-test minutes
  out[373] = 120;            // extended self-test minutes
  // Must stay last, since a byte changed afterwards would leave the checksum stale.
  set_checksum(out);
}

void build_smart_thresholds(const drive& d, u8 out[512]) {
  std::memset(out, 0, 512);
  put16(out, 0x0010);
  attribute a[hw::ATA_SMART_ATTRIBUTES];
  const size_t n = attributes(d, a);
  for (size_t i = 0; i < n; ++i) {
    u8* e = out + 2 + i * hw::ATA_SMART_ATTRIBUTE_SIZE;
    e[0] = a[i].id;
    e[1] = a[i].threshold;
  }
  set_checksum(out);
}

// Serves both as the page limit in build_log_page and as the entries of the log directory, so a
// log added here also needs a case there. 0 means the drive doesn't have the log.
u16 log_pages(const drive& d, u8 log) {
  switch (log) {
    case hw::ATA_LOG_DIRECTORY:
      return 1;
    case hw::ATA_LOG_DEVICE_STATISTICS:
      return 8;
    case hw::ATA_LOG_NCQ_ERROR:
      return 1;
    case hw::ATA_LOG_WORKLOAD:
      return is_ssd(d) ? 1 : 0;
    case hw::ATA_LOG_VENDOR_D0:
      return 1;
    case hw::ATA_LOG_SCT_STATUS:
      return d.cfg.sct ? 1 : 0;
    default:
      return 0;
  }
}

namespace {

// Expects a zeroed page: a statistic not written here keeps a zero flag byte and so doesn't read
// as supported.
bool device_statistics(const drive& d, u16 page, u8* out) {
  out[0] = 0x01;  // revision
  out[2] = static_cast<u8>(page);
  switch (page) {
    case hw::ATA_DEVSTAT_SUPPORTED: {
      const u8 pages[] = {hw::ATA_DEVSTAT_SUPPORTED, hw::ATA_DEVSTAT_GENERAL,
                          hw::ATA_DEVSTAT_TEMPERATURE, hw::ATA_DEVSTAT_TRANSPORT,
                          hw::ATA_DEVSTAT_SSD};
      // The SSD page stands last in the list, so a shorter count is enough to leave it out on
      // other drives.
      const size_t n = is_ssd(d) ? 5 : 4;
      out[8] = static_cast<u8>(n);
      std::memcpy(out + 9, pages, n);
      return true;
    }
    case hw::ATA_DEVSTAT_GENERAL:
      put_stat(out + 8, d.power_cycles);
      put_stat(out + 16, d.cfg.power_on_hours);
      put_stat(out + 24, d.counters.sectors_written);
      // The statistic at offset 32 is skipped and stays unsupported.
      put_stat(out + 40, d.counters.sectors_read);
      return true;
    case hw::ATA_DEVSTAT_TEMPERATURE:
      put_stat(out + 8, d.temperature);
      put_stat(out + 32, d.temp_life_max);
      put_stat(out + 40, d.temp_life_min);
      put_stat(out + 88, d.cfg.temperature_limit_c);
      return true;
    case hw::ATA_DEVSTAT_TRANSPORT:
      put_stat(out + 8, d.hw_resets);
      // Reported as a valid count of zero, which differs from leaving the entry blank.
      put_stat(out + 16, 0);
      put_stat(out + 24, d.crc_errors);
      return true;
    case hw::ATA_DEVSTAT_SSD:
      // Needed because log_pages grants the same eight pages to every drive.
      if (!is_ssd(d)) return false;
      put_stat(out + 8, std::min<u64>(d.cfg.ssd_percent_used / 100, 255));
      return true;
    default:
      return false;
  }
}

// Writes only its own fields, so both callers clear the page first.
void sct_status(const drive& d, u8* out) {
  put16(out, 0x0003);  // format version
  put16(out + 2, 0x0103);
  put16(out + 4, 0x0001);
  out[hw::ATA_SCT_TEMP_CURRENT] = d.temperature;
  out[hw::ATA_SCT_TEMP_MIN] = d.temp_cycle_min;
  out[hw::ATA_SCT_TEMP_MAX] = d.temp_cycle_max;
  out[hw::ATA_SCT_TEMP_LIFE_MIN] = d.temp_life_min;
  out[hw::ATA_SCT_TEMP_LIFE_MAX] = d.temp_life_max;
  put16(out + hw::ATA_SCT_EXT_STATUS, d.sct_ext_status);
  put16(out + hw::ATA_SCT_LAST_ACTION, d.sct_last_action);
  put16(out + hw::ATA_SCT_LAST_FUNCTION, d.sct_last_function);
}

}  // namespace

// A false return means the drive has no such page; the buffer is zeroed even then.
bool build_log_page(drive& d, u8 log, u16 page, u8 out[512]) {
  std::memset(out, 0, 512);
  if (page >= log_pages(d, log)) return false;
  switch (log) {
    case hw::ATA_LOG_DIRECTORY:
      put16(out, 0x0001);
      // The word at byte 2 * l holds the page count of log l, and word 0 the version, so the loop
      // starts at 1 and its last entry ends at byte 511.
      for (unsigned l = 1; l < 256; ++l) put16(out + 2 * l, log_pages(d, static_cast<u8>(l)));
      return true;
    case hw::ATA_LOG_DEVICE_STATISTICS:
      return device_statistics(d, page, out);
    case hw::ATA_LOG_NCQ_ERROR:
      std::memcpy(out, d.ncq_log, 512);
      // Computed on the copy, so the drive's own record stays as it was.
      set_checksum(out);
      return true;
    case hw::ATA_LOG_WORKLOAD:
      out[0] = hw::ATA_LOG_WORKLOAD;
      // Without the limit, 70000 hours would wrap to 4464 in the 16-bit field.
      put16_be(out + 18, static_cast<u16>(std::min<u32>(d.cfg.power_on_hours, 0xFFFF)));
      // Stays in hundredths of a percent here, while the device statistics page reports whole
      // percent.
      put16_be(out + 26, d.cfg.ssd_percent_used);
      return true;
    case hw::ATA_LOG_VENDOR_D0:
      out[53] = d.cfg.vendor_feature_byte;
      return true;
    case hw::ATA_LOG_SCT_STATUS:
      sct_status(d, out);
      return true;
    default:
      return false;
  }
}

// SMART READ LOG has its own directory with fewer logs than build_log_page offers; an entry listed
// there must have a case below under the same condition.
bool build_smart_log_page(drive& d, u8 log, u8 out[512]) {
  std::memset(out, 0, 512);
  switch (log) {
    case hw::ATA_LOG_DIRECTORY:
      put16(out, 0x0001);
      put16(out + 2 * hw::ATA_LOG_SUMMARY_ERROR, 1);
      put16(out + 2 * hw::ATA_LOG_SELF_TEST, 1);
      if (d.cfg.sct) put16(out + 2 * hw::ATA_LOG_SCT_STATUS, 1);
      return true;
    case hw::ATA_LOG_SUMMARY_ERROR:
      out[0] = 0x01;  // version; no error recorded
      set_checksum(out);
      return true;
    case hw::ATA_LOG_SELF_TEST:
      build_self_test_log(d, out);
      return true;
    case hw::ATA_LOG_SCT_STATUS:
      if (!d.cfg.sct) return false;
      sct_status(d, out);
      return true;
    default:
      return false;
  }
}

}  // namespace emu::sata
