// A SAS domain behind a controller's ports: expanders chained one below the other, each with an
// enclosure processor (SEP) on a virtual phy and SAS disks in its bays.
//
// The domain answers frames as the devices on the wire would: SMP request frames to an
// expander, SCSI commands (CDB, data, sense) to a SEP or a disk. A controller model forwards
// the frames its host hands it; the domain knows nothing of the host side.
//
// Expander phy layout (phys counted from 0): phys 0-3 the wide port towards the controller (the
// first expander) or the expander above; then one phy per bay (bay numbers from 1); then the
// SEP's virtual phy; then a 4-phy wide port to the expander below (vacant on the last one); the
// rest are vacant.
//
// The SEP's element layout (SES configuration page type headers, in this order): array device
// slots (0x17, one per bay), power supplies (0x02), cooling (0x03), temperature sensors (0x04),
// enclosure services controller electronics (0x07, one), the two-character box display (vendor
// type 0x80, one), drive temperatures (vendor type 0x89, one per bay).
//
// Locking: one mutex per domain; every call may come from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/types.h"

namespace emu {

struct sas_disk_config {
  u64 sas_address = 0;
  u64 capacity_sectors = 1u << 20;
  u32 sector_size = 512;
  std::string image_path;  // sparse image file; empty: memory
  std::string vendor = "ZEMU", product = "SAS DISK", revision = "S001";
  std::string serial = "ZSAS0000000000000001";
};

// One NVRAM slot the SEP keeps for a backplane (READ/WRITE BUFFER, buffer id 3).
struct sas_sep_nvram {
  u32 boundary = 8;  // slot size 2^boundary
  u32 capacity = 0;  // bytes; 0: no NVRAM
  std::vector<u8> bytes;  // capacity bytes (zero-filled when shorter)
};

// INQUIRY byte 54 bit 2: the SEP reaches drive carriers in its bays.
inline constexpr u8 SEP_INQUIRY_CARRIERS = 0x04;

struct sas_sep_config {
  u64 sas_address = 0;
  std::string vendor = "ZEMU", product = "SAS SEP", revision = "E001";
  u8 inquiry_54 = 0;  // INQUIRY byte 54 as answered
  u8 inquiry_55 = 0;  // INQUIRY byte 55 as answered
  u8 power_supplies = 2, fans = 2, temp_sensors = 1;
  u8 process_count = 1;  // enclosure descriptor byte 0 bits 2-0
  u8 process_id = 1;     // enclosure descriptor byte 0 bits 6-4
  bool host_mode_page = true;  // page 0x10 listed among the supported pages
  bool eiioe = false;          // element indices count the overall elements
  u8 temperature_c = 30;       // every temperature sensor, until set
  // A sensor at or above these reports over-temperature warning / failure (status byte 3 bits
  // 2 / 3, the element's code non-critical / critical).
  u8 temp_warning_c = 50, temp_failure_c = 60;
  sas_sep_nvram nvram;
  bool carriers = false;  // a drive carrier in every bay behind the carrier vendor commands
  // The enclosure log record the SEP keeps for its carriers (carrier operation 0x25): its type
  // byte, the fan speed its fans report (the cooling element's actual-speed field, rpm / 10) and
  // the temperature limits its warning and failure bits follow (°C).
  u8 log_record_type = 3;
  u16 fan_speed = 520;
  u8 cold_failure_c = 5, cold_warning_c = 10, hot_warning_c = 50, hot_failure_c = 60;
  // The SEP keeps its own serial output in READ BUFFER buffers 0 and 1 (SEP_SOB_BYTES each,
  // mode 2) and says so in INQUIRY byte 52 bit 0.
  bool sob = false;
};
inline constexpr u32 SEP_SOB_BYTES = 1024;

// The 32-byte enclosure log record (carrier operation 0x25), by byte: 0 type; 1-16 product id;
// 17-20 revision of module A's SEP; 21-24 that of module B (zero: one module); 25 validity bits
// (power, cooling, temperature, SES); 26-27 highest fan speed, big-endian; 28 highest
// temperature; 29 temperature bits (under warning, under failure, over warning, over failure,
// over-temperature fail, any warning); 30 power bits (off, DC over-voltage, DC under-voltage, DC
// over-current, fail, requested on, AC fail, DC fail: a failed supply sets fail and DC fail, a
// working one requested on); 31 the box display as a number (two digits, a blank counts 0;
// 0xFF for anything else).
inline constexpr u32 SEP_LOG_RECORD_BYTES = 32;

// Connector types an expander's DISCOVER answer gives (byte 45).
inline constexpr u8 SAS_CONNECTOR_UNSPECIFIED = 0x00;
inline constexpr u8 SAS_CONNECTOR_EXTERNAL_WIDE = 0x03;
inline constexpr u8 SAS_CONNECTOR_END_DEVICE = 0x20;

struct sas_expander_config {
  u64 sas_address = 0;
  u8 num_phys = 24;
  u8 bays = 8;
  u64 enclosure_id = 0;
  bool sep = true;
  sas_sep_config sep_config;
  std::vector<sas_disk_config> disks;  // by bay from bay 1; a disk with address 0 leaves it empty
  // DISCOVER's connector type of the upstream and downstream ports: an external wide connector
  // (0x03, SFF-8644 style).
  u8 connector_type = SAS_CONNECTOR_EXTERNAL_WIDE;
  // On the bay phys: a backplane connector to an end device (0x20, SFF-8482 style).
  u8 bay_connector_type = SAS_CONNECTOR_END_DEVICE;
  // REPORT GENERAL reports zoning enabled (byte 36 bit 0), and the last bay lies outside the
  // controller's zone group: its phy answers DISCOVER as vacant unless the request asks to ignore
  // zone groups (byte 8 bit 0). Its disk and its SES elements stay as they are.
  bool zoning = false;
};

struct sas_domain_config {
  std::vector<sas_expander_config> expanders;  // chained: expander i+1 below expander i
};

// A domain of two chained expanders, each with a SEP and `bays` disks of `capacity` sectors.
sas_domain_config sas_two_box_domain(u8 bays = 8, u64 capacity = 1u << 20);

// A device as the controller discovers it.
enum class sas_dev_kind : u8 { expander = 1, sep = 2, disk = 3 };
struct sas_dev_entry {
  sas_dev_kind kind;
  u64 sas_address;
  u64 parent_address;  // 0: the controller
  u8 parent_phy;       // the first phy of the parent's port the device hangs on
  u8 port_width;       // phys in that port
  u8 hops;             // 1: attached to the controller
  u8 num_phys;         // the device's own phys
};

// What a SCSI command left.
struct sas_scsi_result {
  u8 status = 0;     // SCSI status: 0 good, 2 check condition, 8 busy
  u32 transferred = 0;
  u8 sense[18] = {};  // fixed format, valid with check condition
};

// The observable state of one SEP.
struct sas_sep_state {
  std::vector<u8> bay_control;  // bytes 1-3 of each bay's last selected control element, 3 per bay
  std::string display;          // the two characters of the box display
  std::vector<u8> temperatures;  // °C, one per sensor
  std::vector<bool> psu_failed;
  std::vector<bool> bay_selected;  // per bay: SELECT set in the last control page taken
  u8 host_mode = 0;        // byte 14 of the last host-mode page (0x10) sent
  u32 control_pages = 0;   // control pages taken
  u32 failed_reads = 0;    // RECEIVE DIAGNOSTIC RESULTS answered with an error
  u32 sob_reads[2] = {};   // READ BUFFER commands taken for serial-output buffers 0 and 1
};

class sas_domain;
using sas_domain_ptr = std::shared_ptr<sas_domain>;

sas_domain_ptr sas_domain_create(const sas_domain_config& c, std::string* error);

std::vector<sas_dev_entry> sas_domain_devices(sas_domain* d);

// One SMP request frame to the expander at `address` (0x40, function, allocated response length,
// request length, ...); the response frame (0x41, function, result, length) is written into `out`
// up to `cap` bytes. Returns the bytes written, 0 when no expander has that address.
u32 sas_domain_smp(sas_domain* d, u64 address, const u8* request, u32 request_length, u8* out,
                   u32 cap);

// One SCSI command to a SEP or disk. `data` is the data-in buffer (filled up to `length`) or the
// data-out buffer (read up to `length`). No device at the address: status 0xFF.
sas_scsi_result sas_domain_scsi(sas_domain* d, u64 address, const u8 cdb[16], u8* data,
                                u32 length);

// ---- tests: state and injection ---------------------------------------------------------------
bool sas_domain_sep_state(sas_domain* d, u64 sep_address, sas_sep_state* out);
void sas_domain_set_temperature(sas_domain* d, u64 sep_address, u32 sensor, u8 celsius);
void sas_domain_set_psu_failed(sas_domain* d, u64 sep_address, u32 psu, bool failed);
// The next `count` RECEIVE DIAGNOSTIC RESULTS commands to the SEP end with CHECK CONDITION
// (hardware error).
void sas_domain_fail_sep_reads(sas_domain* d, u64 sep_address, u32 count);
// The next `count` enclosure log record reads (carrier operation 0x25) end with CHECK CONDITION.
void sas_domain_fail_sep_log_records(sas_domain* d, u64 sep_address, u32 count);
// The text a SEP with serial-output buffers holds in buffer 0 or 1 (cut to SEP_SOB_BYTES; the
// rest of the buffer reads as zeros); whether it refuses buffer 1 (CHECK CONDITION, illegal
// request); and how many of the next READ BUFFER commands for either buffer end with CHECK
// CONDITION (hardware error).
void sas_domain_set_sep_sob(sas_domain* d, u64 sep_address, u32 buffer_id, const std::string& text);
void sas_domain_refuse_sep_sob_buffer1(sas_domain* d, u64 sep_address, bool refuse);
void sas_domain_fail_sep_sob_reads(sas_domain* d, u64 sep_address, u32 count);
// With `short_replies` the SEP answers a buffer read with its text only (an underrun).
void sas_domain_set_sep_sob_short(sas_domain* d, u64 sep_address, bool short_replies);
// Every command to the SEP answers this SCSI status (0: normal answers again).
void sas_domain_set_sep_status(sas_domain* d, u64 sep_address, u8 scsi_status);
// The carrier in bay `bay` (from 1) of a SEP with carriers: its 256 tray-data bytes and its 16
// registers (register 11: the tray data is write-protected). False when there is none.
bool sas_domain_sep_carrier(sas_domain* d, u64 sep_address, u32 bay, std::vector<u8>* tray,
                            std::vector<u8>* registers);
// How the carrier in bay `bay` (from 1) answered the SEP's authentication, as the bay element of
// the status page shows it for a drive in the bay: 1 authentic, 2 not reachable (critical),
// 3 failed (noncritical). Every carrier starts authentic. False when there is no such carrier.
inline constexpr u8 SEP_CARRIER_AUTHENTIC = 1, SEP_CARRIER_UNREACHABLE = 2,
                    SEP_CARRIER_COUNTERFEIT = 3;
bool sas_domain_set_sep_carrier_auth(sas_domain* d, u64 sep_address, u32 bay, u8 code);
// Sets register `reg` (0..15) of the carrier in bay `bay`, as the carrier itself would. False when
// there is no such carrier or register.
bool sas_domain_set_sep_carrier_register(sas_domain* d, u64 sep_address, u32 bay, u32 reg,
                                         u8 value);
// The authentication values a SEP with carriers last took (challenge 16 bytes, then the key
// index; empty before any) and how many check-authentication commands it answered.
struct sas_sep_auth_state {
  std::vector<u8> sent;
  u32 checks = 0;
  u32 resets = 0;  // reset-carriers commands taken
};
bool sas_domain_sep_auth(sas_domain* d, u64 sep_address, sas_sep_auth_state* out);
// Writes `bytes` into the tray data of the carrier in bay `bay` at `offset`, as a tool on the
// carrier's EEPROM would (write protection aside). False when they do not fit or there is none.
bool sas_domain_put_sep_carrier_tray(sas_domain* d, u64 sep_address, u32 bay, u32 offset,
                                     const std::vector<u8>& bytes);
// A disk leaves or enters its bay (the expander's DISCOVER shows the change). A disk that leaves
// with `seated` stays in its bay without a link: its bay element reports status unknown.
bool sas_domain_set_disk_present(sas_domain* d, u64 disk_address, bool present,
                                 bool seated = false);
bool sas_domain_read_disk(sas_domain* d, u64 disk_address, u64 lba, u32 sectors, void* out);
// The expander change count (REPORT GENERAL bytes 4-5), raised by every bay change.
u16 sas_domain_change_count(sas_domain* d, u64 expander_address);
// Every expander's change count summed: what a controller broadcasts to its host.
u32 sas_domain_generation(sas_domain* d);

// ---- the machine description ------------------------------------------------------------------
// "device = sas [boxes=N] [bays=N] [size=SECTORS] [images=DIR] [sep_nvram=BYTES] [carriers=0|1]":
// N chained
// boxes (1 to 8, default 2) of `bays` bays (1 to 64, default 8), each with its SEP and a disk of
// `size` logical sectors (default 1 Mi) in every bay, kept in memory or, with DIR, in the sparse
// image DIR/sas-BOX-BAY.img (boxes and bays from 1); each SEP with BYTES (up to 1 MiB, default
// none) of NVRAM behind READ/WRITE BUFFER buffer id 3. A booted machine puts the domain on the PCI bus
// behind its SAS controller (sas_controller.h); with carriers=1 every bay holds a drive carrier the
// SEP reaches (INQUIRY byte 54 bit 2 set); encl_log=N (0 to 255, default 3) is the type byte of
// the SEPs' enclosure log record. Without the line the machine has no SAS domain.
// sep_backplanes=K,K,... fills each SEP's NVRAM with 256-byte backplane slots (offset boundary 8),
// one per item: a number n is a sound slot of n bays, "sum" a slot whose 128-byte sum is not 0,
// "id" a slot with the invalid id 0xFFFF (of one bay). Slot s of box b (from 1) holds the id
// 0x0100 + 0x10 b + s at bytes 2-3 (big-endian), its bays at byte 4, 0x40 + s at byte 128 and
// the I2C box number 0x20 + s at byte 129; byte 127 makes the 128-byte sum 0 (1 for "sum").
// sep_temperature=C starts every temperature sensor at C degrees; zoning=1 and modules=2 as in
// sas_expander_config::zoning and src/emu/sas/README.md; sep_sob=1 gives every SEP its
// serial-output buffers 0 and 1 (sas_sep_config::sob, texts set by sas_domain_set_sep_sob).
class machine;
struct device_desc;
bool sas_domain_config_from_options(const std::map<std::string, std::string>& options,
                                    sas_domain_config* out, std::string* error);
// The builder of the "sas" device model; register_sas_device_model registers it by that name.
bool build_sas_device(machine& m, const device_desc& d, std::string* error);
void register_sas_device_model();
// The domain the machine's description built, or null.
sas_domain_ptr machine_sas_domain(const machine& m);

}  // namespace emu
