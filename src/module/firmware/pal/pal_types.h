// Records of the physical abstraction layer (PAL): the per-chip root with its operation tables,
// the manager's device table with paths, expander blocks, persistent expander records and the
// event record. In-memory records only: nothing here is stored or sent on a wire.
//
// Locking: fields that interrupt-level readers share (device state bits, freeze counters, path
// maps) change under mrv_lock; the rest is written by one task at a time (discovery in PARSE,
// hot plug in PAL_EVENT).
#pragma once

#include "firmware/runtime/scsi_status.h"
#include "kernel/types.h"

// ---- device indices, handles, paths -----------------------------------------------------------

using pal_dev_index = u16;
using pal_dev_handle = u64;

inline constexpr u32 PAL_MAX_DEVICES = 32;
inline constexpr u32 PAL_MAX_ROOTS = 2;
inline constexpr u32 PAL_MAX_PATHS = 4;
inline constexpr u32 PAL_MAX_EXP_PHYS = 128;
inline constexpr u32 PAL_CTLR_PHYS = 24;       // controller phys per root
inline constexpr u32 PAL_PHY_TABLE_SIZE = 24;  // per-manager phy tables
inline constexpr u32 PAL_ROOT_PHY_TABLE_SIZE = 24;
inline constexpr u32 PAL_FEI_RECORDS = 64;
inline constexpr u32 PAL_EVT_RING_SIZE = 1024;
inline constexpr u32 PAL_BOX_COUNT = 16;  // box records 0..15

inline constexpr pal_dev_index PAL_MGMT_TOP_INDEX = 26;  // expanders and SEPs count down from here
inline constexpr pal_dev_index PAL_SGPIO_INDEX = 28;
inline constexpr pal_dev_index PAL_INVALID_INDEX = 29;
inline constexpr pal_dev_index PAL_CTLR_INDEX = 31;
inline constexpr pal_dev_index PAL_LAST_DEVICE_INDEX = 28;  // highest index a lookup answers
inline constexpr u16 PAL_PARENT_CTLR = 0xFFFE;
inline constexpr u16 PAL_PHY_NONE = 0xFFFF;

inline constexpr u8 PAL_ACTIVE_PATH = 4;  // as an argument: the active path; as a result: none
inline constexpr pal_dev_handle PAL_HANDLE_NONE = 0xFFFFFFFF;
inline constexpr pal_dev_handle PAL_HANDLE_CTLR = 0xFFFFFFFE;
inline constexpr pal_dev_handle PAL_HANDLE_LINKED_UNKNOWN = 0xFFFFFFFD;

inline constexpr u32 PAL_NOT_SUPPORTED = 0x80000000;
inline constexpr u8 PAL_BOX_NONE = 0xFF;

// Link-rate codes below this mean "no link".
inline constexpr u8 PAL_LINK_RATE_UP = 8;

// DeviceType codes.
inline constexpr u8 PAL_DEV_SATA = 1;
inline constexpr u8 PAL_DEV_SAS = 2;
inline constexpr u8 PAL_DEV_EXPANDER = 5;
inline constexpr u8 PAL_DEV_SEP = 6;
inline constexpr u8 PAL_DEV_TYPE7 = 7;
inline constexpr u8 PAL_DEV_SGPIO = 8;
inline constexpr u8 PAL_DEV_CONTROLLER = 254;
inline constexpr u8 PAL_DEV_CLEARED = 255;

// pal_device_info::DevState bits.
inline constexpr u8 DEVSTATE_RESET_REQUESTED = 0x01;
inline constexpr u8 DEVSTATE_RESET_IN_PROGRESS = 0x02;
inline constexpr u8 DEVSTATE_TASK_SET_MGMT = 0x04;
inline constexpr u8 DEVSTATE_REMOVAL_PENDING = 0x08;
inline constexpr u8 DEVSTATE_IO_FROZEN = 0x10;
inline constexpr u8 DEVSTATE_ABORT_TS_OUTSTANDING = 0x40;
inline constexpr u8 DEVSTATE_FAILED = 0x80;

