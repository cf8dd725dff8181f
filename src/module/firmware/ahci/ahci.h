// The AHCI physical layer: drives the chipset SATA controllers as a PAL physical layer. One
// adapter record per controller (reached from its PAL root's ProtocolRootPtr), a port record per
// port with its command list, received-FIS area and 33 command tables, and a slot record per
// command slot. Requests arrive through CallIn.send_request, are translated from SCSI to ATA,
// issued queued (PxSACT + PxCI) or not (PxCI), and return through the root's vcallout.pal_hisr.
//
// Locking: each port has its own lock (AhciBeginCriticalSection / AhciEndCriticalSection on the
// port), which guards that port's fields and slots, its pending and PendingCompletion masks, its
// port flags and its registers. Nothing of one port is touched under another's lock, so the
// submissions of a firmware task and the completions of the interrupt thread wait for each other
// only when they meet on the same port. The adapter lock (AhciBeginAdapterSection) guards only
// what the adapter's ports share: the adapter flags. A port's lock is released before a
// completion or an event is handed up, so the PAL may submit from its completion routine. Lock
// order: mrv_lock, then a port's lock, then the adapter lock; no two ports' locks are held
// together.
#pragma once

#include <atomic>

#include "firmware/pal/pal_types.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/scsi_sense.h"
#include "hw/ahci_regs.h"
#include "hw/ata.h"
#include "interface/byteorder.h"
#include "kernel/types.h"

inline constexpr u32 MAX_PORTS_PER_HBA_QX = 8;
inline constexpr u32 MAX_PORTS_TOTAL_QX = 10;
inline constexpr u32 AHCI_SLOTS = 32;
inline constexpr u32 AHCI_TABLES_PER_PORT = 33;  // 32 slots + the NCQ recovery table
inline constexpr u32 AHCI_CMD_TABLE_SIZE = 1280;
inline constexpr u32 AHCI_PORT_TABLES_SIZE = AHCI_TABLES_PER_PORT * AHCI_CMD_TABLE_SIZE;  // 42,240
inline constexpr u32 AHCI_RECOVERY_TABLE_OFFSET = AHCI_SLOTS * AHCI_CMD_TABLE_SIZE;       // 40,960
// Per port: the 1 KiB command list, the 256-byte FIS area and room to round the base up to 1 KiB.
inline constexpr u32 AHCI_PORT_DMA_SIZE = 2304;
static_assert(AHCI_PORT_DMA_SIZE >= hw::CMD_LIST_SIZE + hw::RFIS_SIZE + 1024 - 256);
inline constexpr u32 AHCI_DMA_ALIGN = 1024;
inline constexpr u32 AHCI_TABLE_ALIGN = 128;
inline constexpr u32 AHCI_DATA_AREA = 0x300;  // the layer's own 512-byte data area in a table
inline constexpr u32 AHCI_DATA_AREA_SIZE = 512;
inline constexpr u32 AHCI_MAX_PRD = 33;
inline constexpr u32 ERROR_RECOVERY_SLOT = 0;
inline constexpr u32 SLOT_ALREADY_CLAIMED = 1;
inline constexpr u32 AHCI_TIMER_US = 500000;
inline constexpr u32 BIT_BUCKET = 0xFFFFFFFF;
inline constexpr u32 AHCI_CR_POLLS_MAX = 10000;
inline constexpr u32 AHCI_LINK_POLLS_MAX = 100000;
inline constexpr u32 AHCI_COMRESET_HOLD_US = 999;

// AhciPortInfo::Flags
inline constexpr u16 PORT_FLAG_IMPLEMENTED = 1u << 0;
inline constexpr u16 PORT_FLAG_DEVICE_PRESENT = 1u << 1;  // bDevicePresent
inline constexpr u16 PORT_FLAG_ATAPI = 1u << 2;
inline constexpr u16 PORT_FLAG_NCQ = 1u << 6;
inline constexpr u16 PORT_FLAG_DESC_SENSE = 1u << 7;
inline constexpr u16 PORT_FLAG_DEAD = 1u << 8;
inline constexpr u16 PORT_FLAG_READ_LOG_DMA = 1u << 9;

// PortInfoState::ulAhciPortFlags
inline constexpr u32 AHCI_PORT_FLAG_NCQ_ERR_RECOVERY = 1u << 0;
inline constexpr u32 AHCI_PORT_FLAG_SMART_STATUS = 1u << 1;
inline constexpr u32 AHCI_PORT_FLAG_NON_QUEUED_WAIT = 1u
                                                      << 2;  // ATAPI running, or non-queued waits
