// Reading the configuration record from a drive's reserved area: the three places in order, the
// legacy place only for drives that are not SAS devices, a damaged copy moving the search on and
// an unsupported one ending it.
#include "firmware/ris/ris_read.h"

#include <cstring>

#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/device_info.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/ris/reserved_io.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"
#include "firmware/runtime/xrram.h"

physical_request* ris_request = nullptr;
physical_request* ris_recover_request = nullptr;
physical_request* ris_req[RIS_DRIVES] = {};
ris_record* ris_intermediate_buffer = nullptr;
u8* save_ris_buffer = nullptr;
u32* drive_id_buf = nullptr;

namespace {

constexpr u32 RIS_SECTORS = RIS_SIZE / XRRAM_SECTOR_SIZE;
static_assert(RIS_SECTORS * XRRAM_SECTOR_SIZE == RIS_SIZE);
constexpr u32 RIS_EMPTY_PROBE_BYTES = 28;  // drive_id, reserved, main entry header to valid_length
constexpr u8 NVRAM_FLAG_DRIVE_CERTIFICATION = 0x80;
constexpr u32 LU_RIS_BUFFERS = 183;  // the configuration layer's buffers cannot be had
constexpr u32 SPARE_MAP_UPPER = 128;
constexpr u32 MAP_ENTRIES = 256;

mem_block_desc* save_ris_desc = nullptr;
mem_block_desc* drive_id_desc = nullptr;

u32 max_drives() {
  const u32 m = PALMGR.MaxDrivesOnCtlr;
  return m < RIS_DRIVES ? m : RIS_DRIVES;
}

bool place_is_empty(const u8* r) { return is_buffer_zero(r, RIS_EMPTY_PROBE_BYTES); }

// A short place (the legacy one) holds fewer units than the record: the entries it did not
// reach are free, not units of zeros (which would read as used units in state 0).
void unread_units_unused(ris_record* rec, u32 length) {
  const ris_rec_view r = ris_view_of(rec);
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_lu_view e = ris_unit(r, u);
    for (const ris_ld_view ld : {ris_cfg(e), ris_old_cfg(e)})
      if (static_cast<u32>(ld.p - rec->bytes) + LD_VOLUME_STATE >= length)
        ld.set<ris_ld::volume_state>(VOLUME_STATE_UNUSED);
  }
}

// Entries 128..255 of the maps carry nothing a unit can use; older copies left them undefined.
void normalise_upper_halves(u8* ld) {
  if (ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED) return;
  if (ld_spare_entry(ld, MAP_ENTRIES - 1) == MAP_ENTRIES - 1) return;
  for (u32 i = SPARE_MAP_UPPER; i < MAP_ENTRIES; ++i) {
    ld_set_spare_entry(ld, i, static_cast<u8>(i));
    ld_set_member_state(ld, i, member_state::failed);
  }
}

bool expand_listed(const u8* r, u32 unit) {
  u32 n = r[RIS_EXPAND_PENDING_COUNT];
  if (n > RIS_UNITS) n = RIS_UNITS;
  for (u32 i = 0; i < n; ++i)
    if (r[RIS_EXPAND_PENDING_LIST + i] == unit) return true;
  return false;
}

void normalise(ris_record* rec) {
  u8* r = rec->bytes;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    u8* entry = r + RIS_LOGICAL + u * RIS_LOGICAL_SIZE;
    normalise_upper_halves(entry + LOGICAL_CFG);
    if (expand_listed(r, u)) normalise_upper_halves(entry + LOGICAL_OLD_CFG);
  }
}

// The signature test of one sector at each start place.
bool has_signature_somewhere(u32 device, logical_request* l, u8* sector_buffer) {
  physical_request* p = alloc_or_get_physical_request(l);
  if (!p) return false;
  for (reserved_place place : ris_starting_place) {
    std::memset(sector_buffer, 0, RESERVED_SECTOR_SIZE);
    const u8 s = metadata_read_wait(device, reserved_sector(place), RESERVED_SECTOR_SIZE,
                                    sector_buffer, p, l, METADATA_ONE_COPY);
    if (s <= 2 &&
        std::memcmp(sector_buffer + RIS_SIGNATURE, RIS_SIGNATURE_TEXT, RIS_SIGNATURE_LENGTH) == 0)
      return true;
  }
  return false;
}