// pal_device_info::ExtdDevState bits.
inline constexpr u32 EXTSTATE_QUERY_TASK = 0x100;
inline constexpr u32 EXTSTATE_QUERY_TASK_SET = 0x400;
inline constexpr u32 EXTSTATE_QUERY_ASYNC_EVENT = 0x1000;
inline constexpr u32 EXTSTATE_ITN_RESET_FAILED = 0x4000;
inline constexpr u32 EXTSTATE_FREEZE_PARENT_PATH = 0x8000;   // bit 15
inline constexpr u32 EXTSTATE_FREEZE_PL_EVENT = 0x10000;     // bit 16
inline constexpr u32 EXTSTATE_FREEZE_AFTER_RESET = 0x20000;  // bit 17
inline constexpr u32 EXTSTATE_FREEZE_NO_PATH = 0x40000;      // bit 18
inline constexpr u32 EXTSTATE_RF_EXIT_MARK = 0x80000;        // bit 19
inline constexpr u32 EXTSTATE_ABORT_TS_WANTED = 0x100000;    // bit 20
inline constexpr u32 EXTSTATE_ITN_RESET_WANTED = 0x200000;   // bit 21
inline constexpr u32 EXTSTATE_FREEZE_REASONS = 0x38000;      // bits 15..17
inline constexpr u32 EXTSTATE_UNFREEZE_CLEARS = 0x78000;     // bits 15..18

// pal_device_info::Flags bits.
inline constexpr u32 DEVFLAG_EXPANDER = 1u << 0;
inline constexpr u32 DEVFLAG_DIRECT_END_DEVICE = 1u << 1;
inline constexpr u32 DEVFLAG_BEHIND_ONBOARD_EXP = 1u << 2;
inline constexpr u32 DEVFLAG_END_DEVICE_OR_SEP = 1u << 3;
inline constexpr u32 DEVFLAG_AT_PERSISTENT_POS = 1u << 4;
inline constexpr u32 DEVFLAG_ONBOARD_EXP = 1u << 6;
inline constexpr u32 DEVFLAG_ENCLOSURE_ID_VALID = 1u << 7;  // the expander block holds it
inline constexpr u32 DEVFLAG_TEMP_INDEX_WAITING = 1u << 9;
// An enclosure processor that keeps its serial output in READ BUFFER buffers 0 and 1, and one
// that refused buffer 1.
inline constexpr u32 DEVFLAG_SEP_SOB = 1u << 11;
inline constexpr u32 DEVFLAG_SEP_SOB_NO_BUFFER1 = 1u << 12;
inline constexpr u32 DEVFLAG_SWITCH_EXP = 1u << 30;
inline constexpr u32 DEVFLAG_UPSTREAM = 1u << 31;
inline constexpr u32 DEVFLAG_FROM_PL = DEVFLAG_SWITCH_EXP | DEVFLAG_UPSTREAM;

// pal_dev_path_info::Flags bits.
inline constexpr u8 PATHFLAG_BEHIND_ONBOARD_EXP = 1u << 0;
inline constexpr u8 PATHFLAG_PARENT_FROZEN = 1u << 1;

// pal_mgr::Flags bits.
inline constexpr u8 MGRFLAG_DISCOVERY_COMPLETE = 1u << 0;
inline constexpr u8 MGRFLAG_DEVICE_DROPPED = 1u << 1;
inline constexpr u8 MGRFLAG_FIFTH_PATH = 1u << 2;
inline constexpr u8 MGRFLAG_CABLING_A = 1u << 3;
inline constexpr u8 MGRFLAG_CABLING_B = 1u << 4;
inline constexpr u8 MGRFLAG_ZONING = 1u << 5;
inline constexpr u8 MGRFLAG_MGMT_CHANGED = 1u << 6;
inline constexpr u8 MGRFLAG_PATH_REMOVED = 1u << 7;

// pal_mgr::AddnlFlags bits.
inline constexpr u32 MGRADDNL_RESET_STARTED = 1u << 0;
inline constexpr u32 MGRADDNL_EXPANDER_ADDED = 1u << 1;
// The devices came through the SAS test layer (a test machine's SAS domain): its expanders and
// SEPs are the topology under test, not a reason to refuse the devices.
inline constexpr u32 MGRADDNL_SAS_TEST_DOMAIN = 1u << 2;

