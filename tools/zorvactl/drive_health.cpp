// zorvactl drive N smart | locate: a SATA drive's health as smartctl shows it (identity, the
// attribute table with thresholds, SCT temperatures, SSD wear, the self-test log), read through
// ATA PASS-THROUGH to the drive's own LUN; and the drive's locate LED through the controller's
// locate record (read, the one drive's byte changed, written back).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"

namespace zctl {

namespace {

constexpr u32 SECTOR = 512;
constexpr u8 OP_BLINK = 0x16, OP_SENSE_BLINK = 0x17;
// What is sent back is the first 276 bytes of the 308 received, so locate can edit a copy of the
// reply.
constexpr u32 BLINK_REPLY = 308, BLINK_SEND = 276;
// The legacy area has one byte per drive: bytes 8 to 39 for drives 0 to 31.
constexpr u32 BLINK_LEGACY = 8, BLINK_EXT_OFFSET = 264;
constexpr u64 LOCATE_SECONDS_DEFAULT = 60;
// Thirty days are 2,592,000 seconds, or 25,920,000 tenths, which fits the 32-bit field that locate
// writes.
constexpr u64 LOCATE_SECONDS_MAX = 30ull * 86400;

// ATA registers of the reads: SMART (B0h) with its signature C24Fh, READ LOG EXT (2Fh).
constexpr u8 ATA_SMART = 0xB0, ATA_READ_LOG_EXT = 0x2F, ATA_IDENTIFY = 0xEC;
constexpr u8 SMART_READ_DATA = 0xD0, SMART_READ_THRESHOLDS = 0xD1, SMART_READ_LOG = 0xD5;
constexpr u8 LOG_SELF_TEST = 0x06, LOG_SCT_STATUS = 0xE0, LOG_WORKLOAD = 0xB6;
// The table fills bytes 2 to 361 of the sector (2 + 30 * 12 = 362), so the loops over it stay well
// inside 512 bytes.
constexpr u32 ATTRIBUTES = 30, ATTRIBUTE_SIZE = 12;
// The log entries end at 2 + 21 * 24 = 506, before the index at byte 508.
constexpr u32 SELF_TESTS = 21, SELF_TEST_SIZE = 24;
constexpr u8 TEMP_NONE = 0x80;

// ATA PASS-THROUGH(16), PIO data-in, one sector counted in the sector count.
std::vector<u8> ata_in(u8 command, u8 features, u8 lba_low, u8 lba_mid = 0, u8 lba_high = 0) {
  // Registers sit at the even positions: features 4, count 6, LBA 8, 10 and 12, command 14.
  // Reading the SMART data gives 85 08 0e 00 d0 00 01 00 00 00 4f 00 c2 00 b0 00.
  return {0x85, 0x08, 0x0E, 0, features, 0, 1, 0, lba_low, 0, lba_mid, 0, lba_high, 0, command, 0};
}
std::vector<u8> smart_in(u8 features, u8 lba_low = 0) {
  // SMART commands need 4Fh and C2h in the middle and high LBA registers, or the drive rejects
  // them. The low register selects the log when the feature is SMART_READ_LOG.
  return ata_in(ATA_SMART, features, lba_low, 0x4F, 0xC2);
}

// Neither reader checks bounds: `at` + 1 must be inside the buffer. The callers here pass sector
// buffers and fixed offsets within 512 bytes.
u16 le16(const std::vector<u8>& b, size_t at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }
u16 be16(const std::vector<u8>& b, size_t at) { return static_cast<u16>(b[at] << 8 | b[at + 1]); }

// An ATA string of IDENTIFY words (byte-swapped, blank-padded), trimmed.
std::string ata_string(const std::vector<u8>& id, u32 word, u32 words) {
  std::string s;
  // The first character of each pair is in the high byte of its word, which comes second in the
  // buffer: the bytes "badc" read as "abcd".
  for (u32 w = word; w < word + words; ++w) {
    s += static_cast<char>(id[2 * w + 1]);
    s += static_cast<char>(id[2 * w]);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  // Leading blanks go as well, since some drives right-align the serial. A string with nothing
  // left gives npos, which substr would reject with an exception.
  size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? "" : s.substr(first);
}

const char* attribute_name(u8 id) {
  switch (id) {
    case 1:
      return "Raw_Read_Error_Rate";
    case 5:
      return "Reallocated_Sector_Ct";
    case 9:
      return "Power_On_Hours";
    case 12:
      return "Power_Cycle_Count";
    case 173:
      return "Wear_Leveling_Count";
    case 194:
      return "Temperature_Celsius";
    case 199:
      return "UDMA_CRC_Error_Count";
    default:
      return "Unknown_Attribute";
  }
}

// The captive tests are the offline numbers with bit 7 set: 0x81 is 0x80 | 1.
const char* self_test_type(u8 t) {
  switch (t) {
    case 1:
      return "Short offline";
    case 2:
      return "Extended offline";
    case 3:
      return "Conveyance offline";
    case 0x81:
      return "Short captive";
    case 0x82:
      return "Extended captive";
    case 0x84:
      return "Conveyance captive";
    default:
      return "Unknown test";
  }
}

const char* self_test_status(u8 s) {
  static const char* const texts[16] = {
      "Completed without error",       "Aborted by host",
      "Interrupted (host reset)",      "Fatal or unknown error",
      "Completed: unknown failure",    "Completed: electrical failure",
      "Completed: servo/seek failure", "Completed: read failure",
      "Completed: handling damage??",  "Unknown status (0x9)",
      "Unknown status (0xa)",          "Unknown status (0xb)",
      "Unknown status (0xc)",          "Unknown status (0xd)",
      "Unknown status (0xe)",          "Self-test routine in progress"};
  // The mask keeps the index inside the 16 texts whatever the caller passes.
  return texts[s & 0xF];
}

// One row of the attribute table. `thresh` comes from a different sector than the rest and stays 0
// when that sector has no entry for the id. `raw` holds 48 bits.
struct attribute {
  u8 id;
  u16 flags;
  u8 value, worst, thresh;
  u64 raw;
};

// `status` is the high half of the log's status byte and `remaining` the low half times ten, so it
// is already a percentage.
struct self_test {
  u8 type, status, remaining;
  u16 hours;
  u32 lba;
};

// Collected by smart and then printed as text or JSON. `sct`, `wear` and `log` say whether the
// matching optional read worked; when one is false, its fields still hold defaults and the
// printers skip that section.
struct health {
  std::string model, serial, firmware;
  u16 rotation = 0;
  u16 smart_revision = 0;
  u8 execution_status = 0;
  std::vector<attribute> attributes;
  bool sct = false;
  u16 sct_version = 0;
  u8 temp = TEMP_NONE, cycle_min = TEMP_NONE, cycle_max = TEMP_NONE, life_min = TEMP_NONE,
     life_max = TEMP_NONE;
  bool wear = false;
  u16 wear_hours = 0, wear_used = 0;
  bool wear_invalid = false;
  bool log = false;
  u16 log_revision = 0;
  std::vector<self_test> tests;  // most recent first
};

std::string raw_text(const attribute& a) {
  // For attribute 194 the raw value is taken as three numbers: current in byte 0, lowest in byte
  // 2, highest in byte 4. 0x002D00140020 becomes "32 (Min/Max 20/45)".
  if (a.id == 194) {
    const unsigned t = a.raw & 0xFF, lo = (a.raw >> 16) & 0xFF, hi = (a.raw >> 32) & 0xFF;
    return std::to_string(t) + " (Min/Max " + std::to_string(lo) + "/" + std::to_string(hi) + ")";
  }
  return std::to_string(a.raw);
}

// A threshold of 0 means no limit, so such an attribute never fails. Reaching the threshold
// already counts: value 10 against threshold 10 is failing.
bool failing(const attribute& a) { return a.thresh != 0 && a.value <= a.thresh; }

// The test looks at the top bit alone, so every byte from 0x80 up, the range of negative signed
// values, is shown as unknown.
std::string temp_text(u8 t) { return t & TEMP_NONE ? "?" : std::to_string(t); }
std::string temp_json(u8 t) { return t & TEMP_NONE ? "null" : std::to_string(t); }

// Expects three full sectors, as read_sector sizes them, and does not check their lengths. Data
// and thresholds are joined here so that the printers need just one list.
void decode(const std::vector<u8>& id, const std::vector<u8>& data, const std::vector<u8>& thr,
            health* h) {
  h->model = ata_string(id, 27, 20);
  h->serial = ata_string(id, 10, 10);
  h->firmware = ata_string(id, 23, 4);
  h->rotation = le16(id, 2 * 217);
  h->smart_revision = le16(data, 0);
  // The high half of this byte is the status code and the low half the remaining tenths: 0xF3 is a
  // test in progress with 30% to go.
  h->execution_status = data[363];
  for (u32 i = 0; i < ATTRIBUTES; ++i) {
    const size_t at = 2 + i * ATTRIBUTE_SIZE;
    // An id of 0 marks an unused slot. It is skipped and not taken as the end, since used slots
    // may follow.
    if (data[at] == 0) continue;
    attribute a{data[at], le16(data, at + 1), data[at + 3], data[at + 4], 0, 0};
    // Six bytes, lowest first. The cast to 64 bits is needed because the shift goes up to 40.
    for (int b = 0; b < 6; ++b) a.raw |= static_cast<u64>(data[at + 5 + b]) << (8 * b);
    // Thresholds are matched by id and not by position, so the two tables need not have the same
    // order.
    for (u32 j = 0; j < ATTRIBUTES; ++j)
      if (thr[2 + j * ATTRIBUTE_SIZE] == a.id) a.thresh = thr[2 + j * ATTRIBUTE_SIZE + 1];
    h->attributes.push_back(a);
  }
}

void decode_self_tests(const std::vector<u8>& b, health* h) {
  // Set before the early return below, so a log that was read but is empty still prints its
  // section with no tests.
  h->log = true;
  h->log_revision = le16(b, 0);
  const u32 latest = b[508];
  // The index counts from 1, and 0 means that nothing was logged. A value above 21 can't name a
  // slot and is treated the same way.
  if (latest == 0 || latest > SELF_TESTS) return;
  for (u32 k = 0; k < SELF_TESTS; ++k) {
    // Walks the ring backwards from the newest entry. With latest = 3 the slots are 2, 1, 0, 20,
    // 19 and so on; adding SELF_TESTS first keeps the unsigned subtraction from wrapping.
    const u32 i = (latest - 1 + SELF_TESTS - k) % SELF_TESTS;
    const size_t at = 2 + i * SELF_TEST_SIZE;
    // A slot with no type, status or hours was never written.
    if (b[at] == 0 && b[at + 1] == 0 && le16(b, at + 2) == 0) continue;
    self_test t{b[at], static_cast<u8>(b[at + 1] >> 4), static_cast<u8>((b[at + 1] & 0xF) * 10),
                le16(b, at + 2), 0};
    // The LBA is four bytes starting at offset 5 of the entry; the byte at offset 4 is not used.
    for (int k2 = 0; k2 < 4; ++k2) t.lba |= static_cast<u32>(b[at + 5 + k2]) << (8 * k2);
    h->tests.push_back(t);
  }
}

// A test that passed, was aborted by the host or is still running has no failing address to show.
bool lba_shown(const self_test& t) { return t.status != 0 && t.status != 1 && t.status != 15; }

void print_text(u32 drive, const health& h) {
  std::printf("=== START OF INFORMATION SECTION ===\n");
  std::printf("Drive:            %u\n", drive);
  std::printf("Device Model:     %s\n", h.model.c_str());
  std::printf("Serial Number:    %s\n", h.serial.c_str());
  std::printf("Firmware Version: %s\n", h.firmware.c_str());
  // 1 stands for a solid state drive. 0 and 0xFFFF give no speed, so no line is printed.
  if (h.rotation == 1)
    std::printf("Rotation Rate:    Solid State Device\n");
  else if (h.rotation > 1 && h.rotation != 0xFFFF)
    std::printf("Rotation Rate:    %u rpm\n", h.rotation);
  std::printf("\n=== START OF READ SMART DATA SECTION ===\n");
  // The verdict is worked out here from the attributes and their thresholds; the drive isn't asked
  // for its own. print_json uses the same rule, and the two must stay in step.
  bool any_failing = false;
  for (const attribute& a : h.attributes) any_failing |= failing(a);
  std::printf("SMART overall-health self-assessment test result: %s\n\n",
              any_failing ? "FAILED!" : "PASSED");
  // The temporary string built for the remaining percentage lives until the end of the printf
  // statement, which is what makes its c_str() usable here.
  std::printf("Self-test execution status:      (%4u) %s%s\n", h.execution_status,
              self_test_status(h.execution_status >> 4),
              h.execution_status >> 4 == 15
                  ? (", " + std::to_string((h.execution_status & 0xF) * 10) + "% remaining").c_str()
                  : "");
  std::printf("\nSMART Attributes Data Structure revision number: %u\n", h.smart_revision);
  std::printf("Vendor Specific SMART Attributes with Thresholds:\n");
  std::printf(
      "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  "
      "WHEN_FAILED RAW_VALUE\n");
  // Flag bit 0 selects Pre-fail over Old_age, and bit 1 Always over Offline.
  for (const attribute& a : h.attributes)
    std::printf("%3u %-23s 0x%04x   %03u   %03u   %03u    %-9s %-8s %-11s %s\n", a.id,
                attribute_name(a.id), a.flags, a.value, a.worst, a.thresh,
                a.flags & 1 ? "Pre-fail" : "Old_age", a.flags & 2 ? "Always" : "Offline",
                failing(a) ? "FAILING_NOW" : "-", raw_text(a).c_str());
  if (h.sct) {
    std::printf("\nSCT Status Version:                  %u\n", h.sct_version);
    std::printf("Current Temperature:                 %s Celsius\n", temp_text(h.temp).c_str());
    std::printf("Power Cycle Min/Max Temperature:     %s/%s Celsius\n",
                temp_text(h.cycle_min).c_str(), temp_text(h.cycle_max).c_str());
    std::printf("Lifetime    Min/Max Temperature:     %s/%s Celsius\n",
                temp_text(h.life_min).c_str(), temp_text(h.life_max).c_str());
  }
  if (h.wear) {
    std::printf("\nSSD wear (workload log):\n");
    std::printf("Power-on Hours:                      %u\n", h.wear_hours);
    // wear_used counts hundredths of a percent: 1234 prints as 12.34 %. The two-digit padding
    // keeps 1205 from reading as 12.5.
    if (h.wear_invalid)
      std::printf("Percentage Used Endurance Indicator: -\n");
    else
      std::printf("Percentage Used Endurance Indicator: %u.%02u %%\n", h.wear_used / 100,
                  h.wear_used % 100);
  }
  if (h.log) {
    std::printf("\nSMART Self-test log structure revision number %u\n", h.log_revision);
    if (h.tests.empty()) {
      std::printf("No self-tests have been logged.\n");
    } else {
      std::printf(
          "Num  Test_Description    Status                  Remaining  LifeTime(hours)  "
          "LBA_of_first_error\n");
      for (size_t i = 0; i < h.tests.size(); ++i) {
        const self_test& t = h.tests[i];
        std::printf("# %2zu  %-19s %-29s %3u%%  %8u         %s\n", i + 1, self_test_type(t.type),
                    self_test_status(t.status), t.remaining, t.hours,
                    lba_shown(t) ? std::to_string(t.lba).c_str() : "-");
      }
    }
  }
}

// The object is written piece by piece. Each optional part begins with its own comma, so leaving
// one out still gives valid JSON.
void print_json(u32 drive, const health& h) {
  std::printf("{\"drive\": %u, \"model_name\": %s, \"serial_number\": %s, \"firmware_version\": %s",
              drive, json_string(h.model).c_str(), json_string(h.serial).c_str(),
              json_string(h.firmware).c_str());
  // A solid state drive reports 1 here, which is written as 0 so that it isn't read as a speed.
  std::printf(", \"rotation_rate\": %u", h.rotation == 1 ? 0u : h.rotation);
  bool any_failing = false;
  for (const attribute& a : h.attributes) any_failing |= failing(a);
  std::printf(", \"smart_status\": {\"passed\": %s}", any_failing ? "false" : "true");
  std::printf(
      ", \"ata_smart_data\": {\"self_test\": {\"status\": {\"value\": %u, \"string\": %s}}}",
      h.execution_status, json_string(self_test_status(h.execution_status >> 4)).c_str());
  std::printf(", \"ata_smart_attributes\": {\"revision\": %u, \"table\": [", h.smart_revision);
  for (size_t i = 0; i < h.attributes.size(); ++i) {
    const attribute& a = h.attributes[i];
    std::printf(
        "%s{\"id\": %u, \"name\": %s, \"value\": %u, \"worst\": %u, \"thresh\": %u, "
        "\"when_failed\": %s, \"flags\": {\"value\": %u, \"prefailure\": %s, "
        "\"updated_online\": %s}, \"raw\": {\"value\": %llu, \"string\": %s}}",
        i ? ", " : "", a.id, json_string(attribute_name(a.id)).c_str(), a.value, a.worst, a.thresh,
        json_string(failing(a) ? "now" : "").c_str(), a.flags, a.flags & 1 ? "true" : "false",
        a.flags & 2 ? "true" : "false", static_cast<unsigned long long>(a.raw),
        json_string(raw_text(a)).c_str());
  }
  std::printf("]}");
  // Only the low 32 bits of the raw value are taken as hours. Without attribute 9 the key is left
  // out.
  for (const attribute& a : h.attributes)
    if (a.id == 9)
      std::printf(", \"power_on_time\": {\"hours\": %llu}",
                  static_cast<unsigned long long>(a.raw & 0xFFFFFFFF));
  if (h.sct) {
    std::printf(
        ", \"temperature\": {\"current\": %s, \"power_cycle_min\": %s, \"power_cycle_max\": "
        "%s, \"lifetime_min\": %s, \"lifetime_max\": %s}",
        temp_json(h.temp).c_str(), temp_json(h.cycle_min).c_str(), temp_json(h.cycle_max).c_str(),
        temp_json(h.life_min).c_str(), temp_json(h.life_max).c_str());
    std::printf(
        ", \"ata_sct_status\": {\"format_version\": %u, \"temperature\": {\"current\": %s}}",
        h.sct_version, temp_json(h.temp).c_str());
  }
  if (h.wear) {
    std::printf(", \"endurance_used\": {\"current_percent\": ");
    if (h.wear_invalid)
      std::printf("null");
    else
      std::printf("%u.%02u", h.wear_used / 100, h.wear_used % 100);
    std::printf(", \"power_on_hours\": %u}", h.wear_hours);
  }
  if (h.log) {
    std::printf(
        ", \"ata_smart_self_test_log\": {\"standard\": {\"revision\": %u, \"count\": %zu, "
        "\"table\": [",
        h.log_revision, h.tests.size());
    for (size_t i = 0; i < h.tests.size(); ++i) {
      const self_test& t = h.tests[i];
      // The status value is put back together from its halves: status 7 with 30% remaining gives 7
      // << 4 | 3 = 115, the byte as the log held it.
      std::printf(
          "%s{\"type\": {\"value\": %u, \"string\": %s}, \"status\": {\"value\": %u, "
          "\"string\": %s, \"remaining_percent\": %u, \"passed\": %s",
          i ? ", " : "", t.type, json_string(self_test_type(t.type)).c_str(),
          t.status << 4 | t.remaining / 10, json_string(self_test_status(t.status)).c_str(),
          t.remaining, t.status == 0 ? "true" : "false");
      if (lba_shown(t)) std::printf(", \"lba\": %u", t.lba);
      std::printf("}, \"lifetime_hours\": %u}", t.hours);
    }
    std::printf("]}}");
  }
  std::printf("}\n");
}

int read_sector(const std::string& path, u32 drive, const std::vector<u8>& cdb,
                std::vector<u8>* out) {
  // Starts each read with a zeroed full sector, so nothing from an earlier read in the same vector
  // is left over.
  out->assign(SECTOR, 0);
  u16 status = 0;
  return passthru_read("drive smart", path, drive_lun(drive), cdb, out, &status);
}

// The optional parts are left out quietly when the drive does not answer them.
bool read_quietly(const std::string& path, u32 drive, const std::vector<u8>& cdb,
                  std::vector<u8>* out) {
  out->assign(SECTOR, 0);
  return passthru_read_quietly(path, drive_lun(drive), cdb, out);
}

// Identity, attributes and thresholds are required, and a failure of any of them ends the command.
// The reads after decode are optional and only add sections.
int smart(const std::string& path, u32 drive, bool json) {
  std::vector<u8> id, data, thr, b;
  if (int rc = read_sector(path, drive, ata_in(ATA_IDENTIFY, 0, 0), &id)) return rc;
  if (int rc = read_sector(path, drive, smart_in(SMART_READ_DATA), &data)) return rc;
  if (int rc = read_sector(path, drive, smart_in(SMART_READ_THRESHOLDS), &thr)) return rc;
  health h;
  decode(id, data, thr, &h);
  // `b` is shared by the three optional reads, so each result is decoded before the next read
  // clears it.
  if (read_quietly(path, drive, smart_in(SMART_READ_LOG, LOG_SCT_STATUS), &b)) {
    h.sct = true;
    h.sct_version = le16(b, 0);
    h.temp = b[200];
    h.cycle_min = b[201];
    h.cycle_max = b[202];
    h.life_min = b[203];
    h.life_max = b[204];
  }
  // decode must have run by now, because the rotation rate decides whether the wear log is asked
  // for at all. The first byte of the reply must repeat the log's address, or the section is left
  // out.
  if (h.rotation == 1 && read_quietly(path, drive, ata_in(ATA_READ_LOG_EXT, 0, LOG_WORKLOAD), &b) &&
      b[0] == LOG_WORKLOAD) {
    h.wear = true;
    h.wear_hours = be16(b, 18);
    h.wear_used = be16(b, 26);
    h.wear_invalid = be16(b, 28) == 0xFFFF;
  }
  if (read_quietly(path, drive, smart_in(SMART_READ_LOG, LOG_SELF_TEST), &b))
    decode_self_tests(b, &h);
  json ? print_json(drive, h) : print_text(drive, h);
  return 0;
}

// Reads the record, changes one drive's byte and sends the record back. The duration is shared by
// all drives, so switching one LED on also sets a new time for those already lit.
int locate(const std::string& path, u32 drive, bool on, u64 seconds, bool json) {
  std::vector<u8> r(BLINK_REPLY);
  u16 status = 0;
  if (int rc = bmic_transfer("drive locate", path, bmic::cdb(OP_SENSE_BLINK, true, 0, BLINK_REPLY),
                             true, &r, &status))
    return rc;
  // Working on a copy of the reply is what preserves the other drives' bytes.
  std::vector<u8> s(r.begin(), r.begin() + BLINK_SEND);
  u8& mine = s[BLINK_LEGACY + drive];
  if (on)
    mine |= 1;
  else
    mine &= static_cast<u8>(~1u);
  bool others = false;
  // This runs after the drive's own byte was changed, so it tells whether any byte in the map is
  // still set.
  for (u32 d = 0; d < 32; ++d) others |= s[BLINK_LEGACY + d] != 0;
  const u32 duration = r[0] | r[1] << 8 | r[2] << 16 | static_cast<u32>(r[3]) << 24;
  const u32 elapsed = r[4] | r[5] << 8 | r[6] << 16 | static_cast<u32>(r[7]) << 24;
  // Switching one LED off leaves the others their remaining time: 600 tenths with 450 elapsed
  // gives 150. The minimum of 1 keeps that apart from the 0 sent when no byte is set, and the
  // comparison prevents a wrap when more time has elapsed than was set.
  u32 tenths = on ? static_cast<u32>(seconds * 10)
                  : (others ? std::max<u32>(1, duration > elapsed ? duration - elapsed : 0) : 0);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<u8>(tenths >> (8 * i));
  // The elapsed time starts again at zero, because the duration above is already the time left
  // from now.
  for (int i = 4; i < 8; ++i) s[i] = 0;
  s[BLINK_EXT_OFFSET] = s[BLINK_EXT_OFFSET + 1] = 0;  // the legacy bytes carry the map
  s[BLINK_EXT_OFFSET + 2] = s[BLINK_EXT_OFFSET + 3] = 0;
  if (int rc = bmic_transfer("drive locate", path, bmic::cdb(OP_BLINK, false, 0, BLINK_SEND), false,
                             &s, &status))
    return rc;
  if (json)
    std::printf("{\"drive\": %u, \"locate\": %s, \"seconds\": %llu}\n", drive,
                on ? "true" : "false", static_cast<unsigned long long>(on ? seconds : 0));
  else if (on)
    std::printf("drive %u: locate LED on for %llu s\n", drive,
                static_cast<unsigned long long>(seconds));
  else
    std::printf("drive %u: locate LED off\n", drive);
  return 0;
}

}  // namespace

// `i` is the position of the first argument after the subcommand. Anything but "smart" is handled
// as locate, so the caller must pass one of the two; cmd_drive does.
int cmd_drive_health(const std::string& path, u32 drive, const std::string& what,
                     const std::vector<std::string>& args, size_t i, bool json) {
  const std::string command = "drive " + what;
  if (what == "smart") {
    if (i < args.size())
      return usage_error(
          "drive", (args[i][0] == '-' ? "unknown option " : "unexpected argument ") + args[i]);
    return smart(path, drive, json);
  }
  bool off = false, seconds_given = false;
  u64 seconds = LOCATE_SECONDS_DEFAULT;
  for (; i < args.size(); ++i) {
    if (args[i] == "--off") {
      off = true;
    } else if (args[i] == "--seconds" && i + 1 < args.size()) {
      // A zero is refused because it would send a duration of 0, the value locate uses when no LED
      // is left on.
      if (!parse_number(args[++i], &seconds) || seconds == 0 || seconds > LOCATE_SECONDS_MAX)
        return usage_error("drive", "--seconds takes 1 to " + std::to_string(LOCATE_SECONDS_MAX));
      seconds_given = true;
    } else {
      return usage_error(
          "drive", (args[i][0] == '-' ? "unknown option " : "unexpected argument ") + args[i]);
    }
  }
  // This needs its own flag, since `seconds` always has a value and can't show whether the option
  // was given.
  if (off && seconds_given) return usage_error("drive", "--off takes no --seconds");
  return locate(path, drive, !off, seconds, json);
}

}  // namespace zctl
