// ATA/ATAPI command set constants: opcodes, status and error bits, SET FEATURES, SMART, log
// addresses, sanitize and download-microcode subcommands, and the IDENTIFY DEVICE words that the
// drive model fills and the module's translation reads.
#pragma once

#include "hw/scsi.h"  // ATAPI carries SCSI commands
#include "kernel/types.h"

namespace hw {

// ---- Opcodes --------------------------------------------------------------------------------
inline constexpr u8 ATA_CMD_NOP = 0x00;
inline constexpr u8 ATA_CMD_READ_SECTORS = 0x20;
inline constexpr u8 ATA_CMD_READ_SECTORS_EXT = 0x24;
inline constexpr u8 ATA_CMD_READ_DMA_EXT = 0x25;
inline constexpr u8 ATA_CMD_READ_MULTIPLE_EXT = 0x29;
inline constexpr u8 ATA_CMD_READ_LOG_EXT = 0x2F;
inline constexpr u8 ATA_CMD_WRITE_SECTORS = 0x30;
inline constexpr u8 ATA_CMD_WRITE_SECTORS_EXT = 0x34;
inline constexpr u8 ATA_CMD_WRITE_DMA_EXT = 0x35;
inline constexpr u8 ATA_CMD_WRITE_MULTIPLE_EXT = 0x39;
inline constexpr u8 ATA_CMD_WRITE_DMA_FUA_EXT = 0x3D;
inline constexpr u8 ATA_CMD_WRITE_LOG_EXT = 0x3F;
inline constexpr u8 ATA_CMD_READ_VERIFY = 0x40;
inline constexpr u8 ATA_CMD_READ_VERIFY_EXT = 0x42;
inline constexpr u8 ATA_CMD_WRITE_UNCORRECTABLE_EXT = 0x45;
inline constexpr u8 ATA_CMD_READ_LOG_DMA_EXT = 0x47;
inline constexpr u8 ATA_CMD_READ_FPDMA_QUEUED = 0x60;
inline constexpr u8 ATA_CMD_WRITE_FPDMA_QUEUED = 0x61;
inline constexpr u8 ATA_CMD_EXECUTE_DEVICE_DIAGNOSTIC = 0x90;
inline constexpr u8 ATA_CMD_DOWNLOAD_MICROCODE = 0x92;
inline constexpr u8 ATA_CMD_PACKET = 0xA0;
inline constexpr u8 ATA_CMD_IDENTIFY_PACKET = 0xA1;
inline constexpr u8 ATA_CMD_SMART = 0xB0;
inline constexpr u8 ATA_CMD_SANITIZE = 0xB4;
inline constexpr u8 ATA_CMD_READ_MULTIPLE = 0xC4;
inline constexpr u8 ATA_CMD_WRITE_MULTIPLE = 0xC5;
inline constexpr u8 ATA_CMD_SET_MULTIPLE = 0xC6;
inline constexpr u8 ATA_CMD_READ_DMA = 0xC8;
inline constexpr u8 ATA_CMD_WRITE_DMA = 0xCA;
inline constexpr u8 ATA_CMD_WRITE_MULTIPLE_FUA_EXT = 0xCE;
inline constexpr u8 ATA_CMD_STANDBY_IMMEDIATE = 0xE0;
inline constexpr u8 ATA_CMD_IDLE_IMMEDIATE = 0xE1;
inline constexpr u8 ATA_CMD_STANDBY = 0xE2;
inline constexpr u8 ATA_CMD_IDLE = 0xE3;
inline constexpr u8 ATA_CMD_CHECK_POWER_MODE = 0xE5;
inline constexpr u8 ATA_CMD_SLEEP = 0xE6;
inline constexpr u8 ATA_CMD_FLUSH_CACHE = 0xE7;
inline constexpr u8 ATA_CMD_FLUSH_CACHE_EXT = 0xEA;
inline constexpr u8 ATA_CMD_IDENTIFY = 0xEC;
inline constexpr u8 ATA_CMD_SET_FEATURES = 0xEF;
// Commands that write the medium, the record area or the drive's settings, which no layer
// here sends on its own but a host's ATA PASS-THROUGH may carry.
inline constexpr u8 ATA_CMD_DATA_SET_MANAGEMENT = 0x06;
inline constexpr u8 ATA_CMD_DATA_SET_MANAGEMENT_XL = 0x07;
inline constexpr u8 ATA_CMD_WRITE_SECTORS_NO_RETRY = 0x31;
inline constexpr u8 ATA_CMD_WRITE_LONG = 0x32;
inline constexpr u8 ATA_CMD_WRITE_LONG_NO_RETRY = 0x33;
inline constexpr u8 ATA_CMD_WRITE_DMA_QUEUED_EXT = 0x36;
inline constexpr u8 ATA_CMD_SET_MAX_ADDRESS_EXT = 0x37;
inline constexpr u8 ATA_CMD_CFA_WRITE_SECTORS_NO_ERASE = 0x38;
inline constexpr u8 ATA_CMD_WRITE_STREAM_DMA_EXT = 0x3A;
inline constexpr u8 ATA_CMD_WRITE_STREAM_EXT = 0x3B;
inline constexpr u8 ATA_CMD_WRITE_DMA_QUEUED_FUA_EXT = 0x3E;
inline constexpr u8 ATA_CMD_ZERO_EXT = 0x44;
inline constexpr u8 ATA_CMD_FORMAT_TRACK = 0x50;
inline constexpr u8 ATA_CMD_CONFIGURE_STREAM = 0x51;
inline constexpr u8 ATA_CMD_WRITE_LOG_DMA_EXT = 0x57;
inline constexpr u8 ATA_CMD_TRUSTED_SEND = 0x5E;
inline constexpr u8 ATA_CMD_TRUSTED_SEND_DMA = 0x5F;
inline constexpr u8 ATA_CMD_NCQ_NON_DATA = 0x63;
inline constexpr u8 ATA_CMD_SEND_FPDMA_QUEUED = 0x64;
inline constexpr u8 ATA_CMD_ACCESSIBLE_MAX_ADDRESS_CONFIG = 0x78;
inline constexpr u8 ATA_CMD_INITIALIZE_DEVICE_PARAMETERS = 0x91;
inline constexpr u8 ATA_CMD_DOWNLOAD_MICROCODE_DMA = 0x93;
inline constexpr u8 ATA_CMD_ZAC_MANAGEMENT_OUT = 0x9F;
inline constexpr u8 ATA_CMD_DEVICE_CONFIGURATION_OVERLAY = 0xB1;
inline constexpr u8 ATA_CMD_CFA_ERASE_SECTORS = 0xC0;
inline constexpr u8 ATA_CMD_WRITE_DMA_NO_RETRY = 0xCB;
inline constexpr u8 ATA_CMD_WRITE_DMA_QUEUED = 0xCC;
inline constexpr u8 ATA_CMD_CFA_WRITE_MULTIPLE_NO_ERASE = 0xCD;
inline constexpr u8 ATA_CMD_SECURITY_SET_PASSWORD = 0xF1;
inline constexpr u8 ATA_CMD_SECURITY_UNLOCK = 0xF2;
inline constexpr u8 ATA_CMD_SECURITY_ERASE_PREPARE = 0xF3;
inline constexpr u8 ATA_CMD_SECURITY_ERASE_UNIT = 0xF4;
inline constexpr u8 ATA_CMD_SECURITY_FREEZE_LOCK = 0xF5;
inline constexpr u8 ATA_CMD_SECURITY_DISABLE_PASSWORD = 0xF6;
inline constexpr u8 ATA_CMD_SET_MAX_ADDRESS = 0xF9;
// DEVICE CONFIGURATION OVERLAY's one reading subcommand (features).
inline constexpr u8 ATA_DCO_IDENTIFY = 0xC2;

// ---- Status register -------------------------------------------------------------------------
inline constexpr u8 ATA_STS_ERR = 0x01;   // error
inline constexpr u8 ATA_STS_DRQ = 0x08;   // data request
inline constexpr u8 ATA_STS_DSC = 0x10;   // (obsolete) seek complete / deferred write error
inline constexpr u8 ATA_STS_DF = 0x20;    // device fault
inline constexpr u8 ATA_STS_DRDY = 0x40;  // device ready
inline constexpr u8 ATA_STS_BSY = 0x80;   // busy
inline constexpr u8 ATA_STS_GOOD = ATA_STS_DRDY | ATA_STS_DSC;  // 0x50, as after the signature

// ---- Error register --------------------------------------------------------------------------
inline constexpr u8 ATA_ERR_AMNF = 0x01;  // (obsolete) address mark not found
inline constexpr u8 ATA_ERR_NM = 0x02;    // no media
inline constexpr u8 ATA_ERR_ABRT = 0x04;  // command aborted
inline constexpr u8 ATA_ERR_MCR = 0x08;   // media change request
inline constexpr u8 ATA_ERR_IDNF = 0x10;  // ID (address) not found
inline constexpr u8 ATA_ERR_MC = 0x20;    // media changed
inline constexpr u8 ATA_ERR_UNC = 0x40;   // uncorrectable data
inline constexpr u8 ATA_ERR_ICRC = 0x80;  // interface CRC error
// ATAPI: the error register carries the sense key in bits 7:4.
inline constexpr unsigned ATAPI_ERR_SENSE_KEY_SHIFT = 4;

inline constexpr u8 ATA_DEV_LBA = 0x40;  // device register bit 6: LBA addressing
inline constexpr u8 ATA_DEV_FUA =
    0x80;  // device register bit 7 of FPDMA writes: forced unit access
inline constexpr u8 ATA_DEV_LBA28_HIGH_MASK = 0x0F;  // 28-bit commands: LBA 27:24

// EXECUTE DEVICE DIAGNOSTIC: the error register's code when device 0 passed.
inline constexpr u8 ATA_DIAG_PASSED = 0x01;

// ---- SET FEATURES subcommands (features register) -------------------------------------------
inline constexpr u8 ATA_SF_ENABLE_WCACHE = 0x02;
inline constexpr u8 ATA_SF_SET_XFER_MODE = 0x03;
inline constexpr u8 ATA_SF_ENABLE_APM = 0x05;
inline constexpr u8 ATA_SF_ENABLE_SATA_FEATURE = 0x10;
inline constexpr u8 ATA_SF_DISABLE_RLA = 0x55;
inline constexpr u8 ATA_SF_DISABLE_REVERT = 0x66;
inline constexpr u8 ATA_SF_DISABLE_WCACHE = 0x82;
inline constexpr u8 ATA_SF_DISABLE_APM = 0x85;
inline constexpr u8 ATA_SF_DISABLE_SATA_FEATURE = 0x90;
inline constexpr u8 ATA_SF_ENABLE_RLA = 0xAA;
inline constexpr u8 ATA_SF_ENABLE_REVERT = 0xCC;

// ---- SMART (command 0xB0; features = subcommand, LBA 23:8 = C24Fh) ----------------------------
inline constexpr u8 ATA_SMART_READ_DATA = 0xD0;
inline constexpr u8 ATA_SMART_READ_THRESHOLDS = 0xD1;
inline constexpr u8 ATA_SMART_AUTOSAVE = 0xD2;
inline constexpr u8 ATA_SMART_EXECUTE_OFFLINE = 0xD4;
inline constexpr u8 ATA_SMART_READ_LOG = 0xD5;
inline constexpr u8 ATA_SMART_WRITE_LOG = 0xD6;
inline constexpr u8 ATA_SMART_ENABLE = 0xD8;
inline constexpr u8 ATA_SMART_DISABLE = 0xD9;
inline constexpr u8 ATA_SMART_RETURN_STATUS = 0xDA;
inline constexpr u8 ATA_SMART_LBA_MID = 0x4F;       // LBA 15:8 of every SMART command
inline constexpr u8 ATA_SMART_LBA_HIGH = 0xC2;      // LBA 23:16
inline constexpr u8 ATA_SMART_TRIP_LBA_MID = 0xF4;  // RETURN STATUS: threshold exceeded
inline constexpr u8 ATA_SMART_TRIP_LBA_HIGH = 0x2C;
inline constexpr unsigned ATA_SMART_ATTRIBUTES = 30;  // entries of 12 bytes from byte 2
inline constexpr unsigned ATA_SMART_ATTRIBUTE_SIZE = 12;

// SMART attribute ids the model reports.
inline constexpr u8 ATA_ATTR_REALLOCATED = 5;
inline constexpr u8 ATA_ATTR_POWER_ON_HOURS = 9;
inline constexpr u8 ATA_ATTR_POWER_CYCLES = 12;
inline constexpr u8 ATA_ATTR_WEAR = 0xAD;  // SSD wear levelling count
inline constexpr u8 ATA_ATTR_TEMPERATURE = 194;
inline constexpr u8 ATA_ATTR_CRC_ERRORS = 199;

// ---- Log addresses ---------------------------------------------------------------------------
inline constexpr u8 ATA_LOG_DIRECTORY = 0x00;
inline constexpr u8 ATA_LOG_SUMMARY_ERROR = 0x01;
inline constexpr u8 ATA_LOG_DEVICE_STATISTICS = 0x04;
inline constexpr u8 ATA_LOG_SELF_TEST = 0x06;
inline constexpr u8 ATA_LOG_NCQ_ERROR = 0x10;
inline constexpr u8 ATA_LOG_WORKLOAD = 0xB6;    // vendor: SSD workload and wear
inline constexpr u8 ATA_LOG_VENDOR_D0 = 0xD0;   // vendor: drive feature page
inline constexpr u8 ATA_LOG_SCT_STATUS = 0xE0;  // SCT command/status
inline constexpr u32 ATA_LOG_PAGE_SIZE = 512;

// Device statistics log pages.
inline constexpr u8 ATA_DEVSTAT_SUPPORTED = 0x00;
inline constexpr u8 ATA_DEVSTAT_GENERAL = 0x01;
inline constexpr u8 ATA_DEVSTAT_TEMPERATURE = 0x05;
inline constexpr u8 ATA_DEVSTAT_TRANSPORT = 0x06;
inline constexpr u8 ATA_DEVSTAT_SSD = 0x07;
inline constexpr u8 ATA_DEVSTAT_FLAG_SUPPORTED = 0x80;  // top byte of each 8-byte statistic
inline constexpr u8 ATA_DEVSTAT_FLAG_VALID = 0x40;

// NCQ command error log (10h) fields.
inline constexpr u8 ATA_NCQ_LOG_NQ = 0x80;  // byte 0 bit 7: the error was not for a queued command
inline constexpr u8 ATA_NCQ_LOG_TAG_MASK = 0x1F;

// SCT status (log E0h) byte offsets.
inline constexpr unsigned ATA_SCT_TEMP_CURRENT = 200, ATA_SCT_TEMP_MIN = 201,
                          ATA_SCT_TEMP_MAX = 202, ATA_SCT_TEMP_LIFE_MIN = 203,
                          ATA_SCT_TEMP_LIFE_MAX = 204;
inline constexpr unsigned ATA_SCT_EXT_STATUS = 14, ATA_SCT_LAST_ACTION = 16,
                          ATA_SCT_LAST_FUNCTION = 18;  // u16 little-endian
// SCT command key page (written to log E0h): u16 words.
inline constexpr unsigned ATA_SCT_KEY_ACTION = 0, ATA_SCT_KEY_FUNCTION = 2,
                          ATA_SCT_KEY_SELECTION = 4, ATA_SCT_KEY_VALUE = 6;
inline constexpr u16 ATA_SCT_ACTION_ERC = 0x0003;  // error recovery control
inline constexpr u16 ATA_SCT_ERC_SET = 0x0001, ATA_SCT_ERC_RETURN = 0x0002;
inline constexpr u16 ATA_SCT_ERC_READ_TIMER = 0x0001, ATA_SCT_ERC_WRITE_TIMER = 0x0002;
// Extended status codes an SCT command leaves in the status page.
inline constexpr u16 ATA_SCT_STATUS_OK = 0x0000;
inline constexpr u16 ATA_SCT_STATUS_BAD_FUNCTION = 0x0003;
inline constexpr u16 ATA_SCT_STATUS_BAD_ACTION = 0x0004;
inline constexpr u16 ATA_SCT_STATUS_BAD_PARAMETER = 0x0005;

// ---- SANITIZE DEVICE (0xB4; features = subcommand) ------------------------------------------
inline constexpr u16 ATA_SANITIZE_STATUS_EXT = 0x0000;
inline constexpr u16 ATA_SANITIZE_CRYPTO_SCRAMBLE_EXT = 0x0011;
inline constexpr u16 ATA_SANITIZE_BLOCK_ERASE_EXT = 0x0012;
inline constexpr u16 ATA_SANITIZE_OVERWRITE_EXT = 0x0014;
inline constexpr u16 ATA_SANITIZE_FREEZE_LOCK_EXT = 0x0020;
inline constexpr u16 ATA_SANITIZE_ANTIFREEZE_LOCK_EXT = 0x0040;
inline constexpr u32 ATA_SANITIZE_KEY_CRYPTO = 0x43727970;      // "Cryp" in LBA 31:0
inline constexpr u32 ATA_SANITIZE_KEY_BLOCK = 0x426B4561;       // "BkEa"
inline constexpr u16 ATA_SANITIZE_KEY_OVERWRITE = 0x4F57;       // "OW" in LBA 47:32
inline constexpr u32 ATA_SANITIZE_KEY_FREEZE = 0x46724C6B;      // "FrLk"
inline constexpr u32 ATA_SANITIZE_KEY_ANTIFREEZE = 0x416E7469;  // "Anti"
// SANITIZE STATUS EXT output (count register).
inline constexpr u16 ATA_SANITIZE_COMPLETED = 1u << 15;
inline constexpr u16 ATA_SANITIZE_IN_PROGRESS = 1u << 14;
inline constexpr u16 ATA_SANITIZE_FROZEN = 1u << 13;
inline constexpr u16 ATA_SANITIZE_ANTIFREEZE = 1u << 12;
// Input bits (count register): bit 0 clears a failed state, bit 4 asks for failure mode.
inline constexpr u16 ATA_SANITIZE_CLEAR_FAILED = 1u << 0;
inline constexpr u16 ATA_SANITIZE_FAILURE_MODE = 1u << 4;
// ABRT of a sanitize command: the reason in LBA 7:0.
inline constexpr u8 ATA_SANITIZE_REASON_FAILED = 0x01;
inline constexpr u8 ATA_SANITIZE_REASON_FROZEN = 0x03;

// ---- DOWNLOAD MICROCODE subcommands (features) -----------------------------------------------
inline constexpr u8 ATA_DM_OFFSETS_IMMEDIATE = 0x03;
inline constexpr u8 ATA_DM_IMMEDIATE = 0x07;
inline constexpr u8 ATA_DM_OFFSETS_DEFERRED = 0x0E;
inline constexpr u8 ATA_DM_ACTIVATE = 0x0F;
// Result in the count register.
inline constexpr u8 ATA_DM_MORE_EXPECTED = 0x01;
inline constexpr u8 ATA_DM_APPLIED = 0x02;
inline constexpr u8 ATA_DM_DEFERRED_SAVED = 0x03;

// ---- CHECK POWER MODE result (count register) ------------------------------------------------
inline constexpr u8 ATA_POWER_STANDBY = 0x00;
inline constexpr u8 ATA_POWER_IDLE = 0x80;
inline constexpr u8 ATA_POWER_ACTIVE = 0xFF;

// ---- IDENTIFY DEVICE words -------------------------------------------------------------------
inline constexpr unsigned ATA_ID_WORDS = 256;
inline constexpr unsigned ATA_ID_CONFIG = 0;
inline constexpr unsigned ATA_ID_CYLS = 1;
inline constexpr unsigned ATA_ID_SPECIFIC_CONFIG = 2;
inline constexpr unsigned ATA_ID_HEADS = 3;
inline constexpr unsigned ATA_ID_SECTORS = 6;
inline constexpr unsigned ATA_ID_SERIAL = 10;  // 10 words, 20 characters
inline constexpr unsigned ATA_ID_FW_REV = 23;  // 4 words, 8 characters
inline constexpr unsigned ATA_ID_MODEL = 27;   // 20 words, 40 characters
inline constexpr unsigned ATA_ID_MAX_MULTIPLE = 47;
inline constexpr unsigned ATA_ID_TRUSTED = 48;
inline constexpr unsigned ATA_ID_CAPABILITY = 49;
inline constexpr unsigned ATA_ID_CAPABILITY_2 = 50;
inline constexpr unsigned ATA_ID_FIELD_VALID = 53;
inline constexpr unsigned ATA_ID_CUR_CYLS = 54;
inline constexpr unsigned ATA_ID_CUR_HEADS = 55;
inline constexpr unsigned ATA_ID_CUR_SECTORS = 56;
inline constexpr unsigned ATA_ID_CUR_CAPACITY = 57;  // 2 words
inline constexpr unsigned ATA_ID_MULTIPLE_SANITIZE = 59;
inline constexpr unsigned ATA_ID_LBA_CAPACITY = 60;  // 2 words, 28-bit
inline constexpr unsigned ATA_ID_MWDMA_MODES = 63;
inline constexpr unsigned ATA_ID_PIO_MODES = 64;
inline constexpr unsigned ATA_ID_EIDE_DMA_MIN = 65;
inline constexpr unsigned ATA_ID_EIDE_DMA_TIME = 66;
inline constexpr unsigned ATA_ID_EIDE_PIO = 67;
inline constexpr unsigned ATA_ID_EIDE_PIO_IORDY = 68;
inline constexpr unsigned ATA_ID_ADDITIONAL_SUPP = 69;
inline constexpr unsigned ATA_ID_QUEUE_DEPTH = 75;
inline constexpr unsigned ATA_ID_SATA_CAPABILITY = 76;
inline constexpr unsigned ATA_ID_SATA_CAPABILITY_2 = 77;
inline constexpr unsigned ATA_ID_FEATURE_SUPP = 78;
inline constexpr unsigned ATA_ID_FEATURE_ENABLED = 79;
inline constexpr unsigned ATA_ID_MAJOR_VER = 80;
inline constexpr unsigned ATA_ID_MINOR_VER = 81;
inline constexpr unsigned ATA_ID_COMMAND_SET_1 = 82;
inline constexpr unsigned ATA_ID_COMMAND_SET_2 = 83;
inline constexpr unsigned ATA_ID_CFSSE = 84;
inline constexpr unsigned ATA_ID_CFS_ENABLE_1 = 85;
inline constexpr unsigned ATA_ID_CFS_ENABLE_2 = 86;
inline constexpr unsigned ATA_ID_CSF_DEFAULT = 87;
inline constexpr unsigned ATA_ID_UDMA_MODES = 88;
inline constexpr unsigned ATA_ID_HW_CONFIG = 93;
inline constexpr unsigned ATA_ID_LBA48_CAPACITY = 100;  // 4 words
inline constexpr unsigned ATA_ID_SECTOR_SIZE = 106;
inline constexpr unsigned ATA_ID_WWN = 108;                  // 4 words, most significant first
inline constexpr unsigned ATA_ID_LOGICAL_SECTOR_SIZE = 117;  // 2 words, in 16-bit words
inline constexpr unsigned ATA_ID_COMMAND_SET_3 = 119;
inline constexpr unsigned ATA_ID_COMMAND_SET_4 = 120;
inline constexpr unsigned ATA_ID_SECURITY = 128;
inline constexpr unsigned ATA_ID_FORM_FACTOR = 168;
inline constexpr unsigned ATA_ID_DATA_SET_MGMT = 169;
inline constexpr unsigned ATA_ID_SCT_CMD_XPORT = 206;
inline constexpr unsigned ATA_ID_SECTOR_OFFSET = 209;
inline constexpr unsigned ATA_ID_ROT_SPEED = 217;
inline constexpr unsigned ATA_ID_TRANSPORT_MAJOR = 222;
inline constexpr unsigned ATA_ID_INTEGRITY = 255;
inline constexpr u8 ATA_ID_INTEGRITY_SIGNATURE = 0xA5;

// Bits of the words above.
inline constexpr u16 ATA_ID_CAP_DMA = 1u << 8;  // word 49
inline constexpr u16 ATA_ID_CAP_LBA = 1u << 9;
inline constexpr u16 ATA_ID_SATA_GEN1 = 1u << 1;  // word 76
inline constexpr u16 ATA_ID_SATA_GEN2 = 1u << 2;
inline constexpr u16 ATA_ID_SATA_GEN3 = 1u << 3;
inline constexpr u16 ATA_ID_SATA_NCQ = 1u << 8;
inline constexpr u16 ATA_ID_SATA_READ_LOG_DMA = 1u << 15;
inline constexpr u16 ATA_ID_CS1_SMART = 1u << 0;  // words 82 / 85
inline constexpr u16 ATA_ID_CS1_PM = 1u << 3;
inline constexpr u16 ATA_ID_CS1_WCACHE = 1u << 5;
inline constexpr u16 ATA_ID_CS1_LOOKAHEAD = 1u << 6;
inline constexpr u16 ATA_ID_CS1_NOP = 1u << 14;
inline constexpr u16 ATA_ID_CS2_DOWNLOAD_MICROCODE = 1u << 0;  // words 83 / 86
inline constexpr u16 ATA_ID_CS2_LBA48 = 1u << 10;
inline constexpr u16 ATA_ID_CS2_FLUSH = 1u << 12;
inline constexpr u16 ATA_ID_CS2_FLUSH_EXT = 1u << 13;
inline constexpr u16 ATA_ID_CS2_VALID = 1u << 14;            // word 83 (word 86: words 119-120)
inline constexpr u16 ATA_ID_CS2_WORDS_119_VALID = 1u << 15;  // word 86
inline constexpr u16 ATA_ID_CSX_SMART_ERROR_LOG = 1u << 0;   // words 84 / 87
inline constexpr u16 ATA_ID_CSX_SMART_SELF_TEST = 1u << 1;
inline constexpr u16 ATA_ID_CSX_GPL = 1u << 5;
inline constexpr u16 ATA_ID_CSX_FUA = 1u << 6;
inline constexpr u16 ATA_ID_CSX_WWN = 1u << 8;
inline constexpr u16 ATA_ID_CSX_VALID = 1u << 14;
inline constexpr u16 ATA_ID_CS3_WRITE_UNC = 1u << 2;  // words 119 / 120
inline constexpr u16 ATA_ID_CS3_READ_LOG_DMA = 1u << 3;
inline constexpr u16 ATA_ID_CS3_VALID = 1u << 14;
inline constexpr u16 ATA_ID_SECTOR_VALID = 1u << 14;  // word 106
inline constexpr u16 ATA_ID_SECTOR_MULTIPLE = 1u << 13;
inline constexpr u16 ATA_ID_SECTOR_LONG = 1u << 12;
inline constexpr u16 ATA_ID_SECTOR_EXP_MASK = 0xF;
inline constexpr u16 ATA_ID_SANITIZE_BLOCK = 1u << 15;  // word 59
inline constexpr u16 ATA_ID_SANITIZE_OVERWRITE = 1u << 14;
inline constexpr u16 ATA_ID_SANITIZE_CRYPTO = 1u << 13;
inline constexpr u16 ATA_ID_SANITIZE_SUPPORTED = 1u << 12;
inline constexpr u16 ATA_ID_SANITIZE_ANTIFREEZE = 1u << 10;
inline constexpr u16 ATA_ID_MULTIPLE_VALID = 1u << 8;
inline constexpr u16 ATA_ID_SCT_SUPPORTED = 1u << 0;  // word 206
inline constexpr u16 ATA_ID_SCT_WRITE_SAME = 1u << 2;
inline constexpr u16 ATA_ID_SCT_ERC = 1u << 3;
inline constexpr u16 ATA_ID_SCT_FEATURE_CONTROL = 1u << 4;
inline constexpr u16 ATA_ID_SCT_DATA_TABLES = 1u << 5;
inline constexpr u16 ATA_ID_MULTIPLE_MAX_MASK = 0x00FF;    // word 47 7:0, word 59 7:0 (current)
inline constexpr u16 ATA_ID_CAP_STANDBY_TIMER = 1u << 13;  // word 49
inline constexpr u16 ATA_ID_ROT_SSD = 0x0001;              // word 217

// IDENTIFY PACKET DEVICE word 0.
inline constexpr u16 ATAPI_ID_CONFIG_ATAPI = 0x8000;       // bits 15:14 = 10b
inline constexpr unsigned ATAPI_ID_CONFIG_TYPE_SHIFT = 8;  // bits 12:8 peripheral type
inline constexpr u16 ATAPI_ID_CONFIG_REMOVABLE = 1u << 7;

}  // namespace hw
