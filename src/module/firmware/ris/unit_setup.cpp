/*
 * Prepares a new unit: tests its block range against the other used units, writes its default
 * label into the record and builds its 16-byte identifier. The overlap check changes nothing; a
 * data overlap refuses the unit, while spare conflicts are only printed as warnings. Label and
 * identifier both draw on the board serial number and a timer. The identifier also mixes in the
 * incarnation number, which moves on by one with each identifier made.
 */
#include "firmware/ris/unit_setup.h"

#include <array>
#include <bit>
#include <cinttypes>
#include <cstring>

#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "interface/byteorder.h"

namespace {

// The maker's IEEE company identifier in the identifiers this controller gives its units; its
// first digit is 0, so that every identifier begins with the byte 0x60.
constexpr u32 IEEE_COMPANY_ID = 0x05A0A1;
constexpr u8 NAA_REGISTERED_EXTENDED = 0x6;
constexpr u8 ID_BYTE5 = 0x1C;
constexpr u32 MIX_BLOCK = 64;
// Four drives at 8 bytes each fill bytes 0..31 of the block; a fifth would run into the signature
// at byte 32.
constexpr u32 DRIVES_MIXED = 4;
// The mix's starting words for an identity that reads as blanks.
constexpr u32 CACHE_A = 0x67452301, CACHE_B = 0xEFCDAB89, BOARD_C = 0x98BADCFE,
              BOARD_D = 0x10325476;
constexpr std::array<u32, 32> ROTATE = {7,  12, 17, 22, 5,  9,  14, 20, 4, 11, 16,
                                        23, 4,  11, 16, 22, 17, 7,  5,  9, 14, 15,
                                        21, 6,  10, 21, 16, 23, 1,  5,  6, 10};

bool bit(const u16 map[2], u32 d) { return (map[d / 16] >> (d % 16)) & 1; }

u32 z(u32 x) { return x == 0 ? 1 : 0; }

// Writes the lowest digits of value, highest first, with no terminator: 0x1A2B with 4 digits
// starts at shift 12 and gives 1A2B. digits must not exceed 8, the width of value.
void hex_digits(char* out, u32 value, u32 digits) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (u32 i = 0; i < digits; ++i) out[i] = hex[(value >> (4 * (digits - 1 - i))) & 0xF];
}

}  // namespace

