// SCSI command set constants: operation codes, sense keys, additional sense codes and qualifiers,
// sense-data layout and peripheral device types. One vocabulary for the device models (the
// ATAPI drive), the kernel's mid-layer and the driver module (its SCSI-to-ATA translation, its
// internal commands and its SCSI targets). Vendor opcodes of the controller's host interface are
// not here: they belong to that interface.
#pragma once

#include "kernel/types.h"

namespace hw {

// ---- Operation codes ------------------------------------------------------------------------
inline constexpr u8 SCSI_TEST_UNIT_READY = 0x00;
inline constexpr u8 SCSI_REZERO_UNIT = 0x01;
inline constexpr u8 SCSI_REQUEST_SENSE = 0x03;
inline constexpr u8 SCSI_FORMAT_UNIT = 0x04;
inline constexpr u8 SCSI_REASSIGN_BLOCKS = 0x07;
inline constexpr u8 SCSI_READ_6 = 0x08;
inline constexpr u8 SCSI_WRITE_6 = 0x0A;
inline constexpr u8 SCSI_INQUIRY = 0x12;
inline constexpr u8 SCSI_VERIFY_6 = 0x13;
inline constexpr u8 SCSI_MODE_SELECT_6 = 0x15;
inline constexpr u8 SCSI_RESERVE_6 = 0x16;
inline constexpr u8 SCSI_RELEASE_6 = 0x17;
inline constexpr u8 SCSI_MODE_SENSE_6 = 0x1A;
inline constexpr u8 SCSI_START_STOP_UNIT = 0x1B;
inline constexpr u8 SCSI_RECEIVE_DIAGNOSTIC_RESULTS = 0x1C;
inline constexpr u8 SCSI_SEND_DIAGNOSTIC = 0x1D;
inline constexpr u8 SCSI_PREVENT_ALLOW_MEDIUM_REMOVAL = 0x1E;
inline constexpr u8 SCSI_READ_CAPACITY_10 = 0x25;
inline constexpr u8 SCSI_READ_10 = 0x28;
inline constexpr u8 SCSI_WRITE_10 = 0x2A;
inline constexpr u8 SCSI_WRITE_VERIFY_10 = 0x2E;
inline constexpr u8 SCSI_VERIFY_10 = 0x2F;
inline constexpr u8 SCSI_SYNCHRONIZE_CACHE_10 = 0x35;
inline constexpr u8 SCSI_READ_DEFECT_DATA_10 = 0x37;
inline constexpr u8 SCSI_WRITE_BUFFER = 0x3B;
inline constexpr u8 SCSI_READ_BUFFER = 0x3C;
inline constexpr u8 SCSI_READ_LONG_10 = 0x3E;
inline constexpr u8 SCSI_WRITE_LONG_10 = 0x3F;
inline constexpr u8 SCSI_WRITE_SAME_10 = 0x41;
inline constexpr u8 SCSI_UNMAP = 0x42;
inline constexpr u8 SCSI_SANITIZE = 0x48;
// SANITIZE byte 1: IMMED and the service actions.
inline constexpr u8 SCSI_SANITIZE_IMMED = 0x80;
inline constexpr u8 SCSI_SANITIZE_OVERWRITE = 0x01;
inline constexpr u8 SCSI_SANITIZE_BLOCK_ERASE = 0x02;
inline constexpr u8 SCSI_SANITIZE_CRYPTO_ERASE = 0x03;
inline constexpr u8 SCSI_SANITIZE_EXIT_FAILURE_MODE = 0x1F;
inline constexpr u8 SCSI_LOG_SELECT = 0x4C;
inline constexpr u8 SCSI_LOG_SENSE = 0x4D;
inline constexpr u8 SCSI_MODE_SELECT_10 = 0x55;
inline constexpr u8 SCSI_MODE_SENSE_10 = 0x5A;
inline constexpr u8 SCSI_PERSISTENT_RESERVE_IN = 0x5E;
inline constexpr u8 SCSI_PERSISTENT_RESERVE_OUT = 0x5F;
inline constexpr u8 SCSI_ATA_PASS_THROUGH_16 = 0x85;
inline constexpr u8 SCSI_READ_16 = 0x88;
inline constexpr u8 SCSI_WRITE_16 = 0x8A;
inline constexpr u8 SCSI_WRITE_VERIFY_16 = 0x8E;
inline constexpr u8 SCSI_VERIFY_16 = 0x8F;
inline constexpr u8 SCSI_SYNCHRONIZE_CACHE_16 = 0x91;
inline constexpr u8 SCSI_WRITE_SAME_16 = 0x93;
inline constexpr u8 SCSI_SERVICE_ACTION_IN_16 = 0x9E;
inline constexpr u8 SCSI_SERVICE_ACTION_OUT_16 = 0x9F;
inline constexpr u8 SCSI_REPORT_LUNS = 0xA0;
inline constexpr u8 SCSI_ATA_PASS_THROUGH_12 = 0xA1;
inline constexpr u8 SCSI_MAINTENANCE_IN = 0xA3;
inline constexpr u8 SCSI_MAINTENANCE_OUT = 0xA4;
inline constexpr u8 SCSI_READ_12 = 0xA8;
inline constexpr u8 SCSI_WRITE_12 = 0xAA;
inline constexpr u8 SCSI_WRITE_VERIFY_12 = 0xAE;
inline constexpr u8 SCSI_VERIFY_12 = 0xAF;

// Service actions.
inline constexpr u8 SCSI_SAI_READ_CAPACITY_16 = 0x10;  // SERVICE ACTION IN(16)
inline constexpr u8 SCSI_SAI_READ_LONG_16 = 0x11;
inline constexpr u8 SCSI_SAO_WRITE_LONG_16 = 0x11;  // SERVICE ACTION OUT(16)

// CDB fields the firmware sets by name.
inline constexpr u8 SCSI_INQUIRY_EVPD = 0x01;                      // INQUIRY byte 1
inline constexpr u8 SCSI_VPD_BLOCK_DEVICE_CHARACTERISTICS = 0xB1;  // INQUIRY byte 2 with EVPD
inline constexpr u8 SCSI_MODE_SELECT_PF = 0x10;                    // MODE SELECT byte 1
inline constexpr u8 SCSI_MODE_PAGE_CONTROL = 0x0A;
inline constexpr u8 SCSI_CONTROL_D_SENSE = 0x04;  // control mode page byte 2

// ---- Status bytes ---------------------------------------------------------------------------
inline constexpr u8 SCSI_STATUS_GOOD = 0x00;
inline constexpr u8 SCSI_STATUS_CHECK_CONDITION = 0x02;
inline constexpr u8 SCSI_STATUS_BUSY = 0x08;
inline constexpr u8 SCSI_STATUS_RESERVATION_CONFLICT = 0x18;
inline constexpr u8 SCSI_STATUS_TASK_SET_FULL = 0x28;

// ---- Sense keys -----------------------------------------------------------------------------
inline constexpr u8 SK_NO_SENSE = 0x0;
inline constexpr u8 SK_RECOVERED_ERROR = 0x1;
inline constexpr u8 SK_NOT_READY = 0x2;
inline constexpr u8 SK_MEDIUM_ERROR = 0x3;
inline constexpr u8 SK_HARDWARE_ERROR = 0x4;
inline constexpr u8 SK_ILLEGAL_REQUEST = 0x5;
inline constexpr u8 SK_UNIT_ATTENTION = 0x6;
inline constexpr u8 SK_DATA_PROTECT = 0x7;
inline constexpr u8 SK_ABORTED_COMMAND = 0xB;
inline constexpr u8 SK_MISCOMPARE = 0xE;
inline constexpr u8 SK_MASK = 0x0F;

// ---- Additional sense codes (ASC) and qualifiers (ASCQ) --------------------------------------
inline constexpr u8 ASC_NO_ADDITIONAL_SENSE = 0x00;
inline constexpr u8 ASC_NOT_READY = 0x04;  // LOGICAL UNIT NOT READY, with the ASCQs below
inline constexpr u8 ASCQ_BECOMING_READY = 0x01;
inline constexpr u8 ASCQ_INIT_COMMAND_REQUIRED = 0x02;
inline constexpr u8 ASCQ_MANUAL_INTERVENTION = 0x03;
inline constexpr u8 ASCQ_NOTIFY_REQUIRED = 0x11;
inline constexpr u8 ASCQ_SANITIZE_IN_PROGRESS = 0x1B;
inline constexpr u8 ASC_WRITE_ERROR = 0x0C;
inline constexpr u8 ASC_UNRECOVERED_READ = 0x11;
inline constexpr u8 ASC_FW_UPDATE_INVALID = 0x13;  // vendor: no valid firmware-update request or data
inline constexpr u8 ASC_ID_NOT_FOUND = 0x14;            // RECORD NOT FOUND
inline constexpr u8 ASC_HARDWARE_POSITIONING = 0x15;    // POSITIONING ERROR
inline constexpr u8 ASC_RECOVERED_WITH_RETRIES = 0x17;  // RECOVERED DATA WITH RETRIES
inline constexpr u8 ASC_RECOVERED_DATA = 0x18;
inline constexpr u8 ASC_MISCOMPARE = 0x1D;
inline constexpr u8 ASC_INVALID_OPCODE = 0x20;
inline constexpr u8 ASC_LBA_OUT_OF_RANGE = 0x21;
inline constexpr u8 ASC_INVALID_FIELD_IN_CDB = 0x24;
inline constexpr u8 ASC_INVALID_FIELD_IN_PARAMETER_LIST = 0x26;
inline constexpr u8 ASC_LUN_NOT_SUPPORTED = 0x25;
inline constexpr u8 ASC_WRITE_PROTECTED = 0x27;
inline constexpr u8 ASC_MEDIUM_CHANGED = 0x28;  // NOT READY TO READY CHANGE
inline constexpr u8 ASC_POWER_ON_RESET = 0x29;
inline constexpr u8 ASC_READ_REFUSED = 0x30;
inline constexpr u8 ASC_MEDIUM_FORMAT_CORRUPTED = 0x31;
inline constexpr u8 ASCQ_SANITIZE_FAILED = 0x03;  // with ASC 31h: SANITIZE COMMAND FAILED
inline constexpr u8 ASC_SAVING_NOT_SUPPORTED = 0x39;
inline constexpr u8 ASC_MEDIUM_NOT_PRESENT = 0x3A;
inline constexpr u8 ASC_LUN_FAILURE = 0x3E;
inline constexpr u8 ASC_INQUIRY_CHANGED = 0x3F;
inline constexpr u8 ASC_INTERNAL_TARGET_FAILURE = 0x44;
inline constexpr u8 ASC_SCSI_PARITY = 0x47;         // SCSI PARITY ERROR
inline constexpr u8 ASC_INITIATOR_DETECTED = 0x4B;  // INITIATOR DETECTED ERROR MESSAGE RECEIVED
inline constexpr u8 ASC_OPERATOR_REQUEST = 0x5A;
inline constexpr u8 ASCQ_MEDIUM_REMOVAL_REQUEST = 0x01;
inline constexpr u8 ASC_FAILURE_PREDICTION = 0x5D;
inline constexpr u8 ASCQ_ENDURANCE_LIMIT = 0x73;  // MEDIA ENDURANCE LIMIT MET
inline constexpr u8 ASC_RAID_LEVEL_CHANGED = 0x67;
inline constexpr u8 ASC_NO_CONFIGURATION = 0x68;

// ---- Sense data layout ----------------------------------------------------------------------
// Response codes (byte 0, bits 6:0); bit 7 of a fixed-format byte 0 is VALID.
inline constexpr u8 SENSE_FIXED_CURRENT = 0x70;
inline constexpr u8 SENSE_FIXED_DEFERRED = 0x71;
inline constexpr u8 SENSE_DESC_CURRENT = 0x72;
inline constexpr u8 SENSE_DESC_DEFERRED = 0x73;
inline constexpr u8 SENSE_RESPONSE_MASK = 0x7F;
inline constexpr u8 SENSE_VALID = 0x80;
// Fixed format: key at 2, information at 3-6 (big-endian), additional length at 7, ASC/ASCQ at
// 12/13, 18 bytes in all.
inline constexpr u8 SENSE_FIXED_KEY = 2;
inline constexpr u8 SENSE_FIXED_INFO = 3;
inline constexpr u8 SENSE_FIXED_ADDL_LENGTH = 7;
inline constexpr u8 SENSE_FIXED_ASC = 12;
inline constexpr u8 SENSE_FIXED_ASCQ = 13;
inline constexpr u8 SENSE_FIXED_LENGTH = 18;
// Descriptor format: key, ASC, ASCQ at 1-3, additional length at 7, descriptors from byte 8.
inline constexpr u8 SENSE_DESC_KEY = 1;
inline constexpr u8 SENSE_DESC_ASC = 2;
inline constexpr u8 SENSE_DESC_ASCQ = 3;
inline constexpr u8 SENSE_DESC_ADDL_LENGTH = 7;
inline constexpr u8 SENSE_DESC_FIRST = 8;
// The information descriptor: type 0, additional length 10, VALID in its byte 2, an 8-byte
// big-endian information field in its bytes 4-11.
inline constexpr u8 SENSE_DESC_TYPE_INFORMATION = 0x00;
inline constexpr u8 SENSE_DESC_INFORMATION_ADDL = 0x0A;
inline constexpr u8 SENSE_DESC_INFORMATION_SIZE = 12;
inline constexpr u8 SENSE_DESC_INFO_LENGTH = SENSE_DESC_FIRST + SENSE_DESC_INFORMATION_SIZE;

// ---- START STOP UNIT CDB bits ------------------------------------------------------------------
inline constexpr u8 SCSI_SSU_IMMED = 0x01;            // byte 1
inline constexpr u8 SCSI_SSU_START = 0x01;            // byte 4
inline constexpr u8 SCSI_SSU_LOEJ = 0x02;             // byte 4
inline constexpr u8 SCSI_SSU_POWER_CONDITION = 0xF0;  // byte 4

// ---- Standard INQUIRY data: where its identification fields sit ---------------------------------
inline constexpr u32 SCSI_INQ_VENDOR = 8;     // 8 bytes
inline constexpr u32 SCSI_INQ_PRODUCT = 16;   // 16 bytes
inline constexpr u32 SCSI_INQ_REVISION = 32;  // 4 bytes

// ---- Peripheral device types (INQUIRY byte 0, bits 4:0) ---------------------------------------
inline constexpr u8 SCSI_PERIPHERAL_DISK = 0x00;
inline constexpr u8 SCSI_PERIPHERAL_TAPE = 0x01;
inline constexpr u8 SCSI_PERIPHERAL_CDROM = 0x05;
inline constexpr u8 SCSI_PERIPHERAL_RAID = 0x0C;
inline constexpr u8 SCSI_PERIPHERAL_ENCLOSURE = 0x0D;
inline constexpr u8 SCSI_PERIPHERAL_UNKNOWN = 0x1F;    // unknown or no device type
inline constexpr u8 SCSI_PERIPHERAL_TYPE_MASK = 0x1F;  // the type bits of byte 0
// The whole of byte 0 (qualifier in bits 7:5 over the type): a device the target supports but
// that is not connected now (qualifier 1), and no device possible at this LUN (qualifier 3).
inline constexpr u8 SCSI_PERIPHERAL_NOT_CONNECTED = 0x20;
inline constexpr u8 SCSI_PERIPHERAL_NO_LUN = 0x7F;

}  // namespace hw
