// Deferred drive-firmware update (drive_fw_update.h): the request record, its status changes, the
// host's status sense, and the start-up scan that flashes armed requests.
//
// Flashing runs the jobs of the drives that may be flashed together in turn; each command a job
// sends is waited for before the next job's step, so a drive's script advances one entry per
// round. A drive joins the running set only while none of its units loses more members than it
// tolerates, so the members of a mirror are flashed one after the other.
#include "firmware/bkgnd/drive_fw_update.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/host/bmic.h"
#include "firmware/io/geometry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/map_request.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/ris/record/reserved_area.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/reserved_io.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/utils.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 DRIVES = 32;
constexpr u32 UPDATE_SECTOR = 512;
constexpr u32 BUFFER = 4096;
constexpr u32 BUFFER_SECTORS = BUFFER / UPDATE_SECTOR;
constexpr u32 UPDATE_AREA_SECTORS = reserved_entry(reserved_place::fw_update).sectors;
constexpr u64 AREA_BYTES = u64{UPDATE_AREA_SECTORS} * UPDATE_SECTOR;
constexpr u32 MAGIC = 0x436C4272;
constexpr u8 OK_MAX = 3;
constexpr u8 FAILED_STATUS = 4;

// The record's fields (byte offsets of the 4,096-byte buffer).
namespace rec {
constexpr u32 MAGIC_AT = 0, HEADER_LEN = 4, HEADER_CRC = 8, DESC_OFF = 12, DESC_LEN = 16,
              DESC_CRC = 20, IMAGE_OFF = 24, IMAGE_LEN = 28, IMAGE_CRC = 32, DATA_OFF = 36,
              DATA_LEN = 40, DATA_CRC = 44;
constexpr u32 HEADER_SIZE = 48;
constexpr u32 DESC = 48, DESC_SIZE = 44;
// (52: the aggregate word, which the host's status sense computes rather than reads.)
constexpr u32 DESC_SELF_LEN = 48, STATUS = 56, DATE = 68, TIME = 72, OLD_REVISION = 76,
              ERROR_INFO = 80;
constexpr u32 IMAGE = 92, IMAGE_HEADER_SIZE = 112;
constexpr u32 IMAGE_HEADER_LEN = 92, FLAGS = 96, NEW_REVISION = 136, FORMAT = 140, VENDOR = 144,
              PRODUCT = 152, MADE_FOR_REVISION = 168, SERIAL = 172, LIST_OFF = 192, COUNT = 196,
              ENTRY_SIZE_AT = 200, LIST = 204;
constexpr u32 KEPT = 204;  // the part the in-memory copies hold
constexpr u32 ENTRY_SIZE = 40;
static_assert(IMAGE + IMAGE_HEADER_SIZE == LIST);
static_assert(DESC + DESC_SIZE == IMAGE);
}  // namespace rec

// Request flags (image header byte 96).
constexpr u8 FLAG_PRINT_ONLY = 0x01;
constexpr u8 FLAG_ALLOW_OLDER = 0x02;
constexpr u8 FLAG_ALLOW_SAME = 0x04;
constexpr u8 FLAG_OFFLINE_OK = 0x08;
constexpr char NEWEST_FORMAT[4] = {'0', '2', '0', '2'};

// Command entry fields.
namespace ent {
constexpr u32 KIND = 0, TIMEOUT = 1, MATCH = 2, FLAGS = 4, DATA_OFF = 8, DATA_LEN = 12,
              ATTEMPTS = 16, DELAY_MS = 18, KEY = 20, ASC = 21, ASCQ = 22, CDB_LEN = 23, CDB = 24;
constexpr u32 STEP = 24, STEP_MS = 25;
constexpr u8 SEND = 'S', CONTROL = 'C';
constexpr u8 STEP_DELAY = 1, STEP_RESET = 2;
constexpr u8 HAS_DATA = 0x02;
constexpr u16 MATCH_ANY = 0x01, MATCH_KEY = 0x10, MATCH_KEY_ASC = 0x20, MATCH_ALL = 0x40;
constexpr u32 MIN_TIMEOUT_S = 80;
}  // namespace ent

constexpr u32 SETTLE_TICKS = 200;
constexpr u32 RESET_SETTLE_TICKS = 300;
constexpr u32 UPDATE_TICKS_PER_SECOND = 100;
constexpr u32 LREQ_TYPE_DDFF = 0x4000000;
constexpr u32 LU_DDFF_RESET_FAILED = 171;
constexpr u32 ANY_UNIT = 64;
constexpr u32 UNITS = 64;
constexpr u32 MAX_IMAGES_PER_BATCH = 2;

// state, pending and done are read by the host's commands in PARSE while BKGND flashes; the
// in-memory copies are read and written under mrv_lock.
struct ddff_globals {
  std::atomic<u8> state{0};
  std::atomic<u32> pending{0};
  std::atomic<u32> done{0};
  std::array<std::array<u8, rec::KEPT>, DRIVES> status_data{};
  std::array<bool, DRIVES> status_valid{};
  std::array<std::atomic<u8>, DRIVES> time_needed{};
};
ddff_globals G;
void clear_time_needed() {
  for (auto& t : G.time_needed) t.store(0);
}

bool present(u32 d) { return d < DRIVES && drive_params[d].drive_present; }

u32 le32(const u8* b, u32 at) { return zbytes::le32(b + at); }
void put32(u8* b, u32 at, u32 v) { zbytes::put_le32(b + at, v); }

// ---- the area ---------------------------------------------------------------------------------