// pal_root::Flags bits.
inline constexpr u32 ROOTFLAG_MISSED_DEVICES = 1u << 0;
inline constexpr u32 ROOTFLAG_SKIP_RESET_RECOVERY = 1u << 1;
inline constexpr u32 ROOTFLAG_RESTARTED = 1u << 2;
inline constexpr u32 ROOTFLAG_DISCOVERY_DISABLED = 1u << 3;

inline constexpr u8 PAL_ADAPTER_FAILED = 1;
inline constexpr u8 PAL_ADAPTER_IN_RESET = 2;

// pal_persistent_exp_info::valid bits.
inline constexpr u8 FEI_VALID = 1u << 0;
inline constexpr u8 FEI_PACKED = 1u << 1;
inline constexpr u8 FEI_WWN_IS_ENCLOSURE = 1u << 2;

struct pal_root;
struct pal_mgr;
struct pal_evt;
struct pal_dev_base_info;

// The request header a physical layer carries, embedded in every physical_request.
struct pal_phy_request;

// ---- records exchanged with the physical layer -------------------------------------------------

// Configuration handed to CallIn.configure.
struct pal_pl_config {
  u32 word0;          // always 1
  u32 ssp_initiator;  // 1: SSP-initiator configuration with all connectors in HBA mode
};

// Phy request of CallIn.set_adapter_phy.
inline constexpr u16 PHYREQ_DISABLE = 0x1000;
inline constexpr u16 PHYREQ_REFUSE_IF_LINKED = 0x4000;
struct pal_phy_setting {
  u32 phy_mask;
  u16 control;
  u8 settings[14];
};

// Controller phy status reported by a physical layer.
struct pal_phy_status {
  u8 phy;
  u8 rate;
};

// Expander phy change reported by a physical layer.
struct pal_exp_phy_status {
  u8 phy;
  u8 rate;
  u8 status;
  u8 routing;
  u8 connector_code;
  u8 connector_index;
  u8 bay;
  u8 reserved;
};

struct pal_log_entry {
  u8 bytes[17];
};

// ---- operation tables --------------------------------------------------------------------------

// Services of the firmware for physical layers.
struct pal_callout {
  void (*log_event)();
  void* (*alloc_memory)(u8 type, u32 size);  // 0 LPRAM (never waits), 1 SHRAM
  void (*free_memory)(u8 type, void* block);
  void* (*mem_convert)(void* address);
  void* empty5;
  u32 (*send_adapter_request)(pal_phy_request* r);
  void (*no_op)();
  void (*pre_lockup_save)(u32 code, u32 detail);
  void (*lock_up)();
  u32 (*pl_init)(pal_root* root, u32 arg);
};

