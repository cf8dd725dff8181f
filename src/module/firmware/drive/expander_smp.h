// Expander parameters over SMP: general data, manufacturer data, the attachment of every phy and
// every phy's error counters, read into the expander's PAL entry, its expander block and its drive
// record. Discovery and hot plug call PAL_CO_GetExpanderParams; phy error monitoring sends its
// REPORT PHY ERROR LOG requests through smp_send.
//
// Locking: runs in the task that owns the work (PARSE at discovery, PAL_EVENT on hot plug) without
// mrv_lock; the PAL_EVENT task uses the hot-plug request and buffer, others their own.
#pragma once

#include "hw/smp.h"
#include "kernel/types.h"

struct logical_request;

// SMP functions (hw/smp.h).
using hw::SMP_DISCOVER;
using hw::SMP_REPORT_GENERAL;
using hw::SMP_REPORT_MANUFACTURER_INFO;
using hw::SMP_REPORT_PHY_ERROR_LOG;
using hw::SMP_REQUEST_FRAME;
using hw::SMP_RESULT_ACCEPTED;
using hw::SMP_RESULT_PHY_VACANT;
inline constexpr u32 SMP_FRAME_MAX = 40;  // request bytes a caller may give
// Reply bytes of REPORT GENERAL and DISCOVER.
inline constexpr u32 RG_LONG_RESPONSE = 8;  // bit 7
inline constexpr u32 DSC_CONNECTOR_TYPE = 45;
inline constexpr u32 DSC_CONNECTOR_INDEX = 46;
inline constexpr u32 DSC_CONNECTOR_NAME = 50;
inline constexpr u32 DSC_BAY = 108;
inline constexpr u32 DSC_DEFAULT_BAY = 109;  // a switch expander's switch group number

// One SMP request to expander `device`: `frame` holds the request (byte 0 the frame type, byte 1
// the function, the rest as the function asks, request_length bytes). The reply lands in `buffer`
// (at least 48 + reply_length bytes). Returns the reply, or null when the command failed (status
// above 2); *result gets the function result (0xFF when there is no reply).
const u8* smp_send(u32 device, logical_request* logical, u8* buffer, const u8* frame,
                   u32 request_length, u32 reply_length, u8* result);

// A per-phy request frame (phy identifier in byte 9): the allocated-response and request-length
// bytes only with a long response.
void smp_phy_frame(u8 (&f)[SMP_FRAME_MAX], u8 function, bool long_response, u8 allocated, u32 phy);

// index <= 28: that position; above 28: every position from MgmtDevEndIndex to 26. Positions
// that are not expanders are skipped.
void PAL_CO_GetExpanderParams(u32 index);