template <class F>
u8 area_transfer(u32 drive, u32 sector, u32 length, F&& io) {
  const reserved_area_entry& area = reserved_entry(reserved_place::fw_update);
  if (!present(drive) || length == 0 ||
      u64{sector} + (u64{length} + UPDATE_SECTOR - 1) / UPDATE_SECTOR > area.sectors)
    return FAILED_STATUS;
  // The drive moves data only to and from transfer-buffer memory.
  xr_buffer bounce;
  u8* xfer = bounce.take((length + UPDATE_SECTOR - 1) / UPDATE_SECTOR);
  logical_request* l = xfer ? alloc_logical_request() : nullptr;
  if (!l) return FAILED_STATUS;
  l->physical_count = 1;
  const u8 status = io(area.sector + sector, xfer, get_physical_from_logical(l), l);
  finished_with_physical(l);
  free_logical_request(l);
  return status;
}

u8 area_read(u8* buffer, u32 drive, u32 sector, u32 length) {
  return area_transfer(
      drive, sector, length, [&](u32 at, u8* xfer, physical_request* p, logical_request* l) {
        const u8 s = metadata_read_wait(drive, at, length, xfer, p, l, METADATA_ONE_COPY);
        std::memcpy(buffer, xfer, length);
        return s;
      });
}
u8 area_write(const u8* buffer, u32 drive, u32 sector, u32 length) {
  return area_transfer(drive, sector, length,
                       [&](u32 at, u8* xfer, physical_request* p, logical_request* l) {
                         std::memcpy(xfer, buffer, length);
                         return metadata_write(drive, at, length, xfer, p, l, METADATA_ONE_COPY);
                       });
}

// ---- validation -------------------------------------------------------------------------------

bool block_offset_fits(u32 block_offset) {
  return u64{block_offset} + BUFFER_SECTORS <= UPDATE_AREA_SECTORS;
}

// The command list's end, in the buffer; 0 when the sizes do not describe one.
u64 list_end(const u8* b) {
  const u64 count = le32(b, rec::COUNT);
  const u64 size = le32(b, rec::ENTRY_SIZE_AT);
  return u64{rec::IMAGE} + le32(b, rec::LIST_OFF) + count * size;
}

// The record's checks in order; identity against the drive's INQUIRY data and serial number.
bool valid_record(const u8* b, u32 drive, bool skip_revision_check) {
  if (le32(b, rec::MAGIC_AT) != MAGIC) return false;
  if (le32(b, rec::LIST_OFF) != rec::IMAGE_HEADER_SIZE ||
      le32(b, rec::ENTRY_SIZE_AT) != rec::ENTRY_SIZE || list_end(b) > BUFFER) {
    UART_Print(0, "D%03u: Request is larger than default sectors\n", drive);
    return false;
  }
  if (le32(b, rec::HEADER_LEN) != rec::HEADER_SIZE ||
      le32(b, rec::HEADER_CRC) != crc32(b + 12, rec::HEADER_SIZE - 12))
    return false;
  if (le32(b, rec::DESC_OFF) != rec::DESC || le32(b, rec::DESC_LEN) != rec::DESC_SIZE ||
      le32(b, rec::DESC_SELF_LEN) != rec::DESC_SIZE ||
      le32(b, rec::DESC_CRC) != crc32(b + rec::DESC, rec::DESC_SIZE))
    return false;
  if (le32(b, rec::IMAGE_OFF) != rec::IMAGE ||
      le32(b, rec::IMAGE_HEADER_LEN) != rec::IMAGE_HEADER_SIZE)
    return false;
  const u64 image_len = u64{rec::IMAGE_HEADER_SIZE} + u64{le32(b, rec::COUNT)} * rec::ENTRY_SIZE;
  if (le32(b, rec::IMAGE_LEN) != image_len || rec::IMAGE + image_len > BUFFER ||
      le32(b, rec::IMAGE_CRC) != crc32(b + rec::IMAGE, static_cast<u32>(image_len)))
    return false;
  const drive_parms& d = drive_params[drive];
  if (std::memcmp(b + rec::VENDOR, d.inquiry_data + 8, 8) != 0 ||
      std::memcmp(b + rec::PRODUCT, d.inquiry_data + 16, 16) != 0)
    return false;
  if (!skip_revision_check && std::memcmp(b + rec::MADE_FOR_REVISION, d.inquiry_data + 32, 4) != 0)
    return false;
  return std::memcmp(b + rec::SERIAL, d.serial_number, 20) == 0;
}

// The CRCs of a record whose descriptor or image header changed.
void seal(u8* b) {
  put32(b, rec::DESC_CRC, crc32(b + rec::DESC, rec::DESC_SIZE));
  const u64 image_len = u64{rec::IMAGE_HEADER_SIZE} + u64{le32(b, rec::COUNT)} * rec::ENTRY_SIZE;
  if (rec::IMAGE + image_len <= BUFFER)
    put32(b, rec::IMAGE_CRC, crc32(b + rec::IMAGE, static_cast<u32>(image_len)));
  put32(b, rec::HEADER_CRC, crc32(b + 12, rec::HEADER_SIZE - 12));
}

bool read_record(u8* b, u32 drive, u32 block_offset, bool skip_revision_check) {
  if (!present(drive) || !block_offset_fits(block_offset)) return false;
  if (area_read(b, drive, block_offset, BUFFER) > OK_MAX) return false;
  return valid_record(b, drive, skip_revision_check);
}

u32 status_of(const u8* b) { return le32(b, rec::STATUS) & 0x7F; }

void stamp(u8* b) {
  const u32 ymd = rtc_ymd.load();
  const u32 secs = rtc_hms.load();
  put32(b, rec::DATE, ymd);
  put32(b, rec::TIME, (secs / 3600) << 16 | (secs / 60 % 60) << 8 | secs % 60);
}

bool flashing() { return (G.state & DDFF_FLASHING) != 0; }

