// The physical abstraction layer (PAL): one root per adapter chip joins the firmware and the
// physical layer that drives the chip through three operation tables; the manager names every
// device by a small index with up to four paths; events from the physical layers go through a
// ring to the PAL_EVENT task; finished requests are closed here and handed to the I/O engine;
// resets, aborts and freezes are sent and completed here.
//
// Locking: mrv_lock guards device-state bits, freeze counters and table changes that can meet
// interrupt-level readers; helpers that change them take it when the caller does not hold it.
// Physical-layer slots, restart_device and the removal waits run without it. Lock order:
// mrv_lock before any lock of a physical layer; no physical-layer slot is called under mrv_lock.
#pragma once

#include <atomic>

#include "firmware/hal/hal_upcalls.h"
#include "firmware/pal/pal_types.h"
#include "interface/firmware_entry.h"
#include "kernel/types.h"

// ---- globals ---------------------------------------------------------------------------------

extern pal_root PALRoot[PAL_MAX_ROOTS];
extern pal_mgr PALMGR;
// The manager's flags are set and read by the PAL's event task, hot plug, discovery and the
// background pass at once: each access is one atomic operation on the byte.
inline u8 pal_mgr_flags() { return __atomic_load_n(&PALMGR.Flags, __ATOMIC_ACQUIRE); }
inline void pal_mgr_flags_set(u8 bits) { __atomic_fetch_or(&PALMGR.Flags, bits, __ATOMIC_ACQ_REL); }
inline void pal_mgr_flags_clear(u8 bits) {
  __atomic_fetch_and(&PALMGR.Flags, static_cast<u8>(~bits), __ATOMIC_ACQ_REL);
}
inline void pal_mgr_flags_store(u8 v) { __atomic_store_n(&PALMGR.Flags, v, __ATOMIC_RELEASE); }
extern u8 PALReservedIntBoxIndices;
extern u32 PALDevUpdateCntr;
extern u8 lastUsedPath;
extern pal_persistent_exp_info PAL_FEI[PAL_FEI_RECORDS];
extern u32 PAL_FEI_UpdateCntr;

extern pal_evt* PALEvtBuff;
extern std::atomic<u32> PALEvtQWrPtr;
extern std::atomic<u32> PALEvtQRdPtr;
extern u32 PALMgr_Events;
extern std::atomic<u32> PAL_Task_started;
extern u32 PALHotRemovedEventCount;

inline constexpr u32 EVENT_PAL = 0xC;

// Lockup codes raised by the PAL.
inline constexpr u32 LU_PAL_RESET_FAILED = 171;
inline constexpr u32 LU_PAL_OUTSTANDING_UNDERFLOW = 192;
inline constexpr u32 LU_PAL_NO_MEMORY = 207;
inline constexpr u32 LU_PAL_EVENT_RING_FULL = 234;

// The bound of the wait for an old device's requests before a hot-added device takes its place.
inline constexpr u32 PAL_MOVE_WAIT_TICKS_MAX = 300;
// The bound of the wait for a removed device's requests to drain.
inline constexpr u32 PAL_REMOVE_WAIT_TICKS_MAX = 300;

// ---- root and operation tables ---------------------------------------------------------------

[[nodiscard]] u32 PAL_API_Init(u8 root_index, void* register_base);
// PAL_LISR, the driver's interrupt entry: interface/firmware_entry.h.
u32 PAL_API_ResetChip(u8 root_index, u32 arg);
u32 PAL_API_OneSecTimer(u8 root_index, u32 arg);
u32 PAL_API_PLEventHandler(u8 root_index, u32 arg);
u32 PAL_API_EnableAdapter(u8 root_index, u32 arg);
// PAL_API_ShutdownAdapter (u32 root_index): hal/hal_upcalls.h, where the HAL calls it.
u32 PAL_API_DisableAdapter(u8 root_index);
u32 PAL_API_DumpAdapterInfo(u8 root_index);
u32 PAL_API_ResetPort();
void PAL_API_DisableDiscovery(u8 root_index);
void PAL_API_FailAdapter(u8 root_index);
void PAL_API_RestartAdapter(u8 root_index);

void PAL_API_WriteRegisterDword(volatile u32* address, u32 value);
u32 PAL_API_ReadRegisterDword(volatile u32* address);
void PAL_API_GetGlobalLock();
void PAL_API_ReleaseGlobalLock();
u32 PAL_API_IsGlobalLockHeld();
u32 PAL_API_TimerCreate(void** out_timer, const char* name, void (*expiry)(unsigned long),
                        unsigned long arg, u32 first_us, u32 period_ms, u32 activate);