u32 check_overlapping_volumes(u32 unit, const u16 drive_map[2], const u16 spare_map[2], u64 first,
                              u64 count) {
  for (u32 i = 0; i < RIS_UNITS; ++i) {
    if (i == unit) continue;
    const u8* other = get_current_logical_data(i);
    if (!other || ld_byte(other, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED) continue;
    if (overlapping_volumes(i, drive_map, first, count)) {
      UART_Print(0, "set_cfg: new vol would overlap existing data\n");
      return OVERLAP_REFUSED;
    }
    if (!overlapping_sectors(other, first, count)) continue;
    // The ranges meet without a refusal, so a drive that is a spare on one side and a data member
    // on the other gets a warning and the search goes on.
    for (u32 c = 0; c < RIS_DRIVES; ++c) {
      const bool spare_on_member =
          bit(spare_map, c) && drive_in_unit(c, i) && !spare_for_unit(c, i);
      const bool member_on_spare = bit(drive_map, c) && spare_for_unit(c, i);
      if (spare_on_member || member_on_spare)
        UART_Print(0,
                   "PLN WARNING: U%02u, spare D%03u, LBA range 0x%" PRIX64 "-0x%" PRIX64
                   " overlaps unit U%02u data area!\n",
                   unit, c, first, first + count - 1, i);
    }
  }
  return 0;
}

void generate_default_volume_label(u32 unit) {
  u8* entry = ris_logical_entry(unit);
  if (!entry) return;
  const ris_lu_view e{entry};
  char* label = reinterpret_cast<char*>(e.at<ris_lu::volume_label>());
  // Cleared first, so the serial number's place stays zero when there is none; the timer digits
  // land behind it either way.
  std::memset(label, 0, ris_lu::volume_label::size);
  hex_digits(label, ris_view_of(ris_current()).get<ris_arr::configuration_signature>(), 8);
  if (const u8* serial = get_board_serial_number()) std::memcpy(label + 8, serial, MFG_SERIAL_SIZE);
  hex_digits(label + 8 + MFG_SERIAL_SIZE, HAL_API_Timer_ReadLPTimer() & 0xFFFF, 4);
}

void generate_page83_data(u8* destination, u32 signature) {
  if (!destination) return;
  const u8* cache = get_cache_serial_number();
  const u8* board = get_board_serial_number();
  u32 A = CACHE_A, B = CACHE_B, C = BOARD_C, D = BOARD_D;
  // A blank fifth character marks the whole serial number as unset, and the fixed starting words
  // stay.
  if (cache && cache[4] != ' ') A = zbytes::le32(cache + 12), B = zbytes::le32(cache + 8);
  if (board && board[4] != ' ') C = zbytes::le32(board + 12), D = zbytes::le32(board + 8);

  std::array<u8, MIX_BLOCK> m{};
  zbytes::put_le32(&m[40], HAL_API_Timer_ReadLPTimer());
  u32 taken = 0;
  for (u32 d = 0; d < RIS_DRIVES && taken < DRIVES_MIXED; ++d) {
    const drive_parms* p = drive_record(d);
    if (!p || !p->drive_present) continue;
    u8* at = &m[8 * taken++];
    for (u32 k = 0; k < 3; ++k) {
      // At most 2 + 31 + 2 bytes into the 40-byte serial number.
      const u32 from = 2 + (HAL_API_Timer_ReadLPTimer() & 31);
      std::memcpy(at + 2 * k, p->serial_number + from, 2);
    }
    at[6] = p->current_temp;
    at[7] = p->max_temp;
  }
  zbytes::put_le32(&m[32], signature);
  zbytes::put_le32(&m[36], HAL_API_Timer_ReadLPTimer());
  zbytes::put_le32(&m[44], HAL_API_Timer_ReadLPTimer());
  if (const mfg_data* w = get_board_wwid())
    std::memcpy(&m[48], w->bytes + mfg::wwid, MFG_WWID_SIZE);
  // Incremented on the way out, so a second call with the same drives, signature and timer values
  // still mixes a different block.
  zbytes::put_le16(&m[56], lnv_incarnation_number());

  // Four groups of sixteen rounds; the odd multipliers 5, 3 and 7 make each group take every word
  // of the block once. Round 17 takes word 86 % 16 = 6.
  for (u32 i = 0; i < 64; ++i) {
    u32 f, k;
    if (i < 16)
      f = (B & C) | (z(B) & D), k = i;
    else if (i < 32)
      f = (B & D) | (z(B) & C), k = (5 * i + 1) % 16;
    else if (i < 48)
      f = B ^ C ^ D, k = (3 * i + 5) % 16;
    else
      f = (z(D) | B) ^ C, k = (7 * i) % 16;
    const u32 t = std::rotl(A + zbytes::le32(&m[4 * k]) + f + 1, static_cast<int>(ROTATE[i % 32]));
    const u32 next_b = B + t;
    A = D, D = C, C = B, B = next_b;
  }

  std::memset(destination, 0, ris_ld::page_83_data::size);
  // 0x6, the digits 05A0A1 and a closing 1 give 0x605A0A11, stored big-endian so that byte 0 is
  // 0x60. Bytes 6..15 take A, B and the low half of C; D is left out.
  const u32 head = (u32{NAA_REGISTERED_EXTENDED} << 28) | (IEEE_COMPANY_ID << 4) | 1u;
  zbytes::put_be32(destination, head);
  destination[4] = 0x00;
  destination[5] = ID_BYTE5;
  zbytes::put_le32(destination + 6, A);
  zbytes::put_le32(destination + 10, B);
  zbytes::put_le16(destination + 14, static_cast<u16>(C));
  // The next identifier mixes in a new incarnation; the image is written with the next NVRAM save.
  lnv_set_incarnation_number((lnv_incarnation_number() + 1u) & 0xFFFFu);
}
