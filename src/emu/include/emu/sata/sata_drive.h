// A SATA drive: the ATA command set over a sparse image file or memory, with IDENTIFY data, logs,
// SMART, a volatile write cache, sanitize, firmware download and injected faults.
//
// The drive is test equipment: every injected fault it meets shows in its counters, so a test can
// assert that the firmware saw it. It knows nothing of the host side; a port drives it through
// the operations table of emu/sata/ata_device.h (sata_drive_device).
//
// Locking: one internal mutex per drive; every call may come from any thread.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emu/sata/ata_device.h"
#include "kernel/types.h"

namespace emu {

// How long the drive takes to serve its commands. The memory profile answers at once; the others
// are models of real drives whose figures the description may change one by one
// ("profile=ssd mbps=500"). A figure of 0 puts no limit of that kind.
enum class sata_profile : u8 {
  memory,  // as fast as memory: no drive time at all
  ssd,     // a SATA SSD: flash channels side by side behind one transfer path
  hdd,     // a disk: one head that seeks and waits for the sector, commands one at a time
  custom,  // the SSD's model with only the figures given
};

struct sata_timing {
  sata_profile profile = sata_profile::memory;
  u32 latency_us = 0;  // every command, side by side with the others (decode, answer)
  u32 mbps = 0;        // data moved to or from the medium, shared by every command (10^6 bytes/s)
  u32 iops = 0;        // ssd: commands a second the flash channels serve together at full queue
  u32 channels = 0;    // ssd: commands whose flash work overlaps (each holds one for channels/iops)
  u32 seek_us = 0;     // hdd: the average seek (a third of the stroke); the rotation is `rpm`
};

// The figures of each profile ("profile=ssd" alone).
sata_timing sata_profile_defaults(sata_profile p);

struct sata_drive_config {
  u64 capacity_sectors = 0;        // logical sectors
  u32 logical_sector_size = 512;   // 512, or 4096 for a 4Kn drive
  u32 physical_sector_size = 512;  // 4096 with 512-byte logical sectors: 512e
  std::string image_path;          // sparse image file; empty: memory
  // The image already opened, checked and sized by its owner (the machine): the drive keeps a
  // duplicate of it and neither opens image_path again nor changes the file's size.
  int image_fd = -1;
  std::string model = "ZEMU SATA DISK";
  std::string serial = "ZEMU0000000000000001";
  std::string firmware = "ZF000001";  // 8 characters
  u64 wwn = 0;                        // 0: no world wide name
  u16 rotation_rate = 7200;           // 1 = solid state
  u8 form_factor = 3;                 // IDENTIFY word 168: 2 = 3.5", 3 = 2.5"
  unsigned ncq_depth = 32;            // 0: no native command queuing
  bool write_cache = true;            // volatile write cache enabled at power-on
  u32 write_cache_sectors = 16384;    // destaged when more are held
  bool read_log_dma = true;           // READ LOG DMA EXT supported
  bool smart = true;
  bool sct = true;  // SCT command transport (temperature in log E0h)
  bool sanitize = true;
  u32 sanitize_ms = 10000;  // how long a sanitize operation runs
  bool sanitize_fails = false;  // a sanitize ends in the failure state, the medium untouched
  u8 temperature_c = 35;
  u8 temperature_limit_c = 65;
  u8 temperature_max_c = 0;  // the highest temperature in its life ("temp_max"); 0: the current
  u32 self_test_ms = 2000;   // how long a short self-test runs (an extended one: ten times that)
  // Self-tests in the log at power-on, oldest first ("selftests=short,extended@LBA"): kind 1
  // short or 2 extended; with a failing LBA, a read failure there.
  struct logged_self_test {
    u8 kind = 1;
    bool failed = false;
    u64 lba = 0;
  };
  std::vector<logged_self_test> self_tests;
  u32 power_on_hours = 1000;
  u16 ssd_percent_used = 0;    // SSD wear, in 0.01 % (workload log, as SSDs report it)
  u8 vendor_feature_byte = 0;  // byte 53 of log D0h
  // WRITE UNCORRECTABLE EXT marks its sectors (false: answered good, nothing marked, as a drive
  // that ignores the command).
  bool honours_write_uncorrectable = true;
  // Sectors that read as an error until rewritten, from power-on ("unreadable=LBA[+COUNT]").
  std::vector<std::pair<u64, u64>> unreadable;  // first, count
  // Host time every command takes before it runs ("host_stall_us=N"), as on a slow or contended
  // image file; the machine's clock stands still meanwhile.
  u32 host_stall_us = 0;
  // The drive's own speed ("profile=ssd", "profile=hdd", "profile=custom mbps=300 iops=20000").
  sata_timing timing;
};

// Parses "key=value" words ("size=2T model=X ncq=0 wc=off image=PATH profile=ssd ...") into a
// config.
bool sata_parse_config(const std::string& words, sata_drive_config* cfg, std::string* error);

// ---- Fault rules -----------------------------------------------------------------------------
enum class sata_fault_kind {
  media_error,   // UNC on reads of the range
  id_not_found,  // IDNF on any access to the range
  write_fault,   // DF on writes to the range
  hang,          // the command never completes
  slow,          // the command completes delay_ms (plus delay_us) later
  icrc,          // interface CRC error (counted in the transport statistics)
  link_drop,     // the link goes down instead of an answer
  abort,         // ABRT
  not_ready,     // NM (no medium) on media access of the range: the medium is not spinning yet
  busy,          // the drive takes the command and stays busy (task file BSY) without answering
                 // it, a queued one included, until a COMRESET
};

inline constexpr int SATA_ANY_OPCODE = -1;

struct sata_fault_rule {
  sata_fault_kind kind = sata_fault_kind::media_error;
  int opcode = SATA_ANY_OPCODE;  // ATA opcode, or any command the kind applies to
  u64 lba_first = 0;
  u64 lba_count = ~0ull;  // the range hit by a command that touches any sector of it
  bool once = false;      // removed after its first hit
  u32 delay_ms = 0;       // slow
  u32 delay_us = 0;       // slow: microseconds on top of delay_ms
  // slow: the drive serves such commands one after another, each taking the delay (a service
  // time), instead of letting every queued command wait the delay side by side.
  bool serial = false;
};

// Parses "unc lba=100+8 once", "slow delay=200 op=0x60", "slow us=250 serial", "hang", "icrc",
// "notready once", "busy lba=2053 once" ...
// into a rule.
bool sata_parse_fault(const std::string& words, sata_fault_rule* rule, std::string* error);

struct sata_drive_counters {
  u64 commands = 0;
  u64 queued_commands = 0;
  u64 sectors_read = 0;
  u64 sectors_written = 0;
  u64 flushes = 0;
  u64 fua_writes = 0;
  u64 aborted = 0;       // ABRT answers (unknown commands, bad fields, injected)
  u64 media_errors = 0;  // UNC answers (injected ranges and pseudo-uncorrectable sectors)
  u64 id_not_found = 0;
  u64 not_ready = 0;  // NM answers (injected not-ready rules)
  u64 write_faults = 0;
  u64 icrc_errors = 0;
  u64 hangs = 0;
  u64 busy_hangs = 0;  // commands that left the drive busy (busy rules)
  u64 slow_commands = 0;
  u64 link_drops = 0;
  u64 ncq_errors = 0;  // queued errors that latched log 10h
  u64 ncq_log_reads = 0;
  u64 resets = 0;  // COMRESETs and power-ons seen
  u64 power_losses = 0;
  u64 lost_cached_sectors = 0;  // unflushed sectors thrown away by power losses
  u64 smart_trips_reported = 0;
  u64 microcode_activations = 0;
  u64 sanitize_operations = 0;
  u64 fault_hits = 0;                // all injected rule hits
  std::array<u64, 256> by_opcode{};  // commands run, by ATA opcode
};

struct sata_drive;

// Creates the drive (creating its image file sparse at the configured size when missing).
std::unique_ptr<sata_drive, void (*)(sata_drive*)> sata_drive_create(const sata_drive_config& cfg,
                                                                     std::string* error);
void sata_drive_destroy(sata_drive* d);
using sata_drive_ptr = std::unique_ptr<sata_drive, void (*)(sata_drive*)>;

ata_device sata_drive_device(sata_drive* d);
const sata_drive_config& sata_drive_get_config(const sata_drive* d);

// ---- Fault injection and power ---------------------------------------------------------------
void sata_drive_add_fault(sata_drive* d, const sata_fault_rule& rule);
void sata_drive_clear_faults(sata_drive* d);
u64 sata_drive_rule_hits(sata_drive* d, size_t rule_index);
void sata_drive_set_link_dead(sata_drive* d, bool dead);  // link never trains
void sata_drive_set_bsy_after_reset(sata_drive* d, bool stuck);
void sata_drive_set_smart_trip(sata_drive* d, bool tripped);
void sata_drive_set_temperature(sata_drive* d, u8 celsius);
// Interface CRC errors the link recovered from without failing a command (the icrc rule fails
// the command it hits): they only grow the transport statistics' CRC count.
void sata_drive_add_crc_errors(sata_drive* d, u64 count);
// Power loss: the volatile cache and every queued command are gone; the drive stays off until
// sata_drive_power_on.
void sata_drive_power_off(sata_drive* d);
void sata_drive_power_on(sata_drive* d);
bool sata_drive_powered(sata_drive* d);
// True while the medium does not spin (standby or sleep, after the host stopped it).
bool sata_drive_spun_down(sata_drive* d);

sata_drive_counters sata_drive_get_counters(sata_drive* d);

// ---- Firmware download (sata_microcode.cpp) ---------------------------------------------------
// One DOWNLOAD MICROCODE the drive ran (injected refusals never reach it), on the machine's clock.
struct sata_microcode_entry {
  u64 at_ns = 0;
  u8 subcommand = 0;  // the features register: 3 offsets, 7 whole, 0x0E deferred, 0x0F activate
  u32 blocks = 0;     // 512-byte blocks of this segment
  u32 offset = 0;     // in blocks
  bool aborted = false;
  u16 count = 0;      // the drive's answer in the count register (1 more expected, 2 applied, 3 saved)
};
std::vector<sata_microcode_entry> sata_drive_microcode_log(sata_drive* d);
std::string sata_drive_firmware_revision(sata_drive* d);
u64 sata_drive_cached_sectors(sata_drive* d);

// ---- Sectors that read as an error until rewritten (sata_media.cpp) -------------------------
// Marks [lba, lba + count) as a medium defect; on a drive whose physical sectors hold several
// logical ones the whole physical sectors are marked. A write of a marked sector clears it.
void sata_drive_mark_unreadable(sata_drive* d, u64 lba, u64 count);
// True when the sector reads as an error now.
bool sata_drive_unreadable(sata_drive* d, u64 lba);
// Number of sectors that read as an error now.
u64 sata_drive_unreadable_count(sata_drive* d);
void sata_drive_set_honours_write_uncorrectable(sata_drive* d, bool honours);

// ---- The order of the drive's writes, for tests (sata_write_log.cpp) -------------------------
// One write of [lba, lba + sectors); `seq` orders the writes of every drive.
struct sata_write_entry {
  u64 seq = 0;
  u64 lba = 0;
  u32 sectors = 0;
};
// Starts (true) or stops logging the drive's writes; either way forgets what was logged.
void sata_drive_log_writes(sata_drive* d, bool on);
std::vector<sata_write_entry> sata_drive_write_log(sata_drive* d);

// ---- Direct medium access for tests (bypasses the cache, like reading the platters) ---------
bool sata_drive_read_medium(sata_drive* d, u64 lba, u32 sectors, void* buf);
bool sata_drive_write_medium(sata_drive* d, u64 lba, u32 sectors, const void* buf);
// What a host read would return now (cache first, then medium).
bool sata_drive_read_current(sata_drive* d, u64 lba, u32 sectors, void* buf);

// The 512-byte IDENTIFY DEVICE page as the drive answers it now.
void sata_drive_identify(sata_drive* d, u8 out[512]);

}  // namespace emu