// Operations of a physical layer, reached through the PAL_API_ wrappers. Every slot is optional:
// an empty one answers PAL_NOT_SUPPORTED and changes nothing.
struct pal_callin {
  u32 (*configure)(u8 root_index, const pal_pl_config* cfg);                             // 0
  u32 (*send_request)(pal_root* root, pal_phy_request* r);                               // 1
  u32 (*hw_interrupt)(pal_root* root, u32 vector);                                       // 2
  u32 (*scan_device)(pal_root* root);                                                    // 3
  u32 (*abort_task)(u8 root_index, u64 handle, u16 tag, pal_phy_request* r);             // 4
  u32 (*abort_task_set)(u8 root_index, u64 handle, u16 lun);                             // 5
  u32 (*reset_lu)(u8 root_index, u64 handle, u16 lun);                                   // 6
  u32 (*reset_target)(u8 root_index, u64 handle);                                        // 7
  void* unused8;                                                                         // 8
  u32 (*reset_all_ports)(u32 bus);                                                       // 9
  u32 (*soft_reset_chip)(u8 root_index, u32 arg);                                        // 10
  void* unused11;                                                                        // 11
  u32 (*scan_port)(pal_root* root);                                                      // 12
  u32 (*remove_dev_handle)(pal_root* root, u64 handle);                                  // 13
  u32 (*update_sgpio)(pal_root* root, u64 handle);                                       // 14
  void* (*alloc_request)(pal_root* root);                                                // 15
  u32 (*dump_adapter_info)(u8 root_index);                                               // 16
  u32 (*one_sec_timer)(u8 root_index, u32 arg);                                          // 17
  u32 (*pl_event_handler)(u8 root_index, u32 arg);                                       // 18
  u32 (*shutdown_adapter)(u8 root_index);                                                // 19
  u32 (*disable_adapter)(u8 root_index);                                                 // 20
  u32 (*enable_adapter)(u8 root_index, u32 arg);                                         // 21
  void* unused22;                                                                        // 22
  u32 (*csmi_get_phy_info)(u8 root_index, void* buffer);                                 // 23
  u32 (*csmi_get_link_errors)(u8 root_index, u32 phy, void* buffer);                     // 24
  u32 (*set_adapter_phy)(u8 root_index, const pal_phy_setting* q);                       // 25
  u32 (*it_nexus_reset)(u8 root_index, u64 handle);                                      // 26
  u32 (*clear_task_set)(u8 root_index, u64 handle, u16 lun);                             // 27
  u32 (*query_task)(u8 root_index, u64 handle, u16 tag, pal_phy_request* r, void* out);  // 28
  u32 (*query_task_set)(u8 root_index, u64 handle, u16 lun, void* out);                  // 29
  u32 (*query_async_event)(u8 root_index, u64 handle, u16 lun, pal_phy_request* r,
                           void* out);                                          // 30
  u32 (*get_device_info)(u8 root_index, u64 handle, void* buffer, u32 length);  // 31
  void* unused32[4];                                                            // 32..35
  u32 (*get_log)(u32 log, void** out_buffer, u32* out_length);                  // 36
  u32 (*list_logs)(pal_log_entry* entries, u32 max, u32* out_count);            // 37
};

// Up-calls of a physical layer into the PAL manager, and the platform services a virtual child
// root needs.
struct pal_vcallout {
  pal_dev_index (*add_device)(pal_dev_base_info* b);                                           // 1
  u32 (*pal_hisr)(pal_root* root, pal_phy_request* r);                                         // 2
  void (*set_event)(pal_evt* e);                                                               // 3
  u32 (*assign_cpu_for_device)(u64 handle, u32 n);                                             // 4
  pal_dev_index (*dev_handle_to_index)(u64 handle, u8 root_index);                             // 5
  void (*update_expander_phy_status)(u8 root_index, u64 handle, const pal_exp_phy_status* s);  // 6
  void (*complete_device_task_mgmt)(u8 root_index, u64 handle, u32 ignored, u32 code);         // 7
  void (*set_mem_bar_virt_addr)(u8 chip, u16 bar, void* address);                              // 8
  void (*set_device_state)(u8 root_index, u64 handle, u32 ignored, u8 code);                   // 9
  u32 (*print)(u32 quiet, const char* fmt, ...);                                               // 10
  void (*get_global_lock)();                                                                   // 11
  void (*release_global_lock)();                                                               // 12
  u32 (*is_global_lock_held)();                                                                // 13
  void (*debug_print)(u32 level, const char* fmt, ...);                                        // 14
  void (*stall_execution)(u32 us);                                                             // 15
  void (*update_adapter_phy_status)(u8 root_index, const pal_phy_status* s);                   // 16
  u32 (*timer_create)(void** out_timer, const char* name, void (*expiry)(unsigned long),
                      unsigned long arg, u32 first_us, u32 period_ms, u32 activate);  // 17
  u32 (*request_timer_call)(void* timer, u32 delay);                                  // 18
  void* (*get_virtual_request_buffer)(pal_phy_request* r);                            // 19
  void (*free_virtual_request_buffer)(void* address, u32 count);                      // 20
  u64 (*sys_time_get)();                                                              // 21
  u32 (*get_current_task_id)();                                                       // 22
  u32 (*resume_task)(u32 task_id);                                                    // 23
  u32 (*suspend_current_task)(u32 task_id);                                           // 24
  u32 (*timer_deactivate)(void* timer);                                               // 25
  u32 (*get_vrkd_control_info)(void* destination);                                    // 26
};