inline constexpr u32 AHCI_PORT_FLAG_READ_LOG = 1u << 3;
inline constexpr u32 AHCI_PORT_FLAG_ATAPI_SENSE = 1u << 4;
inline constexpr u32 AHCI_PORT_FLAGS_HOLD = 0x1F;  // any of these: nothing more is issued
// PortInfoState::sanitize: what the port knows of its drive's sanitize (ahci_sanitize.cpp).
inline constexpr u8 PORT_SANITIZE_NONE = 0;
inline constexpr u8 PORT_SANITIZE_UNKNOWN = 1;
inline constexpr u8 PORT_SANITIZE_RUNNING = 2;
inline constexpr u8 PORT_SANITIZE_FAILED = 3;

// Adapter flags.
inline constexpr u8 ADAPTER_FLAG_EMS = 1u << 0;
inline constexpr u8 ADAPTER_FLAG_SCAN_DONE = 1u << 1;

// PxIS groups.
inline constexpr u32 AHCI_IS_ERROR = 0x7D800000;
inline constexpr u32 AHCI_IS_FATAL = hw::PORT_IS_FATAL_MASK;  // 0x78000000
inline constexpr u32 AHCI_IS_COMPLETION = 0x1F;
inline constexpr u32 AHCI_IS_LINK = 0x804000E0;
inline constexpr u32 AHCI_IE_ALL = 0x7D40004F;
inline constexpr u32 AHCI_CMD_RUNNING_MASK =
    hw::PORT_CMD_ST | hw::PORT_CMD_FRE | hw::PORT_CMD_FR | hw::PORT_CMD_CR;               // 0xC011
inline constexpr u32 AHCI_TFD_BUSY = hw::ATA_STS_BSY | hw::ATA_STS_DRQ;                   // 0x88
inline constexpr u32 AHCI_TFD_BAD = hw::ATA_STS_BSY | hw::ATA_STS_DRQ | hw::ATA_STS_ERR;  // 0x89
inline constexpr u32 AHCI_GHC_ON = hw::GHC_AE | hw::GHC_IE;

// driver_status and iop_error codes: firmware/runtime/physical_request.h.

// Port register pointers, in this order.
enum ahci_reg : u32 {
  REG_CLB,
  REG_CLBU,
  REG_FB,
  REG_FBU,
  REG_IS,
  REG_IE,
  REG_CMD,
  REG_TFD,
  REG_SIG,
  REG_SSTS,
  REG_SCTL,
  REG_SERR,
  REG_SACT,
  REG_CI,
  REG_SNTF,
  REG_COUNT
};

struct AhciPalInfo;

struct AhciCmdSlot {
  u32 claim;
  u8 bActive;
  u8 queued;
  u8 port_flag_bits;
  u8 slot_number;
  physical_request* pOriginalCmd;
  u8* pCommand;
  u8* pAhciCmd;
  u64 AhciCmdPhysicalAddress;
  u8* header;
};

struct PortInfoState {
  u8 ncq_outstanding;
  u32 pending;
  u32 ulAhciPortFlags;
  u8 read_log_deferred;
  u8 restart_wait;
  u8 comreset_wait;
  u8 forced_reset;
  u8 saved_header[hw::CMD_HEADER_SIZE];
  u8 slot0_was_claimed;
  u8 sanitize;  // PORT_SANITIZE_*, under the port lock
};

struct AhciPortMemory {
  u8* pAhciHeaderStart;
  u8* pAhciCommandStart;
  u8* pReceiveFIS;
};

struct AhciPortInfo {
  u16 Flags;
  u64 local_handle;
  u64 raid_stack_handle;
  AhciPortMemory Memory;
  u8* recovery_table;
  u32 PendingCompletion;
  AhciCmdSlot slots[AHCI_SLOTS];
  volatile u32* Registers[REG_COUNT];
  PortInfoState state;
  AhciPalInfo* adapter;
  char name[4];
  u8 port_number;
  u8 last_slot;
  // The port's lock and, for the debug checks, whether it is held through the critical-section
  // routines.
  os_spinlock lock;
  u8 AHCI_SPINLOCK_HELD;
  // The register D2H FIS the device sent after its last reset (its signature), as the port's
  // received-FIS area held it when the device was added.
  u8 signature_fis[hw::FIS_D2H_LEN];
};

