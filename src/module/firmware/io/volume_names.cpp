// The printable names of RAID levels and volume states.
#include <array>
#include <iterator>

#include "firmware/io/geometry.h"
#include "firmware/ris/record/ris.h"

namespace {

constexpr std::array<const char*, 27> vol_state_ascii = {
    "OK",
    "FAILED",
    "UNUSED",
    "DEGRADED",
    "NEEDS_REBUILD",
    "REBUILDING",
    "WRONG_REPLACE",
    "LOOSE_CABLE",
    "OVERHEATING",
    "OVERHEATED",
    "EXPANDING",
    "NOT_AVAILABLE",
    "NEEDS_EXPAND",
    "SCSI_ID_CONFLICT",
    "EJECTED",
    "ERASING",
    "RESERVED",
    "NEEDS_PS_REBUILD",
    "RPI_ONGOING",
    "RPI_PENDING",
    "NEED_CRYPTO_KEY",
    "PLAINTEXT_LOCKOUT",
    "PLAINTEXT_CONVERTING",
    "DEK_REKEYING",
    "CIPHERTEXT_LOCKOUT",
    "PLAINTEXT_CONVERSION_QUEUED",
    "DEK_REKEY_QUEUED",
};

}  // namespace

const char* raid_level_ascii(u8 ft, u8 ddm) {
  static constexpr const char* striped[] = {"0", "4", "1", "5", "5+1", "6", "1-N"};
  if (ddm == RIS_DDM_STRIPED && ft < std::size(striped)) return striped[ft];
  if (ddm == RIS_DDM_MULTI_GROUP) {
    if (ft == RIS_FT_RAID4) return "40";
    if (ft == RIS_FT_RAID5) return "50";
    if (ft == RIS_FT_RAID6) return "60";
  }
  if (ddm == RIS_DDM_DIRECT) {
    if (ft == RIS_FT_RAID0) return "0-D";
    if (ft == RIS_FT_RAID1) return "1-D";
  }
  return "??";
}

const char* volume_state_ascii(u32 s) {
  return s < vol_state_ascii.size() ? vol_state_ascii[s] : "INVALID";
}