// Per-adapter operations of a virtual child root.
struct pal_vcallin {
  u32 (*shutdown_adapter)(pal_root* root);
  u32 (*disable_adapter)(pal_root* root);
  u32 (*enable_adapter)(pal_root* root);
  u32 (*reset_target)(pal_root* root, u64 handle);
  u32 (*hw_interrupt)(pal_root* root, u32 vector);
};

// ---- the root --------------------------------------------------------------------------------

struct pal_root {
  u8 RootIndex;
  u8 AdapterState;
  u8 ChipRev;
  u8 NumMsixVectors;
  void* MemBaseAddr;
  u8 WWN[8];  // the board WWID; root N > 0 has 24 x N added to its last byte
  void* ProtocolRootPtr;
  char PLRev[16];
  char PLOptionRomRev[16];
  u32 PhyEnable;
  pal_mgr* PALMGR;
  u8 MinSupportedLinkRate;
  u8 MaxSupportedLinkRate;
  u16 DevIndex;
  u8 ExtConnection;
  u8 DiscoveryMissedDevices;
  u32 Flags;
  u32 Protocol;
  void* PALDataBuffer;
  pal_callout CallOut;
  pal_callin CallIn;
  u32 InvalidDwordCount[PAL_ROOT_PHY_TABLE_SIZE];
  u32 InvalidDwordTime[PAL_ROOT_PHY_TABLE_SIZE];
  u32 RunningDisparityErrorCount[PAL_ROOT_PHY_TABLE_SIZE];
  u32 LastErrorCheckTime[PAL_ROOT_PHY_TABLE_SIZE];
  u32 ErrorLimit[PAL_ROOT_PHY_TABLE_SIZE];
  u32 PhyStsChgdMap;
  u32 PhySettingPendingMap;
  u32 ErrorEventGeneratedMap;
  u32 vBoardID;
  pal_root* pParentRoot;
  void* pPsaContext;
  pal_root* pNext;
  pal_vcallout vcallout;
  pal_vcallin vCallIn;
  u8 bVirtualRootFlag;
};

// ---- device table ----------------------------------------------------------------------------

struct sata_signature_fis {
  u8 FIS_type;
  u8 int_port;
  u8 status;
  u8 error;
  u8 LBA_low;
  u8 LBA_mid;
  u8 LBA_high;
  u8 device;
  u8 LBA_low_exp;
  u8 LBA_mid_exp;
  u8 LBA_high_exp;
  u8 reserved11;
  u8 sector_count;
  u8 sector_count_exp;
  u8 reserved14[6];
};
static_assert(sizeof(sata_signature_fis) == 20);

struct pal_dev_path_info {
  pal_root* PALRootPtr;
  u64 Handle;
  u16 NumHops;  // 1 = attached to the controller
  u8 RootIndex;
  u8 connector_number;
  u8 WWN[8];  // SAS address as received, most significant byte first
  u32 ErrorPrintedMap[4];
  u32 InvalidDwordCount[4];
  u32 DisparityErrorCount[4];
  u32 LossOfDwordSync[4];
  u32 PhyResetProblem[4];
  u32 LastErrorCheckTime[4];
  u32 ErrorLimit[4];
  u32 LODS_ErrorLimit[4];
  u32 PRP_ErrorLimit[4];
  u32 DevPhyMap[4];     // 128-bit map of the device's phys on this path
  u32 ParentPhyMap[4];  // phys of the parent leading to the device
  u32 CtlrPhyMap;       // controller phys of the route (bit = phy + 24 x root)
  u64 ParentHandle;
  void* EvtPtr;        // pending add event in the ring
  u16 ParentDevIndex;  // PAL_PARENT_CTLR = the controller
  u8 ParentPath;
  u8 ParentPhyRouteAttr;
  u8 Flags;
  u8 Bus;
  u8 TargetID;
  u8 PortIndex;
  u32 PAL_Shim_resv1;
  u32 PAL_Shim_resv2;
  u8 ConnID;
};