// The drive's request as the authoritative copy has it (the in-memory copy while flashing).
bool load(u8* b, u32 drive, u32 block_offset) {
  if (flashing() && block_offset == 0) {
    std::memset(b, 0, BUFFER);
    mrv_guard lock;
    if (!G.status_valid[drive]) return false;
    std::memcpy(b, G.status_data[drive].data(), rec::KEPT);
    return true;
  }
  return read_record(b, drive, block_offset, true);
}

// Stores the request: only the in-memory copy while flashing (unless written through), else the
// whole buffer with its CRCs (the command list read back from the drive below the kept part).
u8 store(u8* b, u32 drive, u32 block_offset, bool write_through) {
  if (flashing() && block_offset == 0) {
    {
      mrv_guard lock;
      std::memcpy(G.status_data[drive].data(), b, rec::KEPT);
      G.status_valid[drive] = true;
    }
    if (!write_through) return BMIC_STATUS_OK;
    std::vector<u8> disk(BUFFER, 0);
    if (area_read(disk.data(), drive, 0, BUFFER) > OK_MAX) return BMIC_STATUS_FAILED;
    std::memcpy(disk.data(), b, rec::KEPT);
    seal(disk.data());
    return area_write(disk.data(), drive, 0, BUFFER) > OK_MAX ? BMIC_STATUS_FAILED : BMIC_STATUS_OK;
  }
  seal(b);
  return area_write(b, drive, block_offset, BUFFER) > OK_MAX ? BMIC_STATUS_FAILED : BMIC_STATUS_OK;
}

void set_word(u8* b, u32 value, const u8* error_info) {
  put32(b, rec::STATUS, value);
  if (value == DDFF_STOPPED || value == DDFF_COMPLETED || value == DDFF_FAILED) stamp(b);
  if (value == DDFF_FAILED && error_info)
    std::memcpy(b + rec::ERROR_INFO, error_info, DDFF_ERROR_INFO_SIZE);
}

// A single change from the current status: whether it is allowed.
bool change_allowed(u32 from, u32 to) {
  if (to == from) return true;
  switch (to) {
    case DDFF_STORED:
      return from != DDFF_IN_FLASH;
    case DDFF_ARMED:
      return from == DDFF_STORED || from == DDFF_HELD;
    case DDFF_IN_FLASH:
      return from == DDFF_ARMED;
    case DDFF_STOPPED:
      return from == DDFF_STORED || from == DDFF_ARMED || from == DDFF_HELD;
    case DDFF_COMPLETED:
      return from == DDFF_IN_FLASH;
    case DDFF_FAILED:
      return from == DDFF_STORED || from == DDFF_ARMED || from == DDFF_IN_FLASH ||
             from == DDFF_HELD;
    case DDFF_HELD:
      return from == DDFF_ARMED;
    default:
      return false;
  }
}

void error(logical_request* L, u8 key, u8 asc, u8 ascq) {
  if (L) bmic_set_cmd_error(L, key, asc, ascq);
}

u8 bulk(u32 value) {
  std::vector<u8> b(BUFFER, 0);
  for (u32 d = 0; d < DRIVES; ++d) {
    if (!present(d) || !load(b.data(), d, 0)) continue;
    const u32 s = status_of(b.data());
    bool changed = false;
    if (value & DDFF_BULK_HOLD) {
      if (s == DDFF_STORED || s == DDFF_ARMED)
        set_word(b.data(), DDFF_HELD, nullptr), changed = true;
      G.state |= DDFF_STOP;
    } else if (value & DDFF_BULK_ARM) {
      if (s == DDFF_STORED || s == DDFF_HELD)
        set_word(b.data(), DDFF_ARMED, nullptr), changed = true;
    } else if (value & DDFF_BULK_STOP) {
      if (s == DDFF_STORED || s == DDFF_ARMED || s == DDFF_HELD) {
        set_word(b.data(), DDFF_STOPPED, nullptr);
        if (flashing()) G.time_needed[d] = 1;
        changed = true;
      }
      G.state |= DDFF_STOP;
    } else if (value & DDFF_BULK_OFFLINE) {
      if (s == DDFF_STORED || s == DDFF_ARMED || s == DDFF_HELD) {
        b[rec::FLAGS] |= FLAG_OFFLINE_OK;
        changed = true;
      }
    }
    if (changed) (void)store(b.data(), d, 0, false);
  }
  return BMIC_STATUS_OK;
}

// ---- sending a script command -----------------------------------------------------------------

struct outcome {
  u8 status = DRIVER_STATUS_FAILED;
  u8 iop_error = 0;
  u8 key = 0, asc = 0, ascq = 0;
};

// One SCSI command built by the request, sent through the drive's elevator and waited for.
outcome send_cdb(u32 drive, logical_request* L, const u8* cdb, u8 cdb_len, u8* data, u32 len,
                 u32 timeout_s) {
  outcome o;
  L->physical_count = 1;
  physical_request* p = get_physical_from_logical(L);
  prepare_physical_request(p, L);
  p->originator_code = ORIG_INTERNAL_COMMAND;
  p->request_type = 0;
  p->actual_drive = static_cast<u16>(drive);
  p->drive = static_cast<u8>(drive);
  p->iop_scsi_status = 0;
  p->iop_residual = 0;
  p->scsi_lun = 0;
  p->timeout_seconds = timeout_s;
  preq_adopt_cdb(p, std::span<const u8>(cdb, cdb_len));
  p->cdb_length = cdb_len;
  physical_transfer& t = p->physical_transfer;
  t.host_sg_flags = 0;
  t.sg_array[0] = {reinterpret_cast<u64>(data), len, 0};
  t.sg_count = len ? 1 : 0;
  t.bytes_to_transfer = len;
  t.flags = len ? IC_DIR_OUT : IC_DIR_NONE;
  p->retry_count = 2;
  p->reset_count = 0;
  p->recover_retry_count = 0;
  L->unit = ANY_UNIT;
  L->request_type = LREQ_TYPE_DDFF;
  L->callback_link = nullptr;
  L->wake_id = static_cast<u16>(current_task_id());
  queue_elevator_request(p, 0);
  suspend_until_complete();
  o.status = p->driver_status;
  o.iop_error = p->iop_error;
  o.key = p->iop_sense_key & 0x0F;
  o.asc = p->iop_sense_code;
  o.ascq = p->iop_sense_qual;
  finished_with_physical(L);
  return o;
}

