// Settings of the enclosure layer that stand for values a carrier or a backplane controller
// expects to be sent: the carriers' authentication values used when the platform table holds
// none, the authentication keyword and the bootloader keyword of carriers and backplane PICs,
// and the keyword of the cache module PIC's bootloader key block. They are never printed or
// logged.
#pragma once

#include "firmware/encl/i2c_cages.h"
#include "kernel/types.h"

inline constexpr u32 DT_AUTH_KEYWORD_SIZE = 8;
inline constexpr u32 PIC_BOOTLOADER_KEYWORD_SIZE = 9;
inline constexpr u32 CACHE_PIC_KEYWORD_SIZE = 8;

struct encl_secret_settings {
  dt_auth_values default_auth;
  u8 auth_keyword[DT_AUTH_KEYWORD_SIZE];
  u8 bootloader_keyword[PIC_BOOTLOADER_KEYWORD_SIZE];
  u8 cache_pic_keyword[CACHE_PIC_KEYWORD_SIZE];
};
extern encl_secret_settings encl_secrets;
// The settings' defaults (a test or a start-up reset restores them).
extern const encl_secret_settings encl_secret_defaults;
