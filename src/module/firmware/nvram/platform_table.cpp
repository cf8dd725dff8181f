// The platform image table chain in the bootstrap NVRAM: search, read, write, checks, default
// entries and image maintenance.
#include "firmware/nvram/platform_table.h"

#include <cstring>

#include "firmware/board/board.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nv_buffer.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"

u8 ignore_platform_image_revision = 0;

namespace {

constexpr u32 TABLE_UNIT = 4;
constexpr u32 DEFAULT_CHECK_LIMIT = 100;
constexpr s32 FAKE_WRITE_FAILED = 100;
constexpr u32 NOT_REPORTED = 255;

u32 chain_start() { return get_bootnvram_bootloader_size() + 8; }
u32 chain_end() { return chain_start() + board_get_platform_image_size(); }

bool sums_to_zero(const u8* bytes, u32 length) { return nv_sum8({bytes, length}) == 0; }

// Reads table id into buffer when it is at most limit bytes long.
s32 read_table(u8* buffer, u32 limit, u8 id, s32* found_at = nullptr, u32* found_length = nullptr) {
  if (!buffer || limit == 0) return PIT_NOT_FOUND;
  u32 length = 0;
  const s32 at = offset_to_table(id, &length);
  if (at < 0) return PIT_NOT_FOUND;
  if (found_at) *found_at = at;
  if (found_length) *found_length = length;
  if (length > limit) return PIT_TOO_LONG;
  if (board_get_bootstrap_nv_data(buffer, static_cast<u32>(at), length) != length)
    return PIT_SHORT_READ;
  return sums_to_zero(buffer, length) ? PIT_OK : PIT_BAD_CHECKSUM;
}

void report_misc_ctrl_error(s32 status) {
  UART_Print(0, "Error reading bootstrap misc ctrl! status=%d = %s\n", status, "Error");
}

// Table 2 read with its 20-byte limit, as the misc-control readers do; the message on failure.
s32 read_mpi_base(u8 (&table)[MPI_BASE_TABLE_SIZE], s32* at, u32* length = nullptr) {
  std::memset(table, 0, sizeof table);
  const s32 status = read_table(table, sizeof table, PLATFORM_TABLE_MPI_BASE, at, length);
  if (status != PIT_OK) report_misc_ctrl_error(status);
  return status;
}

bool default_table_valid(u8 id) {
  u8 buffer[DEFAULT_CHECK_LIMIT];
  return read_table(buffer, sizeof buffer, id) == PIT_OK;
}

struct default_table {
  u8 id;
  u8 length_units;
  u32 chain_offset;
  const char* faking;
};
constexpr default_table default_tables[] = {
    {PLATFORM_TABLE_CARRIER, 9, 0, "Faking Dovetail Carrier table entry.\n"},
    {PLATFORM_TABLE_READ_ONLY, 2, 36, "Faking Read only table entry.\n"},
    {PLATFORM_TABLE_MPI_BASE, 5, 44, "Faking MPI base table entry.\n"},
};

void report_fake_error(u8 id, s32 status, u32 written) {
  switch (id) {
    case PLATFORM_TABLE_CARRIER:
      UART_Print(0, "Error with fake_dovetail_carrier_entry! status=%d. bytes_written=%d\n", status,
                 static_cast<s32>(written));
      break;
    case PLATFORM_TABLE_READ_ONLY:
      UART_Print(0, "Error with fake_read_only_entry! status=%d\n", status);
      break;
    default:
      UART_Print(0, "Error with fake_mpi_base_entry! status=%d\n", status);
      break;
  }
}

}  // namespace

s32 offset_to_table(u8 id, u32* length, const u8* image, u32 image_length) {
  if (image) {
    for (u32 at = 0; at + PLATFORM_TABLE_HEADER_SIZE < image_length;) {
      const u32 len = image[at] * TABLE_UNIT;
      if (len == 0) break;
      const u32 next = at + len;
      if (next >= image_length) break;
      if (image[at + 1] == id) {
        if (length) *length = len;
        return static_cast<s32>(at);
      }
      at = next;
    }
    return PIT_NOT_FOUND;
  }
  const u32 end = chain_end();
  nv_buffer header(PLATFORM_TABLE_HEADER_SIZE);
  if (!header.data()) return PIT_NOT_FOUND;
  for (u32 at = chain_start(); at + PLATFORM_TABLE_HEADER_SIZE < end;) {
    if (board_get_bootstrap_nv_data(header.data(), at, PLATFORM_TABLE_HEADER_SIZE) !=
        PLATFORM_TABLE_HEADER_SIZE)
      break;
    const u32 len = header.data()[0] * TABLE_UNIT;
    if (len == 0) break;
    const u32 next = at + len;
    if (next >= end) break;
    if (header.data()[1] == id) {
      if (length) *length = len;
      return static_cast<s32>(at);
    }
    at = next;
  }
  return PIT_NOT_FOUND;
}

