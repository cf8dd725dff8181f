// Management ioctls on the SCSI host and on the driver's character device.
//
// The records below cross from user memory: they are read and written field by field (little-
// endian) at the offsets given, never copied as structs.
#pragma once

#include "glue/zorva.h"

inline constexpr unsigned ZORVA_IOCTL_GETPCIINFO = 0x80084201;
inline constexpr unsigned ZORVA_IOCTL_GETINTINFO = 0x80084202;
inline constexpr unsigned ZORVA_IOCTL_SETINTINFO = 0x40084203;
inline constexpr unsigned ZORVA_IOCTL_GETNODENAME = 0x80104204;
inline constexpr unsigned ZORVA_IOCTL_SETNODENAME = 0x40104205;
inline constexpr unsigned ZORVA_IOCTL_GETHEARTBEAT = 0x80044206;
inline constexpr unsigned ZORVA_IOCTL_GETBUSTYPES = 0x80044207;
inline constexpr unsigned ZORVA_IOCTL_GETFIRMVER = 0x80044208;
inline constexpr unsigned ZORVA_IOCTL_GETDRIVVER = 0x80044209;
inline constexpr unsigned ZORVA_IOCTL_REVALIDVOLS = 0x420A;
inline constexpr unsigned ZORVA_IOCTL_PASSTHRU = 0xC058420B;
inline constexpr unsigned ZORVA_IOCTL_DEREGDISK = 0x420C;
inline constexpr unsigned ZORVA_IOCTL_REGNEWDISK = 0x420D | 0x4004 << 16;
inline constexpr unsigned ZORVA_IOCTL_REGNEWD = 0x420E;
inline constexpr unsigned ZORVA_IOCTL_RESCANDISK = 0x4210;
inline constexpr unsigned ZORVA_IOCTL_GETLUNINFO = 0x800C4211;
inline constexpr unsigned ZORVA_IOCTL_BIG_PASSTHRU = 0xC0604212;
inline constexpr unsigned ZORVA_IOCTL32_PASSTHRU = 0xC054420B;
inline constexpr unsigned ZORVA_IOCTL32_BIG_PASSTHRU = 0xC0584212;

// Pass-through record (88 bytes), big pass-through record (96 bytes) and their 32-bit forms.
inline constexpr u32 PT_LUN = 0;
inline constexpr u32 PT_REQUEST = 8;  // 20 bytes: cdb length, type/attr/dir, timeout, cdb
inline constexpr u32 PT_REQUEST_SIZE = 20;
inline constexpr u32 PT_ERROR = 28;  // 48 bytes
inline constexpr u32 PT_ERROR_SIZE = 48;
inline constexpr u32 PT_ERROR_SENSE_BYTES = 32;
inline constexpr u32 PT_BUF_SIZE = 76;  // u16
inline constexpr u32 PT_BUF = 80;       // u64
inline constexpr u32 PT_RECORD_SIZE = 88;
inline constexpr u32 BIG_PT_CHUNK_SIZE = 76;  // u32
inline constexpr u32 BIG_PT_BUF_SIZE = 80;    // u32
inline constexpr u32 BIG_PT_BUF = 88;         // u64
inline constexpr u32 BIG_PT_RECORD_SIZE = 96;
inline constexpr u32 PT32_BUF = 80;  // u32
inline constexpr u32 PT32_RECORD_SIZE = 84;
inline constexpr u32 BIG_PT32_BUF = 84;  // u32
inline constexpr u32 BIG_PT32_RECORD_SIZE = 88;
inline constexpr u32 BIG_PT_MAX_CHUNK = 128000;
inline constexpr u32 BIG_PT_MAX_CHUNKS = 32;

inline constexpr u8 PT_DIR_WRITE = 0x40;  // request byte 1, bit 6
inline constexpr u8 PT_DIR_READ = 0x80;   // bit 7

int zorva_ioctl(scsi_device* sdev, int cmd, void* arg);
int zorva_compat_ioctl(scsi_device* sdev, int cmd, void* arg);
// The same on a controller record (the character device's road).
int zorva_ctlr_ioctl(zorva_ctlr_info* h, unsigned cmd, void* arg);
int zorva_ctlr_compat_ioctl(zorva_ctlr_info* h, unsigned cmd, void* arg);
int increment_passthru_count(zorva_ctlr_info* h);
void decrement_passthru_count(zorva_ctlr_info* h);

// Character device: registered under the controller's devname with a dynamic major.
int zorva_register_chardev(zorva_ctlr_info* h);
void zorva_unregister_chardev(zorva_ctlr_info* h);
