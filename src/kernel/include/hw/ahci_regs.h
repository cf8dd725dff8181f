// AHCI 1.3 register interface: HBA and port register offsets and bits, the in-memory command
// list, command table, PRD and received-FIS layouts, FIS types and device signatures. Shared by
// the AHCI controller model and the module's AHCI layer, so both use one name per bit.
#pragma once

#include "kernel/types.h"

namespace hw {

// ---- PCI identity of the chipset SATA functions -------------------------------------------
inline constexpr u16 AHCI_PCI_VENDOR = 0x8086;
inline constexpr u16 AHCI_PCI_DEVICE_8PORT = 0xA107;
inline constexpr u16 AHCI_PCI_DEVICE_8PORT_ALT = 0xA106;
inline constexpr u16 AHCI_PCI_DEVICE_6PORT = 0x8D06;
inline constexpr u16 AHCI_PCI_DEVICE_4PORT = 0x8D66;
inline constexpr u32 AHCI_PCI_CLASS = 0x010601;  // mass storage, SATA, AHCI 1.0 interface
inline constexpr unsigned AHCI_PCI_ABAR = 5;     // the register block is BAR 5
inline constexpr u64 AHCI_ABAR_SIZE = 0x800;     // 0x100 + 8 ports x 0x80 (rounded up)

inline constexpr unsigned AHCI_MAX_PORTS = 32;
inline constexpr unsigned AHCI_MAX_SLOTS = 32;

// ---- HBA (global) registers ----------------------------------------------------------------
inline constexpr u32 HBA_CAP = 0x00;        // host capabilities
inline constexpr u32 HBA_GHC = 0x04;        // global host control
inline constexpr u32 HBA_IS = 0x08;         // interrupt status (one bit per port, RWC)
inline constexpr u32 HBA_PI = 0x0C;         // ports implemented
inline constexpr u32 HBA_VS = 0x10;         // version
inline constexpr u32 HBA_CCC_CTL = 0x14;    // command completion coalescing control
inline constexpr u32 HBA_CCC_PORTS = 0x18;  // command completion coalescing ports
inline constexpr u32 HBA_EM_LOC = 0x1C;     // enclosure management location
inline constexpr u32 HBA_EM_CTL = 0x20;     // enclosure management control
inline constexpr u32 HBA_CAP2 = 0x24;       // host capabilities extended
inline constexpr u32 HBA_BOHC = 0x28;       // BIOS/OS handoff control and status
inline constexpr u32 HBA_PORT_BASE = 0x100;
inline constexpr u32 HBA_PORT_STRIDE = 0x80;

inline constexpr u32 ahci_port_base(unsigned port) {
  return HBA_PORT_BASE + port * HBA_PORT_STRIDE;
}

inline constexpr u32 VS_AHCI_1_3 = 0x00010300;

// CAP
inline constexpr u32 CAP_NP_MASK = 0x1Fu;     // CAP.NP: number of ports - 1
inline constexpr u32 CAP_SXS = 1u << 5;       // CAP.SXS: external SATA
inline constexpr u32 CAP_EMS = 1u << 6;       // CAP.EMS: enclosure management
inline constexpr u32 CAP_CCCS = 1u << 7;      // CAP.CCCS: completion coalescing
inline constexpr unsigned CAP_NCS_SHIFT = 8;  // CAP.NCS: command slots - 1
inline constexpr u32 CAP_NCS_MASK = 0x1Fu << CAP_NCS_SHIFT;
inline constexpr u32 CAP_PSC = 1u << 13;       // CAP.PSC: partial state capable
inline constexpr u32 CAP_SSC = 1u << 14;       // CAP.SSC: slumber state capable
inline constexpr u32 CAP_PMD = 1u << 15;       // CAP.PMD: PIO multiple DRQ block
inline constexpr u32 CAP_FBSS = 1u << 16;      // CAP.FBSS: FIS-based switching
inline constexpr u32 CAP_SPM = 1u << 17;       // CAP.SPM: port multiplier
inline constexpr u32 CAP_SAM = 1u << 18;       // CAP.SAM: AHCI mode only
inline constexpr unsigned CAP_ISS_SHIFT = 20;  // CAP.ISS: interface speed support
inline constexpr u32 CAP_ISS_MASK = 0xFu << CAP_ISS_SHIFT;
inline constexpr u32 CAP_SCLO = 1u << 24;   // CAP.SCLO: command list override
inline constexpr u32 CAP_SAL = 1u << 25;    // CAP.SAL: activity LED
inline constexpr u32 CAP_SALP = 1u << 26;   // CAP.SALP: aggressive link PM
inline constexpr u32 CAP_SSS = 1u << 27;    // CAP.SSS: staggered spin-up
inline constexpr u32 CAP_SMPS = 1u << 28;   // CAP.SMPS: mechanical presence switch
inline constexpr u32 CAP_SSNTF = 1u << 29;  // CAP.SSNTF: SNotification register
inline constexpr u32 CAP_SNCQ = 1u << 30;   // CAP.SNCQ: native command queuing
inline constexpr u32 CAP_S64A = 1u << 31;   // CAP.S64A: 64-bit addressing

// CAP2
inline constexpr u32 CAP2_BOH = 1u << 0;   // CAP2.BOH: BIOS/OS handoff
inline constexpr u32 CAP2_NVMP = 1u << 1;  // CAP2.NVMP
inline constexpr u32 CAP2_APST = 1u << 2;  // CAP2.APST: automatic partial to slumber

// GHC
inline constexpr u32 GHC_HR = 1u << 0;    // GHC.HR: HBA reset (self-clearing)
inline constexpr u32 GHC_IE = 1u << 1;    // GHC.IE: interrupt enable
inline constexpr u32 GHC_MRSM = 1u << 2;  // GHC.MRSM: MSI revert to single message (RO)
inline constexpr u32 GHC_AE = 1u << 31;   // GHC.AE: AHCI enable
inline constexpr u32 GHC_RW_MASK = GHC_HR | GHC_IE | GHC_AE;

// ---- Port registers (offsets from the port base) -------------------------------------------
inline constexpr u32 PORT_CLB = 0x00;   // PxCLB: command list base
inline constexpr u32 PORT_CLBU = 0x04;  // PxCLBU
inline constexpr u32 PORT_FB = 0x08;    // PxFB: received FIS base
inline constexpr u32 PORT_FBU = 0x0C;   // PxFBU
inline constexpr u32 PORT_IS = 0x10;    // PxIS: interrupt status
inline constexpr u32 PORT_IE = 0x14;    // PxIE: interrupt enable
inline constexpr u32 PORT_CMD = 0x18;   // PxCMD: command and status
inline constexpr u32 PORT_TFD = 0x20;   // PxTFD: task file data
inline constexpr u32 PORT_SIG = 0x24;   // PxSIG: signature
inline constexpr u32 PORT_SSTS = 0x28;  // PxSSTS: SStatus
inline constexpr u32 PORT_SCTL = 0x2C;  // PxSCTL: SControl
inline constexpr u32 PORT_SERR = 0x30;  // PxSERR: SError
inline constexpr u32 PORT_SACT = 0x34;  // PxSACT: SActive
inline constexpr u32 PORT_CI = 0x38;    // PxCI: command issue
inline constexpr u32 PORT_SNTF = 0x3C;  // PxSNTF: SNotification
inline constexpr u32 PORT_FBS = 0x40;   // PxFBS: FIS-based switching control

inline constexpr u32 PORT_CLB_MASK = 0xFFFFFC00u;  // 1 KiB aligned
inline constexpr u32 PORT_FB_MASK = 0xFFFFFF00u;   // 256-byte aligned

// PxIS / PxIE (same bit positions)
inline constexpr u32 PORT_IS_DHRS = 1u << 0;   // PxIS.DHRS: D2H register FIS
inline constexpr u32 PORT_IS_PSS = 1u << 1;    // PxIS.PSS: PIO setup FIS
inline constexpr u32 PORT_IS_DSS = 1u << 2;    // PxIS.DSS: DMA setup FIS
inline constexpr u32 PORT_IS_SDBS = 1u << 3;   // PxIS.SDBS: set device bits FIS
inline constexpr u32 PORT_IS_UFS = 1u << 4;    // PxIS.UFS: unknown FIS
inline constexpr u32 PORT_IS_DPS = 1u << 5;    // PxIS.DPS: descriptor processed
inline constexpr u32 PORT_IS_PCS = 1u << 6;    // PxIS.PCS: port connect change (= SERR.DIAG.X)
inline constexpr u32 PORT_IS_DMPS = 1u << 7;   // PxIS.DMPS: device mechanical presence
inline constexpr u32 PORT_IS_PRCS = 1u << 22;  // PxIS.PRCS: PhyRdy change (= SERR.DIAG.N)
inline constexpr u32 PORT_IS_IPMS = 1u << 23;  // PxIS.IPMS: incorrect port multiplier
inline constexpr u32 PORT_IS_OFS = 1u << 24;   // PxIS.OFS: overflow
inline constexpr u32 PORT_IS_INFS = 1u << 26;  // PxIS.INFS: interface non-fatal error
inline constexpr u32 PORT_IS_IFS = 1u << 27;   // PxIS.IFS: interface fatal error
inline constexpr u32 PORT_IS_HBDS = 1u << 28;  // PxIS.HBDS: host bus data error
inline constexpr u32 PORT_IS_HBFS = 1u << 29;  // PxIS.HBFS: host bus fatal error
inline constexpr u32 PORT_IS_TFES = 1u << 30;  // PxIS.TFES: task file error
inline constexpr u32 PORT_IS_CPDS = 1u << 31;  // PxIS.CPDS: cold port detect
// Bits that reflect other registers and are not cleared by writing PxIS.
inline constexpr u32 PORT_IS_RO_MASK = PORT_IS_PCS | PORT_IS_PRCS;
inline constexpr u32 PORT_IS_RWC_MASK = 0xFDC000BFu & ~PORT_IS_RO_MASK;
inline constexpr u32 PORT_IS_FATAL_MASK = PORT_IS_TFES | PORT_IS_HBFS | PORT_IS_HBDS | PORT_IS_IFS;
inline constexpr u32 PORT_IE_MASK = 0xFDC000FFu;

// PxCMD
inline constexpr u32 PORT_CMD_ST = 1u << 0;        // PxCMD.ST: start
inline constexpr u32 PORT_CMD_SUD = 1u << 1;       // PxCMD.SUD: spin-up device
inline constexpr u32 PORT_CMD_POD = 1u << 2;       // PxCMD.POD: power on device
inline constexpr u32 PORT_CMD_CLO = 1u << 3;       // PxCMD.CLO: command list override
inline constexpr u32 PORT_CMD_FRE = 1u << 4;       // PxCMD.FRE: FIS receive enable
inline constexpr unsigned PORT_CMD_CCS_SHIFT = 8;  // PxCMD.CCS: current command slot
inline constexpr u32 PORT_CMD_CCS_MASK = 0x1Fu << PORT_CMD_CCS_SHIFT;
inline constexpr u32 PORT_CMD_MPSS = 1u << 13;      // PxCMD.MPSS: mechanical presence state
inline constexpr u32 PORT_CMD_FR = 1u << 14;        // PxCMD.FR: FIS receive running
inline constexpr u32 PORT_CMD_CR = 1u << 15;        // PxCMD.CR: command list running
inline constexpr u32 PORT_CMD_CPS = 1u << 16;       // PxCMD.CPS: cold presence state
inline constexpr u32 PORT_CMD_PMA = 1u << 17;       // PxCMD.PMA: port multiplier attached
inline constexpr u32 PORT_CMD_HPCP = 1u << 18;      // PxCMD.HPCP: hot plug capable port
inline constexpr u32 PORT_CMD_MPSP = 1u << 19;      // PxCMD.MPSP: mechanical presence switch
inline constexpr u32 PORT_CMD_CPD = 1u << 20;       // PxCMD.CPD: cold presence detection
inline constexpr u32 PORT_CMD_ESP = 1u << 21;       // PxCMD.ESP: external SATA port
inline constexpr u32 PORT_CMD_FBSCP = 1u << 22;     // PxCMD.FBSCP: FIS-based switching capable
inline constexpr u32 PORT_CMD_APSTE = 1u << 23;     // PxCMD.APSTE: automatic partial to slumber
inline constexpr u32 PORT_CMD_ATAPI = 1u << 24;     // PxCMD.ATAPI: device is ATAPI
inline constexpr u32 PORT_CMD_DLAE = 1u << 25;      // PxCMD.DLAE: drive LED on ATAPI enable
inline constexpr u32 PORT_CMD_ALPE = 1u << 26;      // PxCMD.ALPE: aggressive link PM enable
inline constexpr u32 PORT_CMD_ASP = 1u << 27;       // PxCMD.ASP: aggressive slumber / partial
inline constexpr unsigned PORT_CMD_ICC_SHIFT = 28;  // PxCMD.ICC: interface communication control
inline constexpr u32 PORT_CMD_ICC_MASK = 0xFu << PORT_CMD_ICC_SHIFT;
// Bits software writes; the rest are status or capabilities.
inline constexpr u32 PORT_CMD_RW_MASK = PORT_CMD_ST | PORT_CMD_SUD | PORT_CMD_POD | PORT_CMD_CLO |
                                        PORT_CMD_FRE | PORT_CMD_PMA | PORT_CMD_APSTE |
                                        PORT_CMD_ATAPI | PORT_CMD_DLAE | PORT_CMD_ALPE |
                                        PORT_CMD_ASP | PORT_CMD_ICC_MASK;

// PxTFD
inline constexpr u32 PORT_TFD_STS_MASK = 0xFFu;    // PxTFD.STS: ATA status
inline constexpr unsigned PORT_TFD_ERR_SHIFT = 8;  // PxTFD.ERR: ATA error
inline constexpr u32 PORT_TFD_ERR_MASK = 0xFFu << PORT_TFD_ERR_SHIFT;

// PxSSTS
inline constexpr u32 SSTS_DET_MASK = 0xFu;  // PxSSTS.DET: device detection
inline constexpr u32 SSTS_DET_NONE = 0x0;
inline constexpr u32 SSTS_DET_PRESENT = 0x1;      // device present, no phy communication
inline constexpr u32 SSTS_DET_ESTABLISHED = 0x3;  // device present and phy communication up
inline constexpr u32 SSTS_DET_OFFLINE = 0x4;      // phy offline (SCTL.DET = 4)
inline constexpr unsigned SSTS_SPD_SHIFT = 4;     // PxSSTS.SPD: negotiated speed 1/2/3
inline constexpr u32 SSTS_SPD_MASK = 0xFu << SSTS_SPD_SHIFT;
inline constexpr unsigned SSTS_IPM_SHIFT = 8;  // PxSSTS.IPM: 1 active, 2 partial, 6 slumber
inline constexpr u32 SSTS_IPM_MASK = 0xFu << SSTS_IPM_SHIFT;
inline constexpr u32 SSTS_IPM_ACTIVE = 0x1u << SSTS_IPM_SHIFT;

// PxSCTL
inline constexpr u32 SCTL_DET_MASK = 0xFu;  // PxSCTL.DET
inline constexpr u32 SCTL_DET_NONE = 0x0;
inline constexpr u32 SCTL_DET_COMRESET = 0x1;
inline constexpr u32 SCTL_DET_OFFLINE = 0x4;
inline constexpr unsigned SCTL_SPD_SHIFT = 4;  // PxSCTL.SPD: speed limit (0 none)
inline constexpr u32 SCTL_SPD_MASK = 0xFu << SCTL_SPD_SHIFT;
inline constexpr unsigned SCTL_IPM_SHIFT = 8;  // PxSCTL.IPM: 1 no partial, 2 no slumber
inline constexpr u32 SCTL_IPM_MASK = 0xFu << SCTL_IPM_SHIFT;
inline constexpr u32 SCTL_RW_MASK = 0x00000FFFu;

// PxSERR (write 1 to clear)
inline constexpr u32 SERR_ERR_I = 1u << 0;    // recovered data integrity error
inline constexpr u32 SERR_ERR_M = 1u << 1;    // recovered communications error
inline constexpr u32 SERR_ERR_T = 1u << 8;    // transient data integrity error
inline constexpr u32 SERR_ERR_C = 1u << 9;    // persistent communication or data integrity error
inline constexpr u32 SERR_ERR_P = 1u << 10;   // protocol error
inline constexpr u32 SERR_ERR_E = 1u << 11;   // internal error
inline constexpr u32 SERR_DIAG_N = 1u << 16;  // PhyRdy change
inline constexpr u32 SERR_DIAG_I = 1u << 17;  // phy internal error
inline constexpr u32 SERR_DIAG_W = 1u << 18;  // comm wake
inline constexpr u32 SERR_DIAG_B = 1u << 19;  // 10B to 8B decode error
inline constexpr u32 SERR_DIAG_D = 1u << 20;  // disparity error
inline constexpr u32 SERR_DIAG_C = 1u << 21;  // CRC error
inline constexpr u32 SERR_DIAG_H = 1u << 22;  // handshake error
inline constexpr u32 SERR_DIAG_S = 1u << 23;  // link sequence error
inline constexpr u32 SERR_DIAG_T = 1u << 24;  // transport state transition error
inline constexpr u32 SERR_DIAG_F = 1u << 25;  // unknown FIS type
inline constexpr u32 SERR_DIAG_X = 1u << 26;  // exchanged (COMINIT received)
inline constexpr u32 SERR_MASK = 0x07FF0F03u;

// ---- Device signatures (PxSIG after the first D2H register FIS) -----------------------------
inline constexpr u32 SIG_ATA = 0x00000101u;
inline constexpr u32 SIG_ATAPI = 0xEB140101u;
inline constexpr u32 SIG_NONE = 0xFFFFFFFFu;

// ---- FIS types ------------------------------------------------------------------------------
inline constexpr u8 FIS_TYPE_REG_H2D = 0x27;
inline constexpr u8 FIS_TYPE_REG_D2H = 0x34;
inline constexpr u8 FIS_TYPE_DMA_ACTIVATE = 0x39;
inline constexpr u8 FIS_TYPE_DMA_SETUP = 0x41;
inline constexpr u8 FIS_TYPE_DATA = 0x46;
inline constexpr u8 FIS_TYPE_BIST = 0x58;
inline constexpr u8 FIS_TYPE_PIO_SETUP = 0x5F;
inline constexpr u8 FIS_TYPE_SET_DEVICE_BITS = 0xA1;

inline constexpr u8 FIS_H2D_C = 0x80;  // byte 1 bit 7: command (not device control)
inline constexpr u8 FIS_I = 0x40;      // byte 1 bit 6 of D2H, PIO setup and SDB FISes: interrupt
inline constexpr u8 FIS_D = 0x20;      // byte 1 bit 5 of PIO setup: data direction to host
inline constexpr u32 FIS_H2D_LEN = 20;
inline constexpr u32 FIS_D2H_LEN = 20;

// Register H2D FIS byte offsets.
inline constexpr unsigned H2D_TYPE = 0, H2D_FLAGS = 1, H2D_COMMAND = 2, H2D_FEATURES = 3,
                          H2D_LBA0 = 4, H2D_LBA1 = 5, H2D_LBA2 = 6, H2D_DEVICE = 7, H2D_LBA3 = 8,
                          H2D_LBA4 = 9, H2D_LBA5 = 10, H2D_FEATURES_EXP = 11, H2D_COUNT = 12,
                          H2D_COUNT_EXP = 13, H2D_ICC = 14, H2D_CONTROL = 15;
// Register D2H FIS / PIO setup FIS byte offsets (shared prefix).
inline constexpr unsigned D2H_TYPE = 0, D2H_FLAGS = 1, D2H_STATUS = 2, D2H_ERROR = 3, D2H_LBA0 = 4,
                          D2H_LBA1 = 5, D2H_LBA2 = 6, D2H_DEVICE = 7, D2H_LBA3 = 8, D2H_LBA4 = 9,
                          D2H_LBA5 = 10, D2H_COUNT = 12, D2H_COUNT_EXP = 13;
inline constexpr unsigned PIO_E_STATUS = 15, PIO_XFER_COUNT = 16;  // u16 little-endian
// Set device bits FIS: byte 2 status (bits 6:4 high, 2:0 low), byte 3 error, bytes 4-7 SActive.
inline constexpr unsigned SDB_STATUS = 2, SDB_ERROR = 3, SDB_SACTIVE = 4;

// ---- Received FIS area (256 bytes, 256-byte aligned) ----------------------------------------
inline constexpr u32 RFIS_DSFIS = 0x00;   // DMA setup FIS (28 bytes)
inline constexpr u32 RFIS_PSFIS = 0x20;   // PIO setup FIS (20 bytes)
inline constexpr u32 RFIS_RFIS = 0x40;    // D2H register FIS (20 bytes)
inline constexpr u32 RFIS_SDBFIS = 0x58;  // set device bits FIS (8 bytes)
inline constexpr u32 RFIS_UFIS = 0x60;    // unknown FIS (64 bytes)
inline constexpr u32 RFIS_SIZE = 0x100;

// ---- Command list: 32 headers of 32 bytes, 1 KiB aligned -------------------------------------
inline constexpr u32 CMD_HEADER_SIZE = 32;
inline constexpr u32 CMD_LIST_SIZE = CMD_HEADER_SIZE * AHCI_MAX_SLOTS;
inline constexpr u32 CMDH_CFL_MASK = 0x1Fu;       // DW0 CFL: command FIS length in dwords
inline constexpr u32 CMDH_A = 1u << 5;            // DW0 A: ATAPI
inline constexpr u32 CMDH_W = 1u << 6;            // DW0 W: write (data to the device)
inline constexpr u32 CMDH_P = 1u << 7;            // DW0 P: prefetchable
inline constexpr u32 CMDH_R = 1u << 8;            // DW0 R: reset
inline constexpr u32 CMDH_B = 1u << 9;            // DW0 B: BIST
inline constexpr u32 CMDH_C = 1u << 10;           // DW0 C: clear busy upon R_OK
inline constexpr unsigned CMDH_PMP_SHIFT = 12;    // DW0 PMP: port multiplier port
inline constexpr unsigned CMDH_PRDTL_SHIFT = 16;  // DW0 PRDTL: PRD entries
inline constexpr u32 CMDH_DW0 = 0, CMDH_PRDBC = 4, CMDH_CTBA = 8, CMDH_CTBAU = 12;
inline constexpr u32 CMDH_CTBA_MASK = 0xFFFFFF80u;  // 128-byte aligned

// ---- Command table ----------------------------------------------------------------------------
inline constexpr u32 CMDT_CFIS = 0x00;  // command FIS, up to 64 bytes
inline constexpr u32 CMDT_ACMD = 0x40;  // ATAPI command, 16 bytes
inline constexpr u32 CMDT_PRDT = 0x80;  // PRD table
inline constexpr u32 PRD_SIZE = 16;
inline constexpr u32 PRD_DBA = 0, PRD_DBAU = 4, PRD_DW3 = 12;
inline constexpr u32 PRD_DBC_MASK = 0x003FFFFFu;        // byte count - 1, bit 0 always 1
inline constexpr u32 PRD_I = 1u << 31;                  // interrupt on completion of this entry
inline constexpr u32 PRD_MAX_BYTES = PRD_DBC_MASK + 1;  // 4 MiB

}  // namespace hw