// ---- the plan and the jobs --------------------------------------------------------------------

struct image {
  u8 vendor[8], product[16], revision[4];
  std::vector<u8> list;  // the command entries
  std::vector<u8> data;  // the firmware data
  bool loaded = false, bad = false;
};

struct job {
  u32 drive = 0;
  bool print_only = false;
  u32 index = 0, count = 0;
  u32 attempts = 0;
  u32 next_tick = 0;
  image* img = nullptr;
};

bool same_image(const image& i, const u8* b) {
  return std::memcmp(i.vendor, b + rec::VENDOR, 8) == 0 &&
         std::memcmp(i.product, b + rec::PRODUCT, 16) == 0 &&
         std::memcmp(i.revision, b + rec::NEW_REVISION, 4) == 0;
}

// The units a drive belongs to (current layout, and the old one of a unit whose expansion is
// queued).
bool member_of(u32 drive, u32 unit) {
  return drive_in_unit(drive, unit) || (ris_expand_pending(unit) && drive_in_old_unit(drive, unit));
}

// Whether the drive may join the running set.
bool may_join(u32 drive, const std::vector<job>& running) {
  if (G.state & DDFF_ALL_OFFLINE_OK) return true;
  for (u32 u = 0; u < UNITS; ++u) {
    if (!member_of(drive, u)) continue;
    const u8* ld = get_logical_data(u);
    if (!ld_unit_used(ld)) continue;
    const ris_ld_cview c{ld};
    const u8 ft = c.get<ris_ld::fault_tolerance_mode>();
    if (ft == RIS_FT_RAID0) continue;
    u32 in_set = 0;
    for (const job& j : running)
      if (member_of(j.drive, u)) ++in_set;
    if (ft == RIS_FT_RAID6) {
      if (ris_unit_volume_state(u) != VOLUME_STATE_OK ||
          in_set >= c.get<ris_ld::parity_drive_count>())
        return false;
    } else if (in_set != 0) {
      return false;
    }
  }
  return true;
}

// Error information of a failure: the entry's offset (or the list's size for bad data), the
// drive, its box, the unit, 0, the driver status and the sense bytes.
std::array<u8, DDFF_ERROR_INFO_SIZE> error_info(u32 entry_offset, bool bad_data, u32 drive,
                                                u8 driver_status, u8 key, u8 asc, u8 ascq) {
  std::array<u8, DDFF_ERROR_INFO_SIZE> e{};
  u32 at = 0;
  if (bad_data) {
    zbytes::put_le32(e.data(), entry_offset);
    at = 4;
  } else {
    zbytes::put_le16(e.data(), static_cast<u16>(entry_offset));
    at = 2;
  }
  u32 unit = ANY_UNIT;
  for (u32 u = 0; u < UNITS && unit == ANY_UNIT; ++u)
    if (member_of(drive, u)) unit = u;
  e[at++] = static_cast<u8>(drive);
  e[at++] = drive_params[drive].box_index;
  e[at++] = static_cast<u8>(unit);
  e[at++] = 0;
  e[at++] = driver_status;
  if (at + 3 <= e.size()) {
    e[at++] = key;
    e[at++] = asc;
    e[at++] = ascq;
  }
  return e;
}

void fail_request(u32 drive, const std::array<u8, DDFF_ERROR_INFO_SIZE>& info) {
  (void)ddff_set_status_word(nullptr, drive, 0, DDFF_FAILED, info.data(), false);
}

// Loads an image's command list and firmware data from the drive's area; false when the data's
// CRC does not match or a size points outside the area.
bool load_image(image& img, u32 drive, const u8* b) {
  img.loaded = true;
  const u32 count = le32(b, rec::COUNT);
  img.list.assign(b + rec::LIST, b + rec::LIST + u64{count} * rec::ENTRY_SIZE);
  const u64 off = le32(b, rec::DATA_OFF), len = le32(b, rec::DATA_LEN);
  if (off + len > AREA_BYTES) return false;
  img.data.assign(len, 0);
  const u64 first = off / UPDATE_SECTOR;
  const u64 last = (off + len + UPDATE_SECTOR - 1) / UPDATE_SECTOR;
  constexpr u32 READ_CHUNK_SECTORS = 64;
  std::vector<u8> chunk(READ_CHUNK_SECTORS * UPDATE_SECTOR);
  for (u64 s = first; s < last; s += READ_CHUNK_SECTORS) {
    const u32 n = static_cast<u32>(std::min<u64>(READ_CHUNK_SECTORS, last - s));
    if (area_read(chunk.data(), drive, static_cast<u32>(s), n * UPDATE_SECTOR) > OK_MAX) return false;
    const u64 from = std::max<u64>(s * UPDATE_SECTOR, off),
              to = std::min<u64>((s + n) * UPDATE_SECTOR, off + len);
    std::memcpy(img.data.data() + (from - off), chunk.data() + (from - s * UPDATE_SECTOR), to - from);
  }
  if (crc32(img.data.data(), static_cast<u32>(len)) != le32(b, rec::DATA_CRC)) return false;
  // Every command's slice must lie inside the data, its CDB inside the entry.
  for (u32 i = 0; i < count; ++i) {
    const u8* e = img.list.data() + u64{i} * rec::ENTRY_SIZE;
    if (e[ent::KIND] != ent::SEND) continue;
    const u64 doff = zbytes::le32(e + ent::DATA_OFF), dlen = zbytes::le32(e + ent::DATA_LEN);
    if (doff + dlen > len || e[ent::CDB_LEN] == 0 || e[ent::CDB_LEN] > 16) return false;
  }
  return true;
}

