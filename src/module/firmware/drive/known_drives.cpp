// The known-drive firmware table: models whose older firmware is reported once per start.
//
// Rows are searched in order; the first whose model prefix matches the start of the INQUIRY
// product identification decides. The fourth byte's bit 7 is set when the row has been reported.
#include <iterator>

#include "firmware/pal/drive_params.h"

namespace {

known_drive_row rows[] = {
    {"ZEMU OLD", {'Z', 'F', '0', '2'}, 0x00, 0x00},
    {"ZEMU LEGACY", {'L', 'G', '1', '0'}, 0x01, 0x02},  // bit 1: keep its write cache off
    {"ZX4800", {'Z', 'X', '0', '7'}, 0x00, 0x00},
    {"ZS960", {'Z', 'S', '1', '2'}, 0x00, 0x00},
};

}  // namespace

known_drive_row* known_drive_table(u32* count) {
  if (count) *count = static_cast<u32>(std::size(rows));
  return rows;
}
