// Controller and connector modes: RAID (drives are volume members), HBA (drives passed through to
// the host) and Mixed (each drive-cage connector RAID or HBA on its own).
//
// The current modes and the two I/O-path flags derived from them (CtrlrModeVars, declared with
// the drive-access layer that reads them: pal/pal_io_state.h) are set at start: RAID first
// (stage one), then the modes stored for this start once the local NVRAM has been read. Requests
// from the console or the host only store the next-start modes (platform table 14 and the local
// NVRAM's connector bytes); they never change the current ones.
//
// Locking: none of its own. The globals are written at start-up and by the console and the host
// command path; a caller that needs the NVRAM image and the mode state to change together holds
// mrv_lock around the call. The two flags are read everywhere without a lock: std::atomic,
// relaxed (a reader acts on the value it sees).
#pragma once

#include "firmware/hal/hal_upcalls.h"
#include "firmware/pal/pal_io_state.h"
#include "kernel/types.h"

// Start-up, once the local NVRAM image is read: the stored next-start modes take effect (the
// local NVRAM calls these through drive_nvram, nvram/ctrlr_mode_entry.h).
void ctrlr_mode_load_from_nvram();
// Stores the board's default modes (new or upgraded NVRAM image).
bool ctrlr_mode_set_default(u32 write_now);
void ctrlr_mode_show();
void ctrlr_mode_cli_init();

inline constexpr u32 CTRLR_MODE_RAID = 0;
inline constexpr u32 CTRLR_MODE_HBA = 1;
inline constexpr u32 CTRLR_MODE_MIXED = 2;
inline constexpr u32 CTRLR_MODE_NONE = 3;  // lookups: no such connector
// Console-only requests, stored as HBA plus an NVRAM option bit.
inline constexpr u32 CTRLR_MODE_SSP_INITIATOR = 3;
inline constexpr u32 CTRLR_MODE_CERT = 4;

inline constexpr u32 CTRLR_CONNECTOR_IDS = 16;
inline constexpr u8 CTRLR_NO_CONNECTOR_ID = 255;

// The 17-byte mode request, laid out as the local NVRAM's ctrlr_mode record.
struct ctrlr_mode_request {
  u8 controller_mode;
  u8 connector_mode[CTRLR_CONNECTOR_IDS];
};
static_assert(sizeof(ctrlr_mode_request) == 17);

extern u32 global_controller_mode;
extern u32 global_connector_mode[CTRLR_CONNECTOR_IDS];
extern u32 cached_persistent_controller_mode;

// Start-up, stage one: everything RAID; answers the all-RAID flag.
u8 ctrlr_mode_set_to_raid();

u32 get_ctrlr_mode();
u32 get_persistent_controller_mode();
// The current mode of a connector id, or CTRLR_MODE_NONE.
u32 get_connector_mode(u32 id);
// Connector id of an internal or external connector number, or 255.
u8 connector_number_to_id(u8 connector_number, u8 external);
// ctrlr_all_connectors_hba (1 when every connector of the board is in HBA mode, also on a board
// without connectors) is declared where the HAL calls it: hal/hal_upcalls.h.

// Checks a request and stores it for the next start (the request's connector bytes are
// rewritten for RAID and HBA). With write_now the NVRAM image is written when a connector byte
// changed; the answer is whether one changed (and, with write_now, was written).
bool check_and_set_ctrlr_and_connector_modes(ctrlr_mode_request* request, u32 write_now);
// The host's set-controller-parameters request.
void ctrlr_mode_flag_update(ctrlr_mode_request* request);
bool is_ssp_initiator_mode_configured();
void ssp_initiator_update_power(bool previous);
// The controller mode stored in platform table 14, or CTRLR_MODE_NONE.
u32 read_controller_mode();
const char* ctrlr_mode_ascii(u32 mode);
void ctrlr_connector_modes_check();

int cli_ctrlr_mode_show(int argc, char** argv);
void ctrlr_mode_connector_show();
void ctrlr_mode_connector_show_reboot();
void ctrlr_mode_show_detail(u32 mode, u32 ssp, u32 cert);
int cli_ctrlr_mode_options(int argc, char** argv);
int cli_ctrlr_mode_set(int argc, char** argv);
int cli_ctrlr_mode_connector_set(int argc, char** argv);