struct pal_device_info {
  u32 DevPresStatus;  // 1 present, 0 free
  u8 DeviceType;
  u8 DevState;
  u16 NumPhys;
  u8 PathsPresent;
  u8 PathPresentMap;
  u8 PathFailureMap;
  u8 ActivePath;
  u32 Flags;
  pal_dev_path_info Path[PAL_MAX_PATHS];
  sata_signature_fis SATA_Signature;
  u8 ConnElemIndex;
  u16 QDepth;
  u8 NegLinkRate[PAL_MAX_EXP_PHYS];
  u16 PhytoIndex[PAL_MAX_EXP_PHYS];
  u16 PersistentIndex;
  u8 PersistPosBusy;
  u8 External;
  u32 LF_LastErrTime;
  u32 LF_LastCmdTmOTime;
  u8 LF_ErrCtr;
  u8 LF_ErrPersistCtr;
  u8 ResetRetryCnt;
  u16 TempIndex;
  u32 Time;
  u32 DevResetTime;
  u32 ExtdDevState;
  u8 path_under_reset;
  u32 ioFreezeCountdown;
  u32 UpdateCntr;
};

// What a physical layer reports for a device it found.
struct pal_dev_base_info {
  u8 DeviceType;
  u8 ConnElemIndex;
  u16 NumHops;
  u16 NumPhys;
  u8 WWN[8];
  u32 Flags;
  pal_root* PALRootPtr;
  u32 DevPhyMap[4];
  u32 ParentPhyMap[4];
  sata_signature_fis SATA_Signature;
  u64 ParentHandle;
  u16 ParentDevIndex;  // written by the manager
  u8 ParentPath;       // written by the manager
  u8 ParentPhyRouteAttr;
  u8 PhyRouteAttr[PAL_MAX_EXP_PHYS];
  u8 NegLinkRate[PAL_MAX_EXP_PHYS];
  u64 BoxID;
  u64 Handle;
  u8 Bus;
  u8 TargetID;
  u8 PortIndex;
  u32 PAL_Shim_resv1;
  u32 PAL_Shim_resv2;
};

// Routing bytes of an expander block.
inline constexpr u8 EXP_ROUTE_DIRECT = 0;
inline constexpr u8 EXP_ROUTE_SUBTRACTIVE = 1;  // towards the parent
inline constexpr u8 EXP_ROUTE_VACANT = 0xFE;
inline constexpr u8 EXP_ROUTE_EXCLUDED = 0xFF;

struct pal_exp_phy_desc {
  u8 connector_code;
  u8 connector_index;
  u8 bay;
  u8 reserved;
};

struct pal_exp_info {
  u8 routing[PAL_MAX_EXP_PHYS];
  u16 phy_to_index[PAL_MAX_EXP_PHYS];
  pal_exp_phy_desc phy_desc[PAL_MAX_EXP_PHYS];
  u32 phy_rebaseline_map[4];
  u64 enclosure_id;
  u8 assigned_phy_count;
  u8 box_index;
  char switch_connector_name[PAL_MAX_EXP_PHYS][8];
  // Filled from the expander's SMP answers.
  u8 component_flags;  // EXP_COMPONENT_* bits
  u8 product_class;    // 0, or 2 for the enclosures that need it
  u8 default_bay;      // 0xFF: none
  u8 bay_adjust;       // added to the connector element index for the bay
  // Link error monitoring: baselines of every phy with the tick of each reading, and the phy maps
  // of raised error events and of first errors already printed.
  u32 invalid_dword_count[PAL_MAX_EXP_PHYS];
  u32 invalid_dword_time[PAL_MAX_EXP_PHYS];
  u32 disparity_error_count[PAL_MAX_EXP_PHYS];
  u32 disparity_error_time[PAL_MAX_EXP_PHYS];
  u32 phy_error_event_map[4];
  u32 phy_first_error_map[4];
};

