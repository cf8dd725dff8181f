// Internal records of the SATA drive model, shared by its source files and its tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/sata/sata_drive.h"

namespace emu::sata {

// ---- Backing store: sparse image file or sparse memory ---------------------------------------
inline constexpr u64 STORE_CHUNK = 64 * 1024;

struct store {
  int fd = -1;  // image file; -1: memory
  u64 bytes = 0;
  std::unordered_map<u64, std::unique_ptr<u8[]>> chunks;  // memory: absent chunks read as fill
  bool fill_active = false;  // unwritten data reads as the fill pattern (after an overwrite)
  u32 fill_pattern = 0;
  std::set<u64> written;  // image file with fill: chunks written since the overwrite
};

// An image file at `path` (created and extended to `bytes` when shorter), or a duplicate of
// `fd` when it is given (its size left as it is), or memory when neither is.
bool store_open(store* s, const std::string& path, int fd, u64 bytes, std::string* error);
void store_close(store* s);
bool store_read(store* s, u64 offset, void* dst, size_t len);
bool store_write(store* s, u64 offset, const void* src, size_t len);
// Every byte reads as the pattern afterwards (0: zeros), without writing the whole medium.
bool store_erase(store* s, u32 pattern);

// ---- Volatile write cache --------------------------------------------------------------------
struct write_cache {
  std::map<u64, std::unique_ptr<u8[]>> sectors;  // lba -> one logical sector
};

// ---- Drive -----------------------------------------------------------------------------------
// Sleep: the drive answers nothing until a reset.
enum class power_mode : u8 { active, idle, standby, sleep };

// DRQ data block size READ/WRITE MULTIPLE allow at most (IDENTIFY word 47).
inline constexpr u8 MAX_MULTIPLE_SECTORS = 16;
enum class sanitize_state : u8 { idle, running, failed };

struct fault_slot {
  sata_fault_rule rule;
  u64 hits = 0;
  bool spent = false;  // a once-rule after its hit
};

// ---- Service time ------------------------------------------------------------------------------
// Where the drive's own work stands, in clock nanoseconds (the past means free now).
struct timing_state {
  std::vector<u64> channel_free;  // ssd: when each flash channel is free
  u64 transfer_free = 0;          // ssd: when the shared transfer path is free
  u64 head_free = 0;              // hdd: when the head has served its last command
  u64 head_lba = 0;               // hdd: the sector after the last one it served
};

// One entry of the self-test log (sata_health.cpp).
inline constexpr size_t SELF_TEST_LOG_ENTRIES = 21;
inline constexpr size_t SELF_TEST_ENTRY_SIZE = 24;
inline constexpr u8 SCT_TEMP_NONE = 0x80;  // a temperature byte with its top bit set: no reading
struct self_test_entry {
  u8 kind = 0;    // the subcommand that started it (1 short, 2 extended, 3 conveyance)
  u8 status = 0;  // 0 completed, 1 aborted by the host, 7 read failure
  u16 hours = 0;  // power-on hours when it ended
  u64 failing_lba = 0;
};

struct drive {
  sata_drive_config cfg;
  std::mutex mu;
  store medium;
  write_cache cache;
  std::set<u64> uncorrectable;  // WRITE UNCORRECTABLE sectors, until rewritten

  bool powered = true;
  bool wc_enabled = true;
  bool read_ahead = true;
  bool smart_enabled = true;
  bool link_dead = false;
  bool bsy_after_reset = false;
  bool smart_trip = false;
  power_mode pmode = power_mode::active;
  u64 standby_timer_ns = 0;  // STANDBY / IDLE count: standby after this long without a command
  u64 last_command_ns = 0;
  u8 multiple_sectors = MAX_MULTIPLE_SECTORS;  // SET MULTIPLE; 0: READ/WRITE MULTIPLE refused
  // SCT: error recovery control timers (100 ms units, 0: no limit) and the last command's status.
  u16 erc_read_timer = 0, erc_write_timer = 0;
  u16 sct_ext_status = 0, sct_last_action = 0, sct_last_function = 0;
  u8 temperature = 35;
  u8 temp_cycle_min = 35, temp_cycle_max = 35, temp_life_min = 35, temp_life_max = 35;
  u64 power_cycles = 1;
  u64 hw_resets = 0;
  u64 crc_errors = 0;

  bool ncq_error_latched = false;
  u8 ncq_log[512] = {};