// A record buffer from the byte pool, its bytes as the pool left them, or null (after the
// console line).
ris_record* record_buffer() {
  auto* r = static_cast<ris_record*>(__mem_alloc(MEM_POOL_LPRAM, 0, RIS_SIZE));
  if (!r) sob_error("Cannot allocate enough memory for ris metadata!\n");
  return r;
}

// A request from the pool when one is free: start-up does not wait for requests that a bench
// without a pool never gives back.
physical_request* take_request() {
  return physical_requests_available() ? alloc_physical_request() : nullptr;
}

}  // namespace

void ris_restart() {
  ris_uninstall();
  if (!ris_request) ris_request = take_request();
  if (!ris_recover_request) ris_recover_request = take_request();
  // Without it a save stays deferred; the controller runs on without saving rather than stop.
  if (!ris_intermediate_buffer)
    ris_intermediate_buffer = static_cast<ris_record*>(__mem_alloc(MEM_POOL_LPRAM, 0, RIS_SIZE));
  for (physical_request*& r : ris_req)
    if (!r) r = take_request();
  if (!save_ris_buffer) {
    save_ris_buffer = static_cast<u8*>(XRRAM_Alloc(RIS_SECTORS, &save_ris_desc, 1));
    if (!save_ris_buffer) {
      HAL_LockUp(LU_RIS_BUFFERS, 0, nullptr, __func__, __FILE__, __LINE__);
      return;
    }
  }
  if (!drive_id_buf) {
    drive_id_buf = static_cast<u32*>(XRRAM_Alloc(1, &drive_id_desc, 1));
    if (!drive_id_buf) {
      HAL_LockUp(LU_RIS_BUFFERS, 1, nullptr, __func__, __FILE__, __LINE__);
      return;
    }
  }
  std::memset(drive_id_buf, 0, XRRAM_SECTOR_SIZE);
}

void ris_stop() {
  ris_request = nullptr;
  ris_recover_request = nullptr;
  for (physical_request*& r : ris_req) r = nullptr;
  // The LPRAM block is the byte pool's own allocation, not part of a region the runtime frees
  // at the stop: forgotten without a free it would be lost.
  __mem_free(MEM_POOL_LPRAM, ris_intermediate_buffer);
  ris_intermediate_buffer = nullptr;
  // The record in force is the module's own allocation too: a stop after a record was loaded
  // left it behind, and the module's unload reported it.
  ris_uninstall();
  save_ris_buffer = nullptr;
  save_ris_desc = nullptr;
  drive_id_buf = nullptr;
  drive_id_desc = nullptr;
}

ris_record* get_ris_memory() {
  ris_record* r = record_buffer();
  if (r) std::memset(r->bytes, 0, RIS_SIZE);
  return r;
}

void free_ris_memory(ris_record* r) {
  if (r) __mem_free(MEM_POOL_LPRAM, r);
}

ris_read_buffers::~ris_read_buffers() { free_ris_memory(spare); }