// pal_exp_info::component_flags bits.
inline constexpr u8 EXP_COMPONENT_SPINUP_CHECK = 1u << 1;  // check drives for a stuck NOTIFY

struct pal_persistent_exp_info {
  u8 WWN[8];
  u16 phy_to_index[PAL_MAX_EXP_PHYS];
  u32 update_counter;
  u8 box_index;
  u8 valid;  // FEI_* bits
};

struct pal_onboard_exp_cfg {
  u16 DevIndex;
  u32 ExtPhyMap;
  u32 IntPhyMap;
};

struct phy_controller_settings {
  u16 sasPhyControl;
  u16 sata15PhyControl;
  u16 sata30PhyControl;
};

struct pal_mgr_init_cfg {
  u32 PALRootCount;
  u32 MaxDrivesOnCtlr;
  u32 MaxDirectAttachDevices;
  u8 MgmtDevRatioNum;
  u8 MgmtDevRatioDen;
};

struct pal_mgr {
  pal_root* PALRootPtr[PAL_MAX_ROOTS];
  pal_device_info* PALDeviceInfo;
  pal_exp_info* PALExpInfo[PAL_MAX_DEVICES];
  u64 CtlrExtPhyMap;
  u32 CtlrPhyActiveMap;
  u8 disable_hot_plug_flag;
  u16 SpecVersion;
  u8 PhyMaxAllowedLinkRate[PAL_PHY_TABLE_SIZE];
  u8 PhyNegLinkRate[PAL_PHY_TABLE_SIZE];
  u32 SplEventFilter;
  u8 HostSWType;
  u32 PALRootCount;
  u32 MaxDirectAttachDevices;
  u32 MaxDrivesOnCtlr;
  u32 MaxDriveIndex;
  u32 NumDevDropped;
  u32 DevCount;
  u32 MgmtDevEndIndex;
  u32 ExpInfoStartIndex;
  u32 OE_RsvdIntIndexMap;
  u32 AddnlFlags;
  u32 IoFreezeOutstanding;
  u16 PersistentEntries;
  u16 POSTCompletedDevIndices;
  u16 InitCount;
  u16 NumExpStructs;
  pal_onboard_exp_cfg OECfg;
  phy_controller_settings phyControlSettings[PAL_PHY_TABLE_SIZE];
  u8 Flags;
  u8 MiscControl;
  u8 NextBoxIndex;
  u8 DevPathSelMethod;
  u8 MgmtDevRatioNum;
  u8 MgmtDevRatioDen;
};

// ---- events ----------------------------------------------------------------------------------

inline constexpr u8 PAL_EVT_DEVICE_ADDED = 1;
inline constexpr u8 PAL_EVT_DEVICE_REMOVED = 2;
inline constexpr u8 PAL_EVT_PORT_SCAN = 3;
inline constexpr u8 PAL_EVT_PATH_REMOVED_LOG = 4;
inline constexpr u8 PAL_EVT_PATH_HOT_REMOVAL = 5;
inline constexpr u8 PAL_EVT_RESET_FAILED = 6;
inline constexpr u8 PAL_EVT_BAE = 7;
inline constexpr u8 PAL_EVT_FREEZE_IO = 8;
inline constexpr u8 PAL_EVT_END_FREEZE = 9;
inline constexpr u8 PAL_EVT_EXP_PHY = 10;
inline constexpr u8 PAL_EVT_BROADCAST_EXP = 11;
inline constexpr u8 PAL_EVT_PATH_ADDED = 12;
inline constexpr u8 PAL_EVT_NOTIFY_FIRST = 13;
inline constexpr u8 PAL_EVT_NOTIFY_LAST = 21;

inline constexpr u8 PAL_EVTFLAG_SKIP = 1u << 0;

struct pal_evt {
  u8 Type;
  u8 RootIndex;
  u64 Handle;
  u8 EventSpecific[16];
  u8 Flags;
  u32 RefTime;
  pal_dev_base_info* DevBaseInfo;
};

// SCSI status bytes (physical_request::iop_scsi_status): firmware/runtime/scsi_status.h.