u32 PAL_API_RequestTimerCall(void* timer, u32 delay);
u32 PAL_API_TimerDeactivate(void* timer);
u64 PAL_API_SysTimeGet();
void PAL_API_StallExecution(u32 us);
void* PAL_API_GetMemBARVirtAddr(u8 chip, u16 bar);
void PAL_API_SetMemBARVirtAddr(u8 chip, u16 bar, void* address);
void* PAL_API_GetVirtualRequestBuffer(pal_phy_request* r);
void PAL_API_FreeVirtualRequestBuffer(void* address, u32 count);
u64 PAL_API_GetPhysicalAddress(u32 ignored, void* virt, u32 ignored2);
u64 PAL_API_VirtToPhys(void* virt);
u32 PAL_API_GetVRKDControlInfo(void* destination);
void PAL_API_DebugPrint(u32 level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void PAL_API_NoOp();
void PAL_CO_LogEvent();
u32 PAL_CO_GetCurrentTaskId();
u32 PAL_CO_SuspendCurrentTask(u32 task_id);
u32 PAL_CO_ResumeTask(u32 task_id);
u32 PAL_CO_SendAdapterRequest(pal_phy_request* r);

// ---- manager: device table, handles, paths ---------------------------------------------------

void PAL_MGR_Init(const pal_mgr_init_cfg* cfg);
// The expander blocks lived in the dynamic memory the stop frees: a later PAL_MGR_Init allocates
// its own.
void pal_mgr_forget();
pal_dev_index PAL_MGR_AddDevice(pal_dev_base_info* b);
u8 PAL_MGR_AddDevicePath(pal_dev_index index, pal_dev_base_info* b);
void PAL_MGR_ImportDevPathInfo(pal_dev_index index, const pal_dev_base_info* b, u8 path);
void PAL_MGR_RemoveDevice(pal_dev_index index, u8 path, u8 clear);
void PAL_MGR_MoveDevice(pal_dev_index from, pal_dev_index to);
pal_dev_index PAL_MGR_MoveHotAddedDevToPersistentPos(pal_dev_index index);
// Re-orders the whole table after a discovery (management devices grouped and placed from 26
// down, internal before external; end devices to their persistent positions).
void PAL_MGR_MoveDiscoveredDevToPersistentPos();
u32 PAL_API_MatchDevice(const pal_dev_base_info* b, pal_dev_index* out_index, u8* out_path);
pal_dev_index PAL_API_DevHandleToIndex(u64 handle, u8 root_index);
u8 PAL_API_DevHandleToPath(u64 handle, u8 root_index, pal_dev_index* out_index);
u8 PAL_API_ExpHandleToPath(u64 handle, u8 root_index, pal_dev_index* out_index);
u8 PAL_API_GetDevicePath(pal_dev_index index);
u32 PAL_API_GetDeviceHandle(pal_dev_index index, u64* out_handle);
u32 PAL_API_GetDevCtlrPhyMap(const pal_dev_base_info* b);
void PAL_API_SetDeviceActivePath(pal_dev_index index);
void PAL_API_SavePersistentExpInfo(pal_dev_index index);
// The persistent expander record a new one goes into: the first free one, else the oldest
// (caller holds mrv_lock).
pal_persistent_exp_info* pal_persistent_exp_slot();
u32 PAL_API_GetAllAccelPathIoCount(pal_dev_index index);

// ---- events ----------------------------------------------------------------------------------

void PAL_MGR_SetEvent(pal_evt* e);
void PAL_Event_Task();
u32 PAL_API_DeviceResetFailed(pal_dev_index index);
u32 PAL_API_ForwardPhyEvent(pal_dev_index index, u8 phy, u16 code);
void BH_ISR_Task();

// ---- request completion and task management --------------------------------------------------

u32 PAL_HISR(pal_root* root, pal_phy_request* r);
u32 PAL_API_ResetDevice(pal_dev_index index, u8 path);
u32 PAL_API_DeviceITNexusReset(pal_dev_index index, u8 path);
u32 PAL_API_ResetLU(pal_dev_index index, u8 path, u16 lun);
u32 PAL_API_AbortTask(pal_dev_index index, u8 path, u16 tag, pal_phy_request* r);
u32 PAL_API_AbortTaskSet(pal_dev_index index, u8 path, u16 lun);
u32 PAL_API_ClearTaskSet(pal_dev_index index, u8 path, u16 lun);
u32 PAL_API_QueryTask(pal_dev_index index, u8 path, u16 tag, pal_phy_request* r, void* out);
u32 PAL_API_QueryTaskSet(pal_dev_index index, u8 path, u16 lun, void* out);
u32 PAL_API_QueryAsyncEvent(pal_dev_index index, u8 path, u16 lun, pal_phy_request* r, void* out);
u32 PAL_API_ResetAllPorts(u8 bus);
void PAL_API_CompleteDeviceTaskMgmt(u8 root_index, u64 handle, u32 ignored, u32 code);
void PAL_API_SetDeviceState(u8 root_index, u64 handle, u32 ignored, u8 code);
void PAL_API_DeviceForceIoFreeze(u8 root_index, u64 handle, u32 reasons);
void PAL_API_DeviceForceIoUnfreeze(u8 root_index, u64 handle);
void PAL_API_ExpanderForceIoFreeze(u8 root_index, u64 handle, u32 reasons);
void PAL_API_ExpanderForceIoUnFreeze(u8 root_index, u64 handle);
void PAL_API_DeviceSwapActivePath(pal_dev_index index, u32 reasons);

// Completion codes of PAL_API_CompleteDeviceTaskMgmt.
inline constexpr u32 TM_CODE_CLEAR = 0x00;
inline constexpr u32 TM_CODE_FREEZE = 0x10;
inline constexpr u32 TM_CODE_RESET_FAILED = 0x20;
inline constexpr u32 TM_CODE_ABORT_TS_PENDING = 0x40;
inline constexpr u32 TM_CODE_UNFREEZE = 0xEF;
inline constexpr u32 TM_CODE_ABORT_TS_DONE = 0xFB;
inline constexpr u32 TM_CODE_RESET_DONE = 0xFD;
inline constexpr u32 TM_CODE_ITN_RESET_FAILED = 0x4000;

// Freeze lengths in heartbeat periods.
inline constexpr u32 PAL_FREEZE_PERIODS = 12;
inline constexpr u32 PAL_FREEZE_PERIODS_AFTER_RESET = 3;

// ---- topology --------------------------------------------------------------------------------

void PAL_API_AssignPhyToIndex(pal_dev_index x);
void PAL_API_UpdateDevPhyToIndex(pal_device_info* entry, u8 path);
void PAL_API_UpdateParentPhyToIndex(pal_dev_index index, u8 path);
void PAL_API_UpdateChildPhyToIndex(pal_dev_index old_index, pal_dev_index new_index, u8 path);
pal_dev_index PAL_API_GetMirrorExpIndex(pal_dev_index index);
u32 PAL_API_IsDualDomain();
void PAL_API_AssignBoxIndex(pal_dev_index x, u8 search_all);
u32 PAL_API_CheckExpOnboard(const u32* phy_map, u16 hops);
u32 PAL_API_GetParentOE(pal_dev_index index, pal_dev_index* out_onboard_index, u8 path);
u8 PAL_API_GetDeviceConnector(pal_dev_index index, u8 path);
u32 PAL_API_IsDeviceExternal(const pal_dev_base_info* b);
u64 PAL_API_GetAttachedDevHandle(u16 device, u32 phy, u8 path);
void PAL_API_BroadcastExpander(const pal_evt* e, pal_dev_index x);
void PAL_API_UpdateExpanderPhyStatus(u8 root_index, u64 handle, const pal_exp_phy_status* s);
u64 PAL_API_GenerateBoxID(const u8* wwn, u32 num_phys);

// ---- scan and controller phys ----------------------------------------------------------------

u32 PAL_API_ScanDevices();
void PAL_API_UpdateAdapterPhyStatus(u8 root_index, const pal_phy_status* s);
void PAL_API_UpdateEndDevLinkRate(pal_dev_index index);
u32 PAL_API_SetAdapterPhy(u8 root_index, const pal_phy_setting* q);
u32 PAL_API_WaitForPhyChangesToComplete();
void PAL_API_SetAdapterPhyState(u8 root_index, u8 phy, u8 done);
u32 PAL_API_DisableCtrlPhys(u8 root_index);

// ---- helpers shared by the PAL's files -------------------------------------------------------

// The entry at an index, or null for an index outside the table or before it exists.
pal_device_info* pal_entry(u32 index);
inline bool pal_present(const pal_device_info* e) { return e && e->DevPresStatus == 1; }
inline bool pal_path_present(const pal_device_info* e, u32 p) {
  return p < PAL_MAX_PATHS && (e->PathPresentMap & (1u << p)) != 0;
}
// Resolves path 4 to the active path.
u8 pal_resolve_path(const pal_device_info* e, u8 path);
pal_exp_info* pal_exp(u32 index);
// The root by index, or null.
pal_root* pal_root_at(u32 root_index);
// Bit-map helpers over u32[4] maps.
bool pal_map_test(const u32* map, u32 bit);
void pal_map_set(u32* map, u32 bit);
bool pal_maps_equal(const u32* a, const u32* b);
// The SAS address of an 8-byte WWN as received (most significant byte first).
u64 pal_wwn_to_u64(const u8* wwn);
// Whether the local NVRAM asks for the physical layer's SSP-initiator configuration and every
// connector runs in HBA mode.
bool pal_ssp_initiator_hba();