struct AhciPool {
  u8* pAhciCommandPoolOrigAlloc;
};

struct AhciPalInfo {
  pal_root* PalRootPtr;
  volatile u32* CAP;
  volatile u32* GHC;
  volatile u32* IS;
  volatile u32* PI;
  volatile u32* VS;
  volatile u32* CCC_CTL;
  volatile u32* CCC_PORTS;
  volatile u32* EM_LOC;
  volatile u32* EM_CTL;
  u8* pAHCIBar;
  u32 ulPortsImplemented;
  u32 port_count;
  u8 adapter_flags;
  void* ComResetTimer;
  void* CommandListTimer;
  AhciPortInfo ports[MAX_PORTS_PER_HBA_QX];
  const u16* drive_to_port;
  u32 drive_to_port_count;
  const u16* port_to_drive;
  u32 port_to_drive_count;
  os_spinlock lock;  // the adapter-wide state (adapter_flags); taken inside a port's lock
  AhciPool Pool;
  u32 command_pool_size;
  u8* dma_area;
  u32 dma_size;
  u32 dpc_size;
  u8 AHCI_SPINLOCK_HELD;
  u32 peak_outstanding;
  std::atomic<u32> outstanding;
};

// ---- globals ----------------------------------------------------------------------------------

extern pal_root* g_PalAhciRootPtr;
extern u32 g_AdapterCnt;
extern u32 init_cnt;
extern u8 g_DpcRunningTotal;

extern const u16 lm_drive_to_ahci_phy_map_6_drive_legacy[6];
extern const u16 lm_drive_to_ahci_phy_map_8_drive_vpal[8];
extern const u16 lm_drive_to_ahci_phy_map_10_drive_vpal[10];
extern const u16 ahci_phy_to_drive_map_6_port_legacy[6];
extern const u16 ahci_phy_to_drive_map_8_port_vpal[8];
extern const u16 ahci_phy_to_drive_map_6_port_vpal[6];
extern const u16 ahci_phy_to_drive_map_4_port_vpal[4];

// ---- output conventions -----------------------------------------------------------------------

inline constexpr const char* AHCI_MODULE_NAME = "zorva";
void ahci_debug_check(bool ok, const char* text, const char* file, const char* func, int line);
void ahci_debug_break(const char* file, const char* func, int line);
#define AHCI_CHECK(cond) ahci_debug_check((cond), #cond, __FILE__, __func__, __LINE__)
#define AHCI_CHECK_TEXT(cond, text) ahci_debug_check((cond), text, __FILE__, __func__, __LINE__)
#define AHCI_BREAK() ahci_debug_break(__FILE__, __func__, __LINE__)

// ---- register and record helpers --------------------------------------------------------------

u32 ahci_rd(const AhciPortInfo* p, ahci_reg r);
void ahci_wr(const AhciPortInfo* p, ahci_reg r, u32 v);
inline u32 ahci_det(u32 ssts) { return ssts & hw::SSTS_DET_MASK; }
// DET = 3, no BSY/DRQ, CR clear.
bool ahci_link_ready(u32 ssts, u32 tfd, u32 cmd);
AhciPalInfo* ahci_adapter(const pal_root* root);
// Whether the PAL manager's root runs the virtual PAL (asked on every use).
bool ahci_under_vpal();
u8* ahci_sense(physical_request* r);  // PREQ_SENSE_SIZE bytes

// Interrupt entries of the layer now running (all adapters). Shutdown waits for it to drain
// before the adapter record goes, so a handler never works on freed memory.
extern std::atomic<u32> ahci_interrupts_running;
inline constexpr u32 AHCI_QUIESCE_POLLS_MAX = 100000;
inline constexpr u32 AHCI_QUIESCE_POLL_US = 10;
// Waits (bounded) until no interrupt entry of the layer runs; false at the bound.
bool ahci_quiesce_interrupts();

// ---- bring-up (adapter record, memory, enable, disable, shutdown) -----------------------------

