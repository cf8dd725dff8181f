// Field-description tables of the PAL's records for the structure dumper.
#include <cstddef>
#include <type_traits>

#include "firmware/pal/pal_diag.h"

namespace {

template <class F>
constexpr u16 count_of() {
  return std::is_array_v<F> ? static_cast<u16>(std::extent_v<F>) : 1;
}
template <class F>
constexpr u32 width_of() {
  return static_cast<u32>(sizeof(std::remove_extent_t<F>));
}

}  // namespace

#define PAL_FIELD(T, f)                                             \
  {                                                                 \
#f, count_of < decltype(T::f)>(), width_of < decltype(T::f)>(), \
        static_cast < u32>(offsetof(T, f)), nullptr                 \
  }
#define PAL_FIELD_END \
  { nullptr, 0, 0, 0, nullptr }

const field_desc_record pal_mgr_fields[] = {
    PAL_FIELD(pal_mgr, PALRootPtr),
    PAL_FIELD(pal_mgr, PALDeviceInfo),
    PAL_FIELD(pal_mgr, CtlrExtPhyMap),
    PAL_FIELD(pal_mgr, CtlrPhyActiveMap),
    PAL_FIELD(pal_mgr, disable_hot_plug_flag),
    PAL_FIELD(pal_mgr, SpecVersion),
    PAL_FIELD(pal_mgr, PhyMaxAllowedLinkRate),
    PAL_FIELD(pal_mgr, PhyNegLinkRate),
    PAL_FIELD(pal_mgr, SplEventFilter),
    PAL_FIELD(pal_mgr, HostSWType),
    PAL_FIELD(pal_mgr, PALRootCount),
    PAL_FIELD(pal_mgr, MaxDirectAttachDevices),
    PAL_FIELD(pal_mgr, MaxDrivesOnCtlr),
    PAL_FIELD(pal_mgr, MaxDriveIndex),
    PAL_FIELD(pal_mgr, NumDevDropped),
    PAL_FIELD(pal_mgr, DevCount),
    PAL_FIELD(pal_mgr, MgmtDevEndIndex),
    PAL_FIELD(pal_mgr, ExpInfoStartIndex),
    PAL_FIELD(pal_mgr, OE_RsvdIntIndexMap),
    PAL_FIELD(pal_mgr, AddnlFlags),
    PAL_FIELD(pal_mgr, IoFreezeOutstanding),
    PAL_FIELD(pal_mgr, PersistentEntries),
    PAL_FIELD(pal_mgr, POSTCompletedDevIndices),
    PAL_FIELD(pal_mgr, InitCount),
    PAL_FIELD(pal_mgr, NumExpStructs),
    PAL_FIELD(pal_mgr, Flags),
    PAL_FIELD(pal_mgr, MiscControl),
    PAL_FIELD(pal_mgr, NextBoxIndex),
    PAL_FIELD(pal_mgr, DevPathSelMethod),
    PAL_FIELD(pal_mgr, MgmtDevRatioNum),
    PAL_FIELD(pal_mgr, MgmtDevRatioDen),
    PAL_FIELD_END,
};

const field_desc_record pal_root_fields[] = {
    PAL_FIELD(pal_root, RootIndex),
    PAL_FIELD(pal_root, AdapterState),
    PAL_FIELD(pal_root, ChipRev),
    PAL_FIELD(pal_root, NumMsixVectors),
    PAL_FIELD(pal_root, MemBaseAddr),
    PAL_FIELD(pal_root, WWN),
    PAL_FIELD(pal_root, ProtocolRootPtr),
    PAL_FIELD(pal_root, PLRev),
    PAL_FIELD(pal_root, PLOptionRomRev),
    PAL_FIELD(pal_root, PhyEnable),
    PAL_FIELD(pal_root, MinSupportedLinkRate),
    PAL_FIELD(pal_root, MaxSupportedLinkRate),
    PAL_FIELD(pal_root, DevIndex),
    PAL_FIELD(pal_root, ExtConnection),
    PAL_FIELD(pal_root, DiscoveryMissedDevices),
    PAL_FIELD(pal_root, Flags),
    PAL_FIELD(pal_root, Protocol),
    PAL_FIELD(pal_root, InvalidDwordCount),
    PAL_FIELD(pal_root, RunningDisparityErrorCount),
    PAL_FIELD(pal_root, LastErrorCheckTime),
    PAL_FIELD(pal_root, ErrorLimit),
    PAL_FIELD(pal_root, PhyStsChgdMap),
    PAL_FIELD(pal_root, PhySettingPendingMap),
    PAL_FIELD(pal_root, ErrorEventGeneratedMap),
    PAL_FIELD(pal_root, vBoardID),
    PAL_FIELD(pal_root, bVirtualRootFlag),
    PAL_FIELD_END,
};

