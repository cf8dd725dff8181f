// SAS Serial Management Protocol frames: frame types, the functions this system sends, the function
// results it reads, and the byte offsets of the answers it reads. Shared by the expander models
// and the module.
#pragma once

#include "kernel/types.h"

namespace hw {

inline constexpr u8 SMP_REQUEST_FRAME = 0x40;
inline constexpr u8 SMP_RESPONSE_FRAME = 0x41;

inline constexpr u8 SMP_REPORT_GENERAL = 0x00;
inline constexpr u8 SMP_REPORT_MANUFACTURER_INFO = 0x01;
inline constexpr u8 SMP_DISCOVER = 0x10;
inline constexpr u8 SMP_REPORT_PHY_ERROR_LOG = 0x11;

inline constexpr u8 SMP_RESULT_ACCEPTED = 0x00;
inline constexpr u8 SMP_RESULT_UNKNOWN_FUNCTION = 0x01;
inline constexpr u8 SMP_RESULT_PHY_DOES_NOT_EXIST = 0x10;
inline constexpr u8 SMP_RESULT_PHY_VACANT = 0x16;

// REPORT GENERAL answer.
inline constexpr u32 SMP_RG_CHANGE_COUNT = 4;  // 2 bytes
inline constexpr u32 SMP_RG_NUM_PHYS = 9;
inline constexpr u32 SMP_RG_ENCLOSURE_ID = 12;  // 8 bytes
// DISCOVER request and answer.
inline constexpr u32 SMP_PHY_IDENTIFIER = 9;
inline constexpr u32 SMP_DSC_DEVICE_TYPE = 12;  // bits 6-4
inline constexpr u32 SMP_DSC_LINK_RATE = 13;    // bits 3-0
inline constexpr u32 SMP_DSC_TARGET_PROTOCOLS = 15;
inline constexpr u32 SMP_DSC_ATTACHED_ADDRESS = 24;  // 8 bytes
inline constexpr u32 SMP_DSC_ROUTING = 44;           // bits 3-0
inline constexpr u32 SMP_DSC_CONNECTOR_TYPE = 45;    // bits 6-0
inline constexpr u32 SMP_DSC_CONNECTOR_INDEX = 46;
inline constexpr u32 SMP_DSC_BAY = 108;
// DISCOVER: attached device types and target protocol bits.
inline constexpr u8 SMP_DEVICE_END = 1;
inline constexpr u8 SMP_DEVICE_EXPANDER = 2;
inline constexpr u8 SMP_TARGET_SSP = 0x08;

}  // namespace hw