bool host_reached_drive() { return IoPathVars.host_reached_drive.load() != 0; }

// 200 ticks, one at a time; false (stop flashing set) when the host reached a drive meanwhile.
bool settle() {
  for (u32 i = 0; i < SETTLE_TICKS; ++i) {
    OS_sleep(1);
    if (host_reached_drive()) {
      G.state |= DDFF_STOP;
      return false;
    }
  }
  return true;
}

void blink(u32 drive, bool on) {
  {
    mrv_guard lock;
    if (blink_data) {
      if (on)
        blink_data->drive[drive] |= BLINK_LOCATE;
      else
        blink_data->drive[drive] &= static_cast<u8>(~BLINK_LOCATE);
    }
  }
  update_drive_leds_in_background();
}

bool reset_device(u32 drive) {
  return PAL_API_ResetDevice(static_cast<pal_dev_index>(drive), PAL_ACTIVE_PATH) == 0;
}

// Whether a recovered result matches what the entry expects.
bool recovered_matches(const u8* e, const outcome& o) {
  const u16 mode = zbytes::le16(e + ent::MATCH);
  if (mode & ent::MATCH_ANY) return true;
  const bool key = o.key == (e[ent::KEY] & 0x0F);
  if (mode & ent::MATCH_KEY) return key;
  if (mode & ent::MATCH_KEY_ASC) return key && o.asc == e[ent::ASC];
  if (mode & ent::MATCH_ALL) return key && o.asc == e[ent::ASC] && o.ascq == e[ent::ASCQ];
  return false;
}

// One step of a job: false when the job failed.
bool step(job& j, u32 position, logical_request* L) {
  const u8* e = j.img->list.data() + u64{j.index} * rec::ENTRY_SIZE;
  const u32 entry_offset = j.index * rec::ENTRY_SIZE;
  UART_Print(0, "ddff_execute_command %d\n", static_cast<int>(position));
  if (j.print_only) {
    char line[2 * rec::ENTRY_SIZE + 1] = {};
    for (u32 i = 0; i < rec::ENTRY_SIZE; ++i) std::snprintf(line + 2 * i, 3, "%02X", e[i]);
    UART_Print(0, "%s\n", line);
    ++j.index;
    return true;
  }
  if (e[ent::KIND] == ent::CONTROL) {
    const u8 s = e[ent::STEP];
    if (s == ent::STEP_DELAY) {
      j.next_tick = OS_time_get() + u32{zbytes::le16(e + ent::STEP_MS)} * UPDATE_TICKS_PER_SECOND / 1000;
      ++j.index;
      return true;
    }
    if (s == ent::STEP_RESET) {
      if (!reset_device(j.drive)) {
        UART_Print(0, "DDFF: PAL_API ResetDev failure on D%03u!!\n", j.drive);
        HAL_LockUp(LU_DDFF_RESET_FAILED, j.drive, nullptr, __func__, __FILE__, __LINE__);
        return false;
      }
      j.next_tick = OS_time_get() + RESET_SETTLE_TICKS;
      ++j.index;
      return true;
    }
    G.state |= DDFF_STOP | DDFF_DATA_ERROR;
    fail_request(j.drive, error_info(entry_offset, false, j.drive, 0, hw::SK_ILLEGAL_REQUEST,
                                     hw::ASC_INVALID_OPCODE, 0));
    return false;
  }
  if (e[ent::KIND] != ent::SEND) {
    G.state |= DDFF_STOP | DDFF_DATA_ERROR;
    fail_request(j.drive, error_info(entry_offset, false, j.drive, 0, hw::SK_ILLEGAL_REQUEST,
                                     hw::ASC_INVALID_OPCODE, 0));
    return false;
  }
  const u32 doff = zbytes::le32(e + ent::DATA_OFF);
  const u32 dlen = (e[ent::FLAGS] & ent::HAS_DATA) ? zbytes::le32(e + ent::DATA_LEN) : 0;
  xr_buffer slice;
  u8* data = nullptr;
  if (dlen) {
    data = slice.take((dlen + UPDATE_SECTOR - 1) / UPDATE_SECTOR);
    if (!data) return false;
    std::memcpy(data, j.img->data.data() + doff, dlen);
  }
  const u32 timeout = std::max<u32>(e[ent::TIMEOUT], ent::MIN_TIMEOUT_S);
  const outcome o = send_cdb(j.drive, L, e + ent::CDB, e[ent::CDB_LEN], data, dlen, timeout);
  const bool recovered = o.status != DRIVER_STATUS_GOOD && o.status <= OK_MAX;
  if (o.status == DRIVER_STATUS_GOOD || (recovered && recovered_matches(e, o))) {
    ++j.index;
    j.attempts = 0;
    return true;
  }
  const u32 allowed = std::max<u32>(zbytes::le16(e + ent::ATTEMPTS), 1);
  if (++j.attempts < allowed) {
    j.next_tick = OS_time_get() + u32{zbytes::le16(e + ent::DELAY_MS)} * UPDATE_TICKS_PER_SECOND / 1000;
    return true;
  }
  if (e[ent::CDB] == hw::SCSI_WRITE_BUFFER && o.iop_error == IOP_ERR_NOT_ANSWERING) {
    UART_Print(0, "DDFF: D%03u: Write buffer timeout; resetting\n", j.drive);
    if (reset_device(j.drive)) {
      ++j.index;
      j.attempts = 0;
      return true;
    }
  }
  G.state |= DDFF_STOP | DDFF_DATA_ERROR;
  fail_request(j.drive, error_info(entry_offset, false, j.drive, o.status, o.key, o.asc, o.ascq));
  return false;
}