s32 read_embedded_platform_table(u8* buffer, u32 size, u8 id) {
  return read_table(buffer, size, id);
}

s32 write_embedded_platform_table(u8* buffer, u32 length, u8 id) {
  if (!buffer || length == 0 || id == PLATFORM_TABLE_READ_ONLY) return -1;
  u32 stored = 0;
  const s32 at = offset_to_table(id, &stored);
  if (at < 0) return -1;
  // A length other than the stored table's would overwrite the tables that follow it.
  if (length != stored) return -1;
  buffer[2] = 0;
  buffer[2] = nv_checksum8({buffer, length});
  return board_write_bootstrap_nv_data(buffer, static_cast<u32>(at), length) == length ? 0 : -1;
}

u32 is_embedded_table_valid(u8 id) {
  u32 length = 0;
  const s32 at = offset_to_table(id, &length);
  if (at < 0) {
    sob_alert("Could not find platform image table (ID=%d)\n", id);
    return 0;
  }
  nv_buffer table(length);
  if (!table.data() ||
      board_get_bootstrap_nv_data(table.data(), static_cast<u32>(at), length) != length) {
    sob_alert("There was a problem attempting to read the platform image table@ (id=%d)\n", id);
    return 0;
  }
  if (!sums_to_zero(table.data(), length)) {
    sob_error("Platform image table has an incorrect checksum (table=%d)\n", id);
    return 0;
  }
  return 1;
}

u8 get_MPI_misc_ctrl() {
  u8 table[MPI_BASE_TABLE_SIZE];
  read_mpi_base(table, nullptr);
  return table[MPI_MISC_CTRL_AT];
}

u8 set_mpi_base_table(u8 fet) {
  u8 table[MPI_BASE_TABLE_SIZE];
  s32 at = -1;
  u32 length = 0;
  if (read_mpi_base(table, &at, &length) != PIT_OK) return 0;
  // A table 2 that ends before the misc-control byte has no byte to set, and the table stored
  // after it must not be overwritten: only the stored length is ever written back.
  if (length <= MPI_MISC_CTRL_AT) {
    report_misc_ctrl_error(PIT_SHORT_READ);
    return 0;
  }
  if (fet)
    table[MPI_MISC_CTRL_AT] |= MPI_MISC_CTRL_FET;
  else
    table[MPI_MISC_CTRL_AT] &= static_cast<u8>(~MPI_MISC_CTRL_FET);
  table[2] = 0;
  table[2] = nv_checksum8({table, length});
  const u32 written = board_write_bootstrap_nv_data(table, static_cast<u32>(at), length);
  UART_Print(0, "Completed setting mpi to %s.  Bytes written = %d. misc_ctrl=0x%x\n",
             fet ? "fet" : "mux", static_cast<s32>(written), table[MPI_MISC_CTRL_AT]);
  return table[MPI_MISC_CTRL_AT];
}

void save_default_bootstrap() {
  UART_Print(0, "Creating fake bootstrap entries as needed...\n");
  s32 status = 0;
  bool mpi_created = false;
  for (const default_table& t : default_tables) {
    if (default_table_valid(t.id)) continue;
    UART_Print(0, "%s", t.faking);
    u8 header[PLATFORM_TABLE_HEADER_SIZE] = {t.length_units, t.id, 0};
    header[2] = nv_checksum8({header, 2});
    const u32 written =
        board_write_bootstrap_nv_data(header, chain_start() + t.chain_offset, sizeof header);
    if (written != sizeof header) {
      status = FAKE_WRITE_FAILED;
      report_fake_error(t.id, status, written);
      break;
    }
    u8 check[DEFAULT_CHECK_LIMIT];
    status = read_table(check, sizeof check, t.id);
    if (status != PIT_OK) {
      report_fake_error(t.id, status, written);
      break;
    }
    mpi_created = t.id == PLATFORM_TABLE_MPI_BASE;
  }
  if (mpi_created) {
    const u8 misc = get_MPI_misc_ctrl();
    if (misc & MPI_MISC_CTRL_FET)
      UART_Print(0, "misc_ctrl = 0x%x.  Will use FET/GPO solution\n", misc);
    else
      UART_Print(0, "misc_ctrl = 0x%x.  Will use in-band MUX solution\n", misc);
  }
  if (status != 0) UART_Print(0, "Done.  Status=%x\n", static_cast<u32>(status));
}

