// What the board layer asks of the floors above it: the NVRAM layer's platform id, flags and the
// host serial number and drive management's connector modes into the board layer's tables.
#include <cstring>

#include "firmware/board/board_neighbours.h"
#include "firmware/bringup/install_tables.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/runtime/rtos.h"

void install_board_neighbours() {
  nvram_board.getPlatformId = getPlatformId;
  nvram_board.lnv_fvb = lnv_fvb;
  nvram_board.lnv_initiator_pass_through = lnv_initiator_pass_through;
  nvram_board.lnv_host_serial = [](u8 out[16]) {
    mrv_guard g;
    std::memcpy(out, lnv_host_serial_number(), lnv::HOST_SERIAL_SIZE);
  };
  nvram_board.lnv_expose_drives = lnv_expose_drives_bit;

  drive_board.ctrlr_all_connectors_hba = ctrlr_all_connectors_hba;
}