u32 read_ris(u32 device, drive_ris_data* entry, ris_read_buffers* buffers, ris_copy_list* list) {
  if (!entry) return READ_RIS_OK;
  entry->record = nullptr;
  entry->candidate = 0;
  if (device >= RIS_DRIVES || !is_device_raid_mode(device)) return READ_RIS_OK;

  ris_read_buffers own;
  ris_read_buffers& b = buffers ? *buffers : own;
  u8* t = b.transfer.get();
  if (!t) t = b.transfer.take(RIS_SECTORS);
  // The record buffer is had before the read, as a drive whose copy is kept needs one; it is
  // not cleared, as the copy fills it whole.
  if (!b.spare) b.spare = record_buffer();
  if (!t || !b.spare) return READ_RIS_NO_MEMORY;
  logical_request* l = get_thread_logical();
  const pal_device_info* e = pal_entry(device);
  const bool sas = e && e->DeviceType == PAL_DEV_SAS;

  // Each copy is checked where it was read; only a copy that is kept is copied out.
  auto* copy = static_cast<ris_record*>(static_cast<void*>(t));
  ris_validity result = ris_validity::invalid;
  for (reserved_place place : ris_starting_place) {
    u32 length = RIS_SIZE;
    if (place == reserved_place::ris_legacy) {
      if (sas) continue;
      length = RIS_LEGACY_READ_BYTES;
    }
    // A read that ends short leaves zeros, never what an earlier read (of this drive or of
    // another) left in the buffer.
    std::memset(t, 0, length);
    // Through the table's row, as the other readers of the reserved area outside the I/O
    // engine read: bring-up fills it with metadata_read_wait.
    const u8 s = l ? ris_io.metadata_read_wait(device, reserved_sector(place), length, t,
                                               ris_request, l, METADATA_ONE_COPY)
                   : DRIVER_STATUS_FAILED;
    if (s > 2) continue;
    if (place_is_empty(t)) continue;
    if (length < RIS_SIZE) {
      // Only what was read: the rest of the record stays zero, as a copy that short holds
      // nothing beyond it.
      std::memset(t + length, 0, RIS_SIZE - length);
      unread_units_unused(copy, length);
    }
    result = ris_valid(copy, device);
    if (result != ris_validity::invalid) break;
  }
  if (result != ris_validity::valid) return READ_RIS_OK;
  entry->drive_id = t[0];
  normalise(copy);
  if (list) {
    for (u32 i = 0; i < list->count; ++i) {
      if (std::memcmp(list->records[i]->bytes + 4, t + 4, RIS_SIZE - 4) == 0) {
        entry->record = list->records[i];
        return READ_RIS_OK;
      }
    }
  }
  ris_record* rec = b.spare;
  b.spare = nullptr;
  std::memcpy(rec->bytes, t, RIS_SIZE);
  if (list && list->count < RIS_DRIVES) list->records[list->count++] = rec;
  entry->record = rec;
  return READ_RIS_OK;
}

bool drive_has_lumarc_metadata(u32 drive, void* logical, void* buffer, u32 length) {
  if (drive >= max_drives() || !logical || !buffer || length < RESERVED_SECTOR_SIZE) return false;
  if ((lnv_nvram_flags() & NVRAM_FLAG_DRIVE_CERTIFICATION) && ctrlr_is_all_hba()) return false;
  return has_signature_somewhere(drive, static_cast<logical_request*>(logical),
                                 static_cast<u8*>(buffer));
}

int cli_test_drive_has_metadata(int argc, char** argv) {
  if (cli_runtime.cli_check_invalid_mode()) return -1;
  if (argc != 2) {
    UART_Print(0, "Usage: test has_ris <drive #>\n");
    return -1;
  }
  const u64 d = cli_runtime.aton(argv[1]);
  const drive_parms* rec = d < max_drives() ? drive_record(static_cast<u32>(d)) : nullptr;
  if (!rec || !rec->drive_present) {
    UART_Print(0, "D%03u is not present\n", static_cast<u32>(d));
    return -1;
  }
  const u32 drive = static_cast<u32>(d);
  xr_buffer sector;
  u8* b = sector.take(8);
  logical_request* l = alloc_logical_request();
  if (!b || !l) {
    if (l) free_logical_request(l);
    return -1;
  }
  const bool present = drive_has_lumarc_metadata(drive, l, b, 8 * XRRAM_SECTOR_SIZE);
  UART_Print(0, present ? "  D%03u has a RIS present\n" : "  D%03u does not have a RIS present\n",
             drive);
  finished_with_physical(l);
  free_logical_request(l);
  return 0;
}