void dump_platform_image() {
  const u32 size = board_get_platform_image_size();
  if (size == 0) return;
  nv_buffer image(size);
  if (!image.data()) return;
  if (board_get_bootstrap_nv_data(image.data(), chain_start(), size) == size)
    dump_hex(image.data(), size, DUMP_HEX_OFFSET);
}

u32 flash_platform_image(const u8* image, u32 length) {
  if (!image || length == 0) return 0;
  const s32 b = offset_to_table(PLATFORM_TABLE_MPI_BASE, nullptr, image, length);
  u32 l = 0;
  const s32 c = offset_to_table(PLATFORM_TABLE_READ_ONLY, &l);
  if (b < 0 || c < 0 || !is_embedded_table_valid(PLATFORM_TABLE_READ_ONLY)) return 0;
  const u32 start = static_cast<u32>(c) + l;
  const u32 count = length - static_cast<u32>(b);
  if (start > chain_end() || count > chain_end() - start) return 0;
  return board_write_bootstrap_nv_data(image + b, start, count) == count ? 1 : 0;
}

u8 platform_image_checksum(const u8* image, u32 length) {
  const u32 size = board_get_platform_image_size();
  nv_buffer read(image ? 0 : size);
  if (!image) {
    if (!read.data() || board_get_bootstrap_nv_data(read.data(), chain_start(), size) != size)
      return 0xFF;
    image = read.data();
    length = size;
  }
  u32 at = 0;
  while (at < length && image[at] != 0) {
    at += image[at] * TABLE_UNIT;
    if (at >= length) return 0xFF;  // unterminated
  }
  if (at == 0 || at + 1 >= length) return 0xFF;  // empty, or no byte after the terminator
  return nv_sum8({image, at + 2});
}

u32 check_valid_embedded_platform_image(u32 flags) {
  if (flags & 0x3) return 1;
  if (!is_embedded_table_valid(PLATFORM_TABLE_READ_ONLY)) return 1;
  if (!is_embedded_table_valid(PLATFORM_TABLE_MPI_BASE)) return 1;
  u8 table[MPI_BASE_TABLE_SIZE] = {};
  if (read_table(table, sizeof table, PLATFORM_TABLE_MPI_BASE) != PIT_OK) {
    UART_Print(0, "There was a problem attempting to read the platform image base table\n");
    return 1;
  }
  if (table[MPI_FORMAT_REV_AT] < PLATFORM_IMAGE_MIN_FORMAT_REV) {
    UART_Print(0,
               "Platform image revision format 0x%02X is older than minimum supported revision "
               "0x%02X\n",
               table[MPI_FORMAT_REV_AT], PLATFORM_IMAGE_MIN_FORMAT_REV);
    return 1;
  }
  return 0;
}

u32 update_platform_image(u32 flag) { return flag ? 1 : 3; }

void set_bootstrap_nvram_test(u8 value) { ignore_platform_image_revision = value; }
void print_bootstrap_nvram_test() {
  UART_Print(0, "Force programming Platform image flag=%d\n", ignore_platform_image_revision);
}

u32 is_platform_image_good() { return 1; }
u32 get_platform_image_fail_codes() { return 0; }
u32 getPlatformId() { return NOT_REPORTED; }
u32 getBootloaderRev() { return NOT_REPORTED; }
u32 getPlatformImageRev() { return NOT_REPORTED; }
u32 getPlatformImageBaseRev() { return NOT_REPORTED; }
u32 getPlatformImageFormatRev() { return NOT_REPORTED; }
void platform_image_init() {}