const field_desc_record pal_dev_path_info_fields[] = {
    PAL_FIELD(pal_dev_path_info, PALRootPtr),
    PAL_FIELD(pal_dev_path_info, Handle),
    PAL_FIELD(pal_dev_path_info, NumHops),
    PAL_FIELD(pal_dev_path_info, RootIndex),
    PAL_FIELD(pal_dev_path_info, connector_number),
    PAL_FIELD(pal_dev_path_info, WWN),
    PAL_FIELD(pal_dev_path_info, ErrorPrintedMap),
    PAL_FIELD(pal_dev_path_info, InvalidDwordCount),
    PAL_FIELD(pal_dev_path_info, DisparityErrorCount),
    PAL_FIELD(pal_dev_path_info, LossOfDwordSync),
    PAL_FIELD(pal_dev_path_info, PhyResetProblem),
    PAL_FIELD(pal_dev_path_info, LastErrorCheckTime),
    PAL_FIELD(pal_dev_path_info, ErrorLimit),
    PAL_FIELD(pal_dev_path_info, LODS_ErrorLimit),
    PAL_FIELD(pal_dev_path_info, PRP_ErrorLimit),
    PAL_FIELD(pal_dev_path_info, DevPhyMap),
    PAL_FIELD(pal_dev_path_info, ParentPhyMap),
    PAL_FIELD(pal_dev_path_info, CtlrPhyMap),
    PAL_FIELD(pal_dev_path_info, ParentHandle),
    PAL_FIELD(pal_dev_path_info, ParentDevIndex),
    PAL_FIELD(pal_dev_path_info, ParentPath),
    PAL_FIELD(pal_dev_path_info, ParentPhyRouteAttr),
    PAL_FIELD(pal_dev_path_info, Flags),
    PAL_FIELD(pal_dev_path_info, Bus),
    PAL_FIELD(pal_dev_path_info, TargetID),
    PAL_FIELD(pal_dev_path_info, PortIndex),
    PAL_FIELD(pal_dev_path_info, ConnID),
    PAL_FIELD_END,
};

const field_desc_record pal_device_info_fields[] = {
    PAL_FIELD(pal_device_info, DevPresStatus),
    PAL_FIELD(pal_device_info, DeviceType),
    PAL_FIELD(pal_device_info, DevState),
    PAL_FIELD(pal_device_info, NumPhys),
    PAL_FIELD(pal_device_info, PathsPresent),
    PAL_FIELD(pal_device_info, PathPresentMap),
    PAL_FIELD(pal_device_info, PathFailureMap),
    PAL_FIELD(pal_device_info, ActivePath),
    PAL_FIELD(pal_device_info, Flags),
    {"Path", PAL_MAX_PATHS, sizeof(pal_dev_path_info),
     static_cast<u32>(offsetof(pal_device_info, Path)), pal_dev_path_info_fields},
    PAL_FIELD(pal_device_info, SATA_Signature),
    PAL_FIELD(pal_device_info, ConnElemIndex),
    PAL_FIELD(pal_device_info, QDepth),
    PAL_FIELD(pal_device_info, NegLinkRate),
    PAL_FIELD(pal_device_info, PhytoIndex),
    PAL_FIELD(pal_device_info, PersistentIndex),
    PAL_FIELD(pal_device_info, PersistPosBusy),
    PAL_FIELD(pal_device_info, External),
    PAL_FIELD(pal_device_info, LF_LastErrTime),
    PAL_FIELD(pal_device_info, LF_LastCmdTmOTime),
    PAL_FIELD(pal_device_info, LF_ErrCtr),
    PAL_FIELD(pal_device_info, LF_ErrPersistCtr),
    PAL_FIELD(pal_device_info, ResetRetryCnt),
    PAL_FIELD(pal_device_info, TempIndex),
    PAL_FIELD(pal_device_info, Time),
    PAL_FIELD(pal_device_info, DevResetTime),
    PAL_FIELD(pal_device_info, ExtdDevState),
    PAL_FIELD(pal_device_info, path_under_reset),
    PAL_FIELD(pal_device_info, ioFreezeCountdown),
    PAL_FIELD(pal_device_info, UpdateCntr),
    PAL_FIELD_END,
};

const field_desc_record pal_dev_base_info_fields[] = {
    PAL_FIELD(pal_dev_base_info, DeviceType),   PAL_FIELD(pal_dev_base_info, ConnElemIndex),
    PAL_FIELD(pal_dev_base_info, NumHops),      PAL_FIELD(pal_dev_base_info, NumPhys),
    PAL_FIELD(pal_dev_base_info, WWN),          PAL_FIELD(pal_dev_base_info, Flags),
    PAL_FIELD(pal_dev_base_info, PALRootPtr),   PAL_FIELD(pal_dev_base_info, DevPhyMap),
    PAL_FIELD(pal_dev_base_info, ParentPhyMap), PAL_FIELD(pal_dev_base_info, SATA_Signature),
    PAL_FIELD(pal_dev_base_info, ParentHandle), PAL_FIELD(pal_dev_base_info, ParentDevIndex),
    PAL_FIELD(pal_dev_base_info, ParentPath),   PAL_FIELD(pal_dev_base_info, ParentPhyRouteAttr),
    PAL_FIELD(pal_dev_base_info, PhyRouteAttr), PAL_FIELD(pal_dev_base_info, NegLinkRate),
    PAL_FIELD(pal_dev_base_info, BoxID),        PAL_FIELD(pal_dev_base_info, Handle),
    PAL_FIELD(pal_dev_base_info, Bus),          PAL_FIELD(pal_dev_base_info, TargetID),
    PAL_FIELD(pal_dev_base_info, PortIndex),    PAL_FIELD_END,
};

const field_desc_record pal_evt_fields[] = {
    PAL_FIELD(pal_evt, Type),        PAL_FIELD(pal_evt, RootIndex),
    PAL_FIELD(pal_evt, Handle),      PAL_FIELD(pal_evt, EventSpecific),
    PAL_FIELD(pal_evt, Flags),       PAL_FIELD(pal_evt, RefTime),
    PAL_FIELD(pal_evt, DevBaseInfo), PAL_FIELD_END,
};