u32 AhciInitializePal(pal_root* root);
u32 AhciInitHbaRegisters(AhciPalInfo* a);
void AhciStartHba(AhciPalInfo* a);
void AhciEnableAdapter(pal_root* root);
void AhciDisableAdapter(pal_root* root);
void AhciShutdownAdapter(pal_root* root);
void AhciEnableInterrupts(AhciPalInfo* a);
void AhciDisableInterrupts(AhciPalInfo* a);
void AhciSavePalRoot(pal_root* root);
pal_root* AhciGetPalRoot(u32 root_index);
void* VPAL_AHCI_GetVirtualAddress(AhciPalInfo* a, u32 bar);
void VPAL_AHCI_SaveRaidStackHandle(AhciPalInfo* a, AhciPortInfo* p, u64 handle);
u64 VPAL_AHCI_GetRaidStackHandle(AhciPalInfo* a, AhciPortInfo* p);
void VPAL_AHCI_ClearAhciHandles(AhciPalInfo* a, AhciPortInfo* p);
void VPAL_AHCI_SetupDriveAndPhyRelationship(AhciPalInfo* a);

// ---- submission --------------------------------------------------------------------------------

u32 PAL_AHCI_SendRequest(pal_root* root, pal_phy_request* r);
AhciCmdSlot* AhciGetNextAvailableCommandSlot(AhciPortInfo* p, physical_request* r);
u32 AhciAttemptToTakeSlot(u32* claim);
void AhciReleaseSlot(AhciPortInfo* p, AhciCmdSlot* s, u8 take_lock);
// The port's critical section: its lock, with the debug checks of AHCI_SPINLOCK_HELD.
void AhciBeginCriticalSection(AhciPortInfo* p);
void AhciEndCriticalSection(AhciPortInfo* p);
// The adapter's section, for the state all its ports share; may be entered inside a port's.
void AhciBeginAdapterSection(AhciPalInfo* a);
void AhciEndAdapterSection(AhciPalInfo* a);
// Whether the initial device scan has run (ADAPTER_FLAG_SCAN_DONE), read in the adapter section.
bool AhciScanDone(AhciPalInfo* a);
// Sets and clears bits of a port's Flags under the port's lock, for callers that do not hold it
// (completions and translations run outside it while the sending side reads the flags under it).
void AhciChangePortFlags(AhciPortInfo* p, u16 set, u16 clear);
u32 SetPRDT(AhciPalInfo* a, u8* table, physical_request* r);
void SubmitPendingRequests(AhciPortInfo* p);
// Takes each port's lock in turn (the caller holds none).
u32 GetPortIndexFromHandle(AhciPalInfo* a, u64 handle);
u32 PAL_AHCI_ScanDevice(pal_root* root);
void PalAddDevice(AhciPortInfo* p, u8 hot);
void AhciHotAddDevice(AhciPortInfo* p, u32 port_number);
u32 PAL_AHCI_RemoveDevHandle(pal_root* root, u64 handle);
void* PAL_AHCI_AllocRequest(pal_root* root);
u8 AhciGetLmLinkRate(u32 ssts);

// ---- completion and recovery -------------------------------------------------------------------

u32 PAL_AHCI_HwInterrupt(pal_root* root, u32 vector);
void AhciPalPortCompleteCommand(AhciPortInfo* p, u32 port_number);
void AhciQueueCompletion(AhciPalInfo* a, physical_request* r);
void AhciEmptyCommandSlot(AhciPortInfo* p, u32 slot);
u8 AhciSatHandleError(AhciPortInfo* p, u32 tfd, physical_request* r, const u8* rfis,
                      const u8* ncq_log);
void AhciFailAllRequests(AhciPortInfo* p, u8 code);
void NCQ_ErrSubmitReadLog(AhciPortInfo* p);
void NCQ_ErrCompleteReadLog(AhciPortInfo* p, u8* table);

// ---- port start, resets, hot plug --------------------------------------------------------------

void StartCommandListProcessing(AhciPalInfo* a, AhciPortInfo* p);
void AhciComReset(AhciPalInfo* a, AhciPortInfo* p);
void CommandListTimerRoutine(unsigned long adapter);
void ComResetTimerRoutine(unsigned long adapter);
void AhciResetPortData(AhciPortInfo* p);
void AhciResetPort(AhciPalInfo* a, AhciPortInfo* p);
u32 AhciResetTarget(AhciPalInfo* a, u64 handle);
// The adapter reset: every port with a device is reset (its commands fail with a target reset and
// its command list starts again). 1 when there is no adapter. The I/O engine's reset recovery
// holds new commands meanwhile; the root that asked then reports itself ready.
u32 AhciResetAllPorts(AhciPalInfo* a);
// The adapter's ports are back: the root's AdapterState returns to 0 (a failed adapter stays).
void AhciReportAdapterReady(pal_root* root);
void AhciHotRemoveDevice(AhciPortInfo* p, u32 port_number);
void AhciLinkChange(AhciPortInfo* p, u32 is);