// Flashes the drives of the plan; the drives that finish (completed or failed) leave it.
void process_requests(std::vector<u32>& plan, std::vector<image>& images) {
  std::vector<job> running;
  logical_request* L = alloc_logical_request();
  if (!L) {
    G.state |= DDFF_STOP;
    return;
  }
  L->priority = 5;
  std::vector<u8> b(BUFFER, 0);
  for (;;) {
    // Drives that may join, units with most candidates first.
    bool changed = false;
    if (!(G.state & DDFF_STOP)) {
      std::vector<u32> order = plan;
      std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 c) {
        auto weight = [&](u32 d) {
          u32 n = 0;
          for (u32 u = 0; u < UNITS; ++u)
            if (member_of(d, u))
              for (u32 o : plan) n += member_of(o, u) ? 1 : 0;
          return n;
        };
        return weight(a) > weight(c);
      });
      for (u32 d : order) {
        if (G.state & DDFF_STOP) break;
        if (std::any_of(running.begin(), running.end(), [&](const job& j) { return j.drive == d; }))
          continue;
        if (!may_join(d, running)) continue;
        if (!read_record(b.data(), d, 0, false)) {
          plan.erase(std::find(plan.begin(), plan.end(), d));
          ++G.done;
          changed = true;
          break;
        }
        image* img = nullptr;
        for (image& i : images)
          if (same_image(i, b.data())) img = &i;
        if (img && !img->loaded) img->bad = !load_image(*img, d, b.data());
        if (!img || img->bad) {
          G.state |= DDFF_DATA_ERROR;
          fail_request(d, error_info(le32(b.data(), rec::COUNT) * rec::ENTRY_SIZE, true, d, 0,
                                     hw::SK_ILLEGAL_REQUEST, hw::ASC_FW_UPDATE_INVALID, 0));
          plan.erase(std::find(plan.begin(), plan.end(), d));
          ++G.done;
          changed = true;
          break;
        }
        if (!settle()) break;
        std::memcpy(b.data() + rec::OLD_REVISION, drive_params[d].inquiry_data + 32, 4);
        {
          mrv_guard lock;
          std::memcpy(G.status_data[d].data() + rec::OLD_REVISION, b.data() + rec::OLD_REVISION, 4);
        }
        (void)ddff_set_status_word(nullptr, d, 0, DDFF_IN_FLASH, nullptr, true);
        blink(d, true);
        job j;
        j.drive = d;
        j.print_only = (b[rec::FLAGS] & FLAG_PRINT_ONLY) != 0;
        j.count = le32(b.data(), rec::COUNT);
        j.img = img;
        running.push_back(j);
        changed = true;
        break;  // the set is re-evaluated with the new member in it
      }
    }
    if (changed) continue;
    if (running.empty()) break;  // nothing runs and nothing more can start
    for (size_t k = 0; k < running.size();) {
      job& j = running[k];
      bool ended = false;
      if (j.index >= j.count) {
        UART_Print(0, "D%03u: Completed\n", j.drive);
        (void)ddff_set_status_word(nullptr, j.drive, 0, DDFF_COMPLETED, nullptr, false);
        ended = true;
      } else if (static_cast<s32>(OS_time_get() - j.next_tick) >= 0) {
        ended = !step(j, static_cast<u32>(k), L);
      }
      if (ended) {
        blink(j.drive, false);
        const auto it = std::find(plan.begin(), plan.end(), j.drive);
        if (it != plan.end()) plan.erase(it);
        ++G.done;
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
    OS_sleep(1);
  }
  free_logical_request(L);
}

bool candidate(const u8* b) {
  if (status_of(b) != DDFF_ARMED) return false;
  if (std::memcmp(b + rec::FORMAT, NEWEST_FORMAT, 4) > 0) return false;
  return true;
}

bool revision_wanted(const u8* b, u32 drive) {
  const int c = std::memcmp(b + rec::NEW_REVISION, drive_params[drive].inquiry_data + 32, 4);
  const u8 flags = b[rec::FLAGS];
  return c > 0 || (c == 0 && (flags & FLAG_ALLOW_SAME)) || (c < 0 && (flags & FLAG_ALLOW_OLDER));
}

void announce(u32 drive) {
  bool any = false;
  char line[256];
  int n = std::snprintf(line, sizeof line, "DDFF: D%03u: Firmware upgrade request and ", drive);
  for (u32 u = 0; u < UNITS; ++u) {
    if (!member_of(drive, u) && !spare_for_unit(drive, u)) continue;
    const u8* ld = get_logical_data(u);
    if (!ld_unit_used(ld)) continue;
    if (!any)
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "is part of unit(s):");
    any = true;
    const ris_ld_cview c{ld};
    if (n < static_cast<int>(sizeof line) - 24)
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02u (RAID %s)", u,
                         raid_level_ascii(c.get<ris_ld::fault_tolerance_mode>(),
                                          c.get<ris_ld::data_distribution_mode>()));
  }
  UART_Print(0, "%s%s", line, any ? "\n" : "is not configured\n");
}

}  // namespace

u8 ddff_state_bits() { return G.state.load(); }

bool ddff_get_info(u8* buffer, u32* length, u32 drive, u32 block_offset, u32 skip_revision_check) {
  if (!buffer || !length || drive >= DRIVES) return false;
  std::vector<u8> b(BUFFER, 0);
  const bool ok = read_record(b.data(), drive, block_offset, skip_revision_check != 0);
  const u32 n = std::min(*length, BUFFER);
  std::memcpy(buffer, b.data(), n);
  *length = n;
  return ok;
}

