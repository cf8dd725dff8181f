// Phy link error monitoring: the error counters of the controller's phys, of every expander phy,
// of SAS drive phys and the interface CRC count of SATA drives, each against a baseline and a
// limit that doubles after every report; every counter is re-baselined at least once a day.
// Growth is reported as a console line, a controller event (2, 6, 13) and marks in the box
// records. On an expander phy event the enclosure's SAS connector element of that phy is read.
//
// Locking: the check runs in the calling task without mrv_lock (PARSE, ERROR, BKGND, console);
// callers space runs through last_phy_error_check_time. hot_plug_buffer is used only from the PAL
// event task.
#pragma once

#include "kernel/types.h"

struct logical_request;

inline constexpr u32 PHY_REBASELINE_TICKS = 8640000;  // 24 hours
inline constexpr u32 PHY_ERROR_LIMIT_INITIAL = 500;
inline constexpr u32 PHY_PRP_LIMIT_INITIAL = 5;
inline constexpr u32 PHY_SATA_CRC_LIMIT_INITIAL = 50;
inline constexpr u32 PHY_ERROR_LIMIT_CEILING = 1u << 24;
inline constexpr u32 PHY_EXP_THRESHOLD_DIRECT = 500;
inline constexpr u32 PHY_EXP_THRESHOLD_OTHER = 10;
inline constexpr u32 PHY_CHECK_BUFFER_MIN = 3072;  // a caller's buffer serves every part
inline constexpr u32 PHY_MAX_DEVICE_PHYS_PER_PATH = 4;
// The background task checks when the last check is 0 or older than this.
inline constexpr u32 PHY_BKGND_CHECK_TICKS = 65999;

// Controller event of link errors.
inline constexpr u16 EVT_CLASS_PHY = 2;
inline constexpr u16 EVT_SUBCLASS_PHY = 6;
inline constexpr u16 EVT_DETAIL_PHY_ERRORS = 13;
inline constexpr u16 EVT_DETAIL_CONNECTOR_STATUS = 12;

extern u32 last_phy_error_check_time;
extern u8 verbose_link_monitor;  // 0 quiet, 1 detail lines, 2 detail lines and hex dumps

// The limit after a report: doubled, back to the initial value once it reaches 2^24.
constexpr u32 phy_next_error_limit(u32 limit, u32 initial) {
  const u64 doubled = static_cast<u64>(limit) * 2;
  return doubled >= PHY_ERROR_LIMIT_CEILING ? initial : static_cast<u32>(doubled);
}

// logical and buffer may be null; a buffer given holds at least PHY_CHECK_BUFFER_MIN bytes.
void check_all_phy_DWORD_errors(logical_request* logical, u8* buffer);
void check_expander_phy_status(u32 index, u8 phy);
void ses_connector_status(u32 index, u8 phy, const u8* status_page, u32 page_length, u32 offset);

// "phy check_errors" and "phy test_error" (the phy command group registers them).
int cli_phy_check_all_phy_errors(int argc, char** argv);
int cli_test_phy_error(int argc, char** argv);
// Marks an expander with phy errors in its box record (nothing for onboard and switch expanders
// or without a box).
void phy_errors_mark_in_box(u32 expander);