// ---- SCSI-to-ATA translation -------------------------------------------------------------------

// A builder: 1 the command is ready in the slot, 0 the request is answered or refused.
using sat_builder = u32 (*)(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok);
u32 AhciTranslate(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok);
// Completion of a translated command (slot already emptied, port lock not held).
void AhciCompleteTranslated(AhciPortInfo* p, physical_request* r, u8* table);
u32 SubmitATAPIRequest(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok);
// 0 when the PRD of the sense data could not be built: nothing is bound, the request is failed.
u32 SubmitATAPISense(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s);
void CompleteATAPIRequest(physical_request* r);
void CompleteATAPISense(physical_request* r, const u8* table);
// CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB.
void sat_refuse(physical_request* r, u8 ascq = 0);
// The command header: zeroed, CFL 5, PRDTL, W, CTBA.
void sat_header(AhciCmdSlot* s, u32 prdtl, bool write, bool atapi = false);
// The 48-bit LBA fields of the slot's register H2D FIS.
void sat_fis_lba(AhciCmdSlot* s, u64 lba);
// Marks the slot as carrying r in its own table.
void sat_bind(AhciCmdSlot* s, physical_request* r, bool queued, u8 port_flag_bits);
u32 sat_identify(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s);

// Emulated answers (from IDENTIFY or SMART).
void CompleteATAInquiry(AhciPortInfo* p, const u8* id, physical_request* r);
void CompleteATAReadCapacity(const u8* id, physical_request* r);
void CompleteATAReadCapacity16(const u8* id, physical_request* r);
u32 AhciHandleModeSense(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok);
u32 AhciHandleModeSenseControlPage(AhciPortInfo* p, physical_request* r);
void CompleteATAModeSense(const u8* id, physical_request* r);
u32 AhciHandleLogSense(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok);
void CompleteLogSense(physical_request* r, AhciPortInfo* p);
u32 AhciHandleReadCapacity10(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok);
u32 AhciHandleReadCapacity16(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok);
// Sense key, ASC and ASCQ of a task-file word (status in bits 0-7, error in 8-15).
sense_code sat_sense_code(u32 tfd);
// Places them in the request's sense by the format its byte 0 names; returns the key.
u8 SatSetSense(u32 tfd, physical_request* r);
void CopyDataAndSetStatus(physical_request* r, u32 length, const u8* source);
u8* GetVirtualAddressOfDataBuffer(physical_request* r);

// SANITIZE and the answers while the drive sanitizes (ahci_sanitize.cpp).
u32 sat_sanitize(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s, bool queue_ok);
// The IDENTIFY data says whether the drive has the feature set.
void sat_sanitize_learn(AhciPortInfo* p, const u8* id);
// TEST UNIT READY and REQUEST SENSE ask the drive's sanitize status instead.
bool sat_sanitize_status_due(const AhciPortInfo* p);
u32 sat_sanitize_status(AhciPortInfo* p, physical_request* r, AhciCmdSlot* s);
// Completion of a command the translation sent as SANITIZE DEVICE.
void sat_sanitize_complete(AhciPortInfo* p, physical_request* r, u8* table);
// An aborted command of a drive that sanitizes: the sense key of the answer it set, or -1 when
// the ordinary translation answers (port lock held).
int sat_sanitize_error(AhciPortInfo* p, physical_request* r, u32 tfd, const u8* rfis);

// ---- interface variants ------------------------------------------------------------------------

u32 PALInit_AHCI_Single(pal_root* root, u32 arg);
u32 PALInit_AHCI_VPAL(pal_root* child, void* adapter_context);
void AhciPalCommonInit(pal_root* root);
u32 PAL_AHCI_SendRequest_VPAL(pal_root* root, pal_phy_request* r);
u32 AHCI_OS_BuildScatterGatherList(pal_root* root, pal_phy_request* r);
void AHCI_OS_FreeScatterGatherList(pal_root* root, pal_phy_request* r);
void ahci_cli_fake_hot_add(u32 drive);
void ahci_cli_fake_hot_remove(u32 drive);
void ahci_cli_reset_counts();
void ahci_cli_show_stats();