  // DOWNLOAD MICROCODE: a segmented image being collected, and what a reset activates.
  std::vector<u8> dl_image;
  std::string dl_pending_revision;  // non-empty: applied at the next reset
  std::string fw_revision;          // reported now
  std::vector<sata_microcode_entry> microcode_log;

  sanitize_state sanitize = sanitize_state::idle;
  u16 sanitize_kind = 0;
  u32 sanitize_pattern = 0;
  u64 sanitize_start_ns = 0;
  bool sanitize_frozen = false;
  bool sanitize_antifreeze = false;
  bool sanitize_completed_ok = false;

  bool self_test_running = false;
  u8 self_test_kind = 0;
  u8 self_test_last_status = 0;
  u64 self_test_start_ns = 0;
  std::vector<self_test_entry> self_tests;  // oldest first

  std::vector<fault_slot> faults;
  sata_drive_counters counters;
  timing_state timing;
  // The medium writes in order while a test asks for them (sata_write_log.cpp).
  bool write_log_on = false;
  std::vector<sata_write_entry> write_log;
};

// The clock time at which the drive has served a command that reaches it at `now` (0: at once,
// as the memory profile answers), under d.mu. `sectors` is 0 for a command that addresses no
// sectors; `moves` is false for one that addresses sectors without moving their data.
u64 timing_plan(drive& d, u64 now, u64 lba, u32 sectors, bool moves);
// A reset or power loss ends whatever the drive was still working on.
void timing_reset(drive& d);

// Logs a write of [lba, lba + sectors) while the drive's write log is on (under d.mu).
void note_write(drive& d, u64 lba, u32 sectors);

// Marks [lba, lba + count) unreadable, widened to whole physical sectors (under d.mu).
void mark_unreadable(drive& d, u64 lba, u64 count);

// Notes a DOWNLOAD MICROCODE the drive ran in its log (under d.mu).
void microcode_logged(drive& d, const ata_command& cmd, const ata_result& res);

// Runs (under d.mu) when the clock says a running sanitize has ended.
void sanitize_poll(drive& d);

// ---- Medium access with the cache, under d.mu -------------------------------------------------
u32 sector_size(const drive& d);
bool medium_read(drive& d, u64 lba, u32 sectors, u8* dst);  // cache first, then store
bool medium_write(drive& d, u64 lba, u32 sectors, const u8* src, bool fua);
bool cache_flush(drive& d);
void cache_drop(drive& d);  // power loss: unflushed sectors are lost (counted)

// ---- IDENTIFY, SMART and logs (sata_identify.cpp, sata_logs.cpp), under d.mu --------------------
void build_identify(const drive& d, u8 out[512]);
void put_ata_string(u8* words, const std::string& s, size_t chars);  // byte-swapped, blank-padded
void set_checksum(u8 page[512]);  // byte 511 makes the page sum to 0 (IDENTIFY: with 0xA5 at 510)
void build_smart_data(const drive& d, u8 out[512]);
void build_smart_thresholds(const drive& d, u8 out[512]);
bool smart_threshold_exceeded(const drive& d);
// Fills one 512-byte page of a general-purpose log; false when the log or page does not exist.
bool build_log_page(drive& d, u8 log, u16 page, u8 out[512]);
// Number of pages of a general-purpose log (0: not supported).
u16 log_pages(const drive& d, u8 log);
bool build_smart_log_page(drive& d, u8 log, u8 out[512]);

// ---- Self-tests and health settings (sata_health.cpp), under d.mu ------------------------------
// SMART EXECUTE OFF-LINE IMMEDIATE with its subcommand (LBA 7:0): false when refused.
bool self_test_execute(drive& d, u8 subcommand);
// The tests the configuration puts in the log at power-on.
void self_test_load(drive& d);
// Logs a test whose time has run out.
void self_test_poll(drive& d);
// SMART data byte 363: the status of the last test (high nibble), 0xF and tens of percent left
// while one runs.
u8 self_test_execution_status(drive& d);
void build_self_test_log(drive& d, u8 out[512]);
// A description setting of this file ("temp=none", "temp_max=N", "selftest_ms=N"): true when the
// key is one (*ok tells whether its value was good).
bool take_health_setting(const std::string& key, const std::string& value, sata_drive_config* c,
                         bool* ok);

}  // namespace emu::sata