u8 ddff_set_status_word(logical_request* L, u32 drive, u32 block_offset, u32 value,
                        const u8* error_info, bool write_through) {
  if (drive >= DRIVES || (drive != 0 && !present(drive))) {
    error(L, hw::SK_ILLEGAL_REQUEST, hw::ASC_MEDIUM_NOT_PRESENT, 0);
    return BMIC_STATUS_INVALID;
  }
  if (value & DDFF_REFRESH_REVISION) {
    if (update_drive_firmware_version(drive) != 0) {
      UART_Print(0, "Unable to update drive firmware version\n");
      return BMIC_STATUS_FAILED;
    }
    return BMIC_STATUS_OK;
  }
  // (The host's segment writes refuse the state in which the cache memory module lends its memory
  // to a queued expansion; this floor does not see the module's kind.)
  if (present(drive) && drive_is_exposed_to_host(drive)) return BMIC_STATUS_FAILED;
  if (value & (DDFF_BULK_HOLD | DDFF_BULK_ARM | DDFF_BULK_STOP | DDFF_BULK_OFFLINE))
    return bulk(value);
  std::vector<u8> b(BUFFER, 0);
  if (!present(drive) || !load(b.data(), drive, block_offset)) {
    error(L, hw::SK_ILLEGAL_REQUEST, hw::ASC_FW_UPDATE_INVALID, 0);
    return BMIC_STATUS_FAILED;
  }
  const u32 to = value & 0x7F;
  if (!change_allowed(status_of(b.data()), to)) {
    error(L, hw::SK_ABORTED_COMMAND, hw::ASC_NOT_READY, 0);
    return BMIC_STATUS_FAILED;
  }
  if (to == DDFF_IN_FLASH)
    std::memcpy(b.data() + rec::OLD_REVISION, drive_params[drive].inquiry_data + 32, 4);
  set_word(b.data(), to, error_info);
  if ((to == DDFF_STOPPED || to == DDFF_COMPLETED || to == DDFF_FAILED) && flashing() &&
      !write_through)
    G.time_needed[drive] = 1;
  return store(b.data(), drive, block_offset, write_through);
}

void ddff_set_status(logical_request* L, u32 drive, u32 block_offset, u32 value, void* error_info,
                     u32 write_through) {
  const u8 s = ddff_set_status_word(L, drive, block_offset, value,
                                    static_cast<const u8*>(error_info), write_through != 0);
  if (L && s != BMIC_STATUS_OK) L->status = s;
}

u8 ddff_read(u8* buffer, u32 drive, u32 sector, u32 length) {
  return area_read(buffer, drive, sector, length);
}
u8 ddff_write(const u8* buffer, u32 drive, u32 sector, u32 length) {
  return area_write(buffer, drive, sector, length);
}

void ddff_update_time() {
  std::vector<u8> b(BUFFER, 0);
  for (u32 d = 0; d < DRIVES; ++d) {
    if (!present(d) || !G.time_needed[d]) continue;
    if (!read_record(b.data(), d, 0, true)) continue;
    stamp(b.data());
    seal(b.data());
    if (area_write(b.data(), d, 0, BUFFER) <= OK_MAX) G.time_needed[d] = 0;
  }
}

int update_drive_firmware_version(u32 drive) {
  if (!present(drive)) return -1;
  u8 inq[DRIVE_INQUIRY_LENGTH] = {};
  if (!ic_ok(GetInquiryData(drive, nullptr, 0, inq, nullptr, sizeof inq)) || inq[4] <= 2) return -1;
  char* rev = reinterpret_cast<char*>(drive_params[drive].inquiry_data + 32);
  if (std::memcmp(rev, inq + 32, 4) != 0) {
    UART_Print(0, "Drive FW version updated from %.4s to %.4s\n", rev,
               reinterpret_cast<const char*>(inq + 32));
    std::memcpy(rev, inq + 32, 4);
  } else {
    UART_Print(0, "Drive FW version unchanged (%.4s = %.4s)\n", rev,
               reinterpret_cast<const char*>(inq + 32));
  }
  return 0;
}

bool ddff_busy_using_drives() { return !(G.state & DDFF_SCAN_DONE) || flashing(); }

u32 bmic_sense_deferred_update_status(logical_request* L) {
  const u32 drive = extract_drive_from_block(L);
  if (drive >= DRIVES || (drive != 0 && !present(drive)) ||
      (present(drive) && drive_is_exposed_to_host(drive))) {
    bmic_set_cmd_error(L, hw::SK_ILLEGAL_REQUEST, hw::ASC_MEDIUM_NOT_PRESENT, 0);
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  while (!(G.state & DDFF_SCAN_DONE)) OS_sleep(1);
  const u32 asked = zbytes::be16(L->cdb + 7);
  const u32 reply_len = asked == 0 ? UPDATE_SECTOR : (asked + UPDATE_SECTOR - 1) / UPDATE_SECTOR * UPDATE_SECTOR;
  std::vector<u8> reply(std::max<u32>(reply_len, rec::DESC_SIZE + rec::IMAGE_HEADER_SIZE), 0);
  std::vector<u8> b(BUFFER, 0);
  u32 aggregate = 0;
  bool all_offline = true, any_armed = false, own = false;
  for (u32 d = 0; d < DRIVES; ++d) {
    if (!present(d) || drive_is_exposed_to_host(d)) continue;
    if (!load(b.data(), d, 0)) continue;
    if (!flashing() && status_of(b.data()) == DDFF_IN_FLASH) {
      set_word(b.data(), DDFF_FAILED, nullptr);
      (void)store(b.data(), d, 0, true);
    }
    const u32 s = status_of(b.data());
    aggregate |= s;
    if (s == DDFF_ARMED) {
      any_armed = true;
      if (!(b[rec::FLAGS] & FLAG_OFFLINE_OK)) all_offline = false;
    }
    if (d == drive) {
      std::memcpy(reply.data(), b.data() + rec::DESC, rec::DESC_SIZE + rec::IMAGE_HEADER_SIZE);
      own = true;
    }
  }
  if (!own && drive != 0) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  if (!flashing()) {
    if (any_armed && all_offline)
      G.state |= DDFF_ALL_OFFLINE_OK;
    else
      G.state &= static_cast<u8>(~DDFF_ALL_OFFLINE_OK);
  }
  if (G.state & DDFF_FLASHING) aggregate |= 1u << 17;
  if (G.state & DDFF_DATA_ERROR) aggregate |= 1u << 18;
  if (G.state & DDFF_ALL_OFFLINE_OK) aggregate |= 1u << 19;
  const u32 pending = G.pending.load();
  const u32 percent = pending == 0 ? 100 : std::min<u32>(100, G.done.load() * 100 / pending);
  aggregate |= percent << 24;
  zbytes::put_le32(reply.data() + 4, aggregate);
  bmic_send_reply(L, reply.data(), reply_len);
  return 1;
}

void ddff_scan_drives() {
  G.state |= DDFF_ALL_OFFLINE_OK;
  {
    mrv_guard lock;
    for (auto& s : G.status_data) s.fill(0);
    G.status_valid.fill(false);
  }
  clear_time_needed();
  G.pending = 0;
  G.done = 0;
  std::vector<u8> b(BUFFER, 0);
  std::array<bool, DRIVES> cand{};
  for (u32 d = 0; d < DRIVES; ++d) {
    if (!present(d) || drive_is_exposed_to_host(d)) continue;
    if (!read_record(b.data(), d, 0, true)) continue;
    const u32 s = status_of(b.data());
    if (s == DDFF_IN_FLASH) {
      // The power went while the drive was being flashed.
      set_word(b.data(), DDFF_FAILED, nullptr);
      (void)store(b.data(), d, 0, true);
      continue;
    }
    if (!candidate(b.data()) || !revision_wanted(b.data(), d)) continue;
    cand[d] = true;
    ++G.pending;
    if (!(b[rec::FLAGS] & FLAG_OFFLINE_OK)) G.state &= static_cast<u8>(~DDFF_ALL_OFFLINE_OK);
  }
  if (G.pending == 0) {
    G.state |= DDFF_SCAN_DONE;
    G.state &= static_cast<u8>(~(DDFF_STOP | DDFF_FLASHING | DDFF_ALL_OFFLINE_OK));
    return;
  }
  G.state |= DDFF_SCAN_DONE | DDFF_FLASHING;
  IoPathVars.host_reached_drive.store(0);
  std::array<bool, DRIVES> handled{};
  while (!(G.state & DDFF_STOP) && G.done < G.pending) {
    std::vector<image> images;
    std::vector<u32> plan;
    for (u32 d = 0; d < DRIVES; ++d) {
      // A drive flashed in an earlier batch keeps its in-memory copy: its final status is written
      // at the end.
      if (!present(d) || handled[d]) continue;
      const bool valid = read_record(b.data(), d, 0, false);
      {
        mrv_guard lock;
        if (valid) std::memcpy(G.status_data[d].data(), b.data(), rec::KEPT);
        G.status_valid[d] = valid;
      }
      if (!valid || !cand[d] || status_of(b.data()) != DDFF_ARMED) continue;
      image* img = nullptr;
      for (image& i : images)
        if (same_image(i, b.data())) img = &i;
      if (!img) {
        if (images.size() >= MAX_IMAGES_PER_BATCH) continue;  // a later batch takes it
        images.emplace_back();
        image& n = images.back();
        std::memcpy(n.vendor, b.data() + rec::VENDOR, 8);
        std::memcpy(n.product, b.data() + rec::PRODUCT, 16);
        std::memcpy(n.revision, b.data() + rec::NEW_REVISION, 4);
      }
      plan.push_back(d);
    }
    if (plan.empty()) break;  // nothing left that can be flashed
    if (!settle()) break;
    for (u32 d : plan) {
      announce(d);
      handled[d] = true;
    }
    process_requests(plan, images);
  }
  (void)bulk(DDFF_BULK_ARM);
  // The final statuses go to the drives; completed drives show their new revision.
  for (u32 d = 0; d < DRIVES; ++d) {
    if (!present(d)) continue;
    if (handled[d]) {
      // The drive's identification is read again into transfer-buffer memory.
      xr_buffer work;
      u8* w = work.take(BUFFER_SECTORS);
      restart_drive(d, w, w ? BUFFER : 0);
    }
    if (!load(b.data(), d, 0)) continue;
    if (status_of(b.data()) == DDFF_IN_FLASH) set_word(b.data(), DDFF_FAILED, nullptr);
    (void)store(b.data(), d, 0, true);
    // A status stamped before the host set the clock is stamped again once it has.
    if (rtc_ymd.load() != 0) G.time_needed[d] = 0;
    if (status_of(b.data()) == DDFF_COMPLETED && !(b[rec::FLAGS] & FLAG_PRINT_ONLY)) {
      (void)update_drive_firmware_version(d);
      check_device_fw_update_needed(d);
    }
  }
  G.state &= static_cast<u8>(~(DDFF_STOP | DDFF_FLASHING | DDFF_ALL_OFFLINE_OK));
  mrv_guard lock;
  for (auto& s : G.status_data) s.fill(0);
  G.status_valid.fill(false);
}

void ddff_reset_state() {
  mrv_guard lock;
  G.state = 0;
  G.pending = 0;
  G.done = 0;
  for (auto& s : G.status_data) s.fill(0);
  G.status_valid.fill(false);
  clear_time_needed();
}
