// PCI identities of the functions this system serves and the board ids built from them.
//
// One table, shared by the driver glue (id tables, board-id classes), the board model (variant
// selection by subsystem id) and the machine description (which functions a server carries).
// The maker's vendor ids, device ids and subsystem ids are this system's own settings: they were
// chosen once, outside any range a known device uses, so an emulated function is never mistaken
// for real hardware. The chipset AHCI ids are the ones the driver's AHCI table names.
//
// A board id is the 32-bit word (subsystem device id << 16) | subsystem vendor id; a device id
// word is (device id << 16) | vendor id.
#pragma once

#include <array>
#include <string_view>

#include "kernel/types.h"

namespace hw {

// ---- vendor ids ----------------------------------------------------------------------------
inline constexpr u16 PCI_VENDOR_QX_ADAPTER = 0xE7A0;  // the maker's adapter vendor id
inline constexpr u16 PCI_VENDOR_QX_BOARD = 0xE7A1;    // the maker's board (subsystem) vendor id
inline constexpr u16 PCI_VENDOR_CHIPSET = 0x8086;     // the chipset's SATA controllers
// Any board whose subsystem vendor is this one counts as a SAS board.
inline constexpr u16 PCI_SUBVENDOR_SAS_CLASS = 0x1000;

// ---- the maker's functions -------------------------------------------------------------------
inline constexpr u16 PCI_DEVICE_QX_SWRAID_ADAPTER = 0x0A51;  // software-RAID adapter
inline constexpr u16 PCI_SUBDEVICE_QX_SWRAID_ADAPTER = 0x3A51;
inline constexpr u16 PCI_DEVICE_QX_CACHE_ADAPTER = 0x0C51;  // cache adapter
inline constexpr u16 PCI_SUBDEVICE_QX_CACHE_ADAPTER = PCI_DEVICE_QX_CACHE_ADAPTER;
inline constexpr u16 PCI_DEVICE_QX_SAS_CONTROLLER = 0x0D51;  // the test board's SAS controller
inline constexpr u16 PCI_SUBDEVICE_QX_SAS_CONTROLLER = 0x3D51;

// ---- chipset AHCI functions (device ids of the driver's AHCI table) --------------------------
inline constexpr u16 PCI_DEVICE_AHCI_8_PORT_A = 0xA107;
inline constexpr u16 PCI_DEVICE_AHCI_8_PORT_B = 0xA106;
inline constexpr u16 PCI_DEVICE_AHCI_6_PORT = 0x8D06;
inline constexpr u16 PCI_DEVICE_AHCI_4_PORT = 0x8D66;

// ---- subsystem device ids of the board identities (subsystem vendor PCI_VENDOR_QX_BOARD,
// except the virtual board, which is the adapter's own subsystem id) -----------------------------
inline constexpr u16 PCI_SUBDEVICE_TOLVAN_LSI_EMBEDDED = 0x3B01;
inline constexpr u16 PCI_SUBDEVICE_TOLVAN_LSI_BLADE = 0x3B02;
inline constexpr u16 PCI_SUBDEVICE_TOLVAN_AHCI_1 = 0x3B11;
inline constexpr u16 PCI_SUBDEVICE_TOLVAN_AHCI_2 = 0x3B12;
inline constexpr u16 PCI_SUBDEVICE_TOLVAN_AHCI_3 = 0x3B13;
inline constexpr u16 PCI_SUBDEVICE_WEXIL_AHCI_6 = 0x3C06;
inline constexpr u16 PCI_SUBDEVICE_WEXIL_AHCI_4 = 0x3C04;
inline constexpr u16 PCI_SUBDEVICE_WEXIL_AHCI_8 = 0x3C08;

inline constexpr u32 pci_board_id(u16 subvendor, u16 subdevice) {
  return (static_cast<u32>(subdevice) << 16) | subvendor;
}
inline constexpr u32 pci_device_id_word(u16 vendor, u16 device) {
  return (static_cast<u32>(device) << 16) | vendor;
}
inline constexpr u16 board_id_subvendor(u32 board_id) { return static_cast<u16>(board_id); }
inline constexpr u16 board_id_subdevice(u32 board_id) { return static_cast<u16>(board_id >> 16); }

// ---- board ids -------------------------------------------------------------------------------
inline constexpr u32 BOARD_ID_TOLVAN_LSI_EMBEDDED =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_TOLVAN_LSI_EMBEDDED);
inline constexpr u32 BOARD_ID_TOLVAN_LSI_BLADE =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_TOLVAN_LSI_BLADE);
inline constexpr u32 BOARD_ID_TOLVAN_AHCI_1 =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_TOLVAN_AHCI_1);
inline constexpr u32 BOARD_ID_TOLVAN_AHCI_2 =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_TOLVAN_AHCI_2);
inline constexpr u32 BOARD_ID_TOLVAN_AHCI_3 =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_TOLVAN_AHCI_3);
inline constexpr u32 BOARD_ID_WEXIL_AHCI_6 =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_WEXIL_AHCI_6);
inline constexpr u32 BOARD_ID_WEXIL_AHCI_4 =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_WEXIL_AHCI_4);
inline constexpr u32 BOARD_ID_WEXIL_AHCI_8 =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_WEXIL_AHCI_8);
// The software-RAID adapter of the multi-adapter build: the virtual board.
inline constexpr u32 BOARD_ID_WEXIL_VIRTUAL =
    pci_board_id(PCI_VENDOR_QX_ADAPTER, PCI_SUBDEVICE_QX_SWRAID_ADAPTER);
// Not a board identity of the board model; the glue's record allocation refuses it.
inline constexpr u32 BOARD_ID_CACHE_ADAPTER =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_QX_CACHE_ADAPTER);

// The SAS controller is a storage function beside the AHCI ones, not a board identity.
inline constexpr u32 BOARD_ID_SAS_CONTROLLER =
    pci_board_id(PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_QX_SAS_CONTROLLER);

// ---- the nine board identities ---------------------------------------------------------------
enum class board_platform : u8 { tolvan, wexil };
enum class board_class : u8 { lsi, ahci_6, ahci_4, ahci_8, virtual_board };

struct board_identity {
  u32 board_id;
  board_platform platform;
  board_class cls;
  bool primary;            // wexil: the function that may carry the firmware alone
  std::string_view model;  // model text of the variant; empty where the variant has none
  std::string_view role;   // short role name, for listings and machine descriptions
};

inline constexpr std::array<board_identity, 9> board_identities{{
    {BOARD_ID_TOLVAN_LSI_EMBEDDED, board_platform::tolvan, board_class::lsi, false, "Tarnb",
     "tolvan-lsi-embedded"},
    {BOARD_ID_TOLVAN_LSI_BLADE, board_platform::tolvan, board_class::lsi, false, "Tarnb",
     "tolvan-lsi-blade"},
    {BOARD_ID_TOLVAN_AHCI_1, board_platform::tolvan, board_class::ahci_6, false, "Tarna",
     "tolvan-ahci-1"},
    {BOARD_ID_TOLVAN_AHCI_2, board_platform::tolvan, board_class::ahci_6, false, "Tarna",
     "tolvan-ahci-2"},
    {BOARD_ID_TOLVAN_AHCI_3, board_platform::tolvan, board_class::ahci_6, false, "Tarna",
     "tolvan-ahci-3"},
    {BOARD_ID_WEXIL_AHCI_6, board_platform::wexil, board_class::ahci_6, true, "Tarnc",
     "wexil-ahci-6"},
    {BOARD_ID_WEXIL_AHCI_4, board_platform::wexil, board_class::ahci_4, false, "", "wexil-ahci-4"},
    {BOARD_ID_WEXIL_AHCI_8, board_platform::wexil, board_class::ahci_8, true, "Tarnc",
     "wexil-ahci-8"},
    {BOARD_ID_WEXIL_VIRTUAL, board_platform::wexil, board_class::virtual_board, false, "Tarnc",
     "wexil-virtual"},
}};

// Model texts of the variants that the board model installs.
inline constexpr std::string_view BOARD_MODEL_TARNA = "Tarna";
inline constexpr std::string_view BOARD_MODEL_TARNB = "Tarnb";
inline constexpr std::string_view BOARD_MODEL_TARNC = "Tarnc";
inline constexpr std::string_view BOARD_MODEL_TARNC_6 = "Tarnc-6*";  // stand-alone wexil 6-port
// Board name the glue gives both adapter kinds.
inline constexpr std::string_view BOARD_NAME_ADAPTER = "Tarnc";

inline constexpr const board_identity* find_board_identity(u32 board_id) {
  for (const board_identity& b : board_identities)
    if (b.board_id == board_id) return &b;
  return nullptr;
}

// ---- PCI id rows of the three drivers (vendor, device, subvendor, subdevice) ------------------
struct pci_id_row {
  u16 vendor, device, subvendor, subdevice;
};

inline constexpr pci_id_row PCI_ROW_SWRAID_ADAPTER{
    PCI_VENDOR_QX_ADAPTER, PCI_DEVICE_QX_SWRAID_ADAPTER, PCI_VENDOR_QX_ADAPTER,
    PCI_SUBDEVICE_QX_SWRAID_ADAPTER};
inline constexpr pci_id_row PCI_ROW_CACHE_ADAPTER{PCI_VENDOR_QX_BOARD, PCI_DEVICE_QX_CACHE_ADAPTER,
                                                  PCI_VENDOR_QX_BOARD,
                                                  PCI_SUBDEVICE_QX_CACHE_ADAPTER};
inline constexpr pci_id_row PCI_ROW_SAS_CONTROLLER{PCI_VENDOR_QX_ADAPTER, PCI_DEVICE_QX_SAS_CONTROLLER,
                                                   PCI_VENDOR_QX_BOARD,
                                                   PCI_SUBDEVICE_QX_SAS_CONTROLLER};
inline constexpr std::array<pci_id_row, 4> PCI_ROWS_AHCI{{
    {PCI_VENDOR_CHIPSET, PCI_DEVICE_AHCI_8_PORT_A, PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_WEXIL_AHCI_8},
    {PCI_VENDOR_CHIPSET, PCI_DEVICE_AHCI_8_PORT_B, PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_WEXIL_AHCI_8},
    {PCI_VENDOR_CHIPSET, PCI_DEVICE_AHCI_6_PORT, PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_WEXIL_AHCI_6},
    {PCI_VENDOR_CHIPSET, PCI_DEVICE_AHCI_4_PORT, PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_WEXIL_AHCI_4},
}};

// PCI class codes (base class, subclass, programming interface) the models present.
inline constexpr u32 PCI_CLASS_SWRAID_ADAPTER = 0x010400;  // mass storage, RAID
inline constexpr u32 PCI_CLASS_CACHE_ADAPTER = 0x058000;   // memory controller, other
inline constexpr u32 PCI_CLASS_AHCI = 0x010601;            // mass storage, SATA, AHCI 1.0
inline constexpr u32 PCI_CLASS_SAS_CONTROLLER = 0x010700;  // mass storage, SAS

// Static checks on the choices above: the identities are distinct, the virtual board is the
// adapter's own subsystem id, and none of the maker's ids falls into the SAS class by accident.
namespace detail {
constexpr bool board_ids_distinct() {
  for (size_t i = 0; i < board_identities.size(); ++i)
    for (size_t j = i + 1; j < board_identities.size(); ++j)
      if (board_identities[i].board_id == board_identities[j].board_id) return false;
  for (const board_identity& b : board_identities)
    if (b.board_id == BOARD_ID_CACHE_ADAPTER || b.board_id == BOARD_ID_SAS_CONTROLLER) return false;
  return true;
}
}  // namespace detail
static_assert(detail::board_ids_distinct());
static_assert(BOARD_ID_WEXIL_VIRTUAL ==
              pci_board_id(PCI_ROW_SWRAID_ADAPTER.subvendor, PCI_ROW_SWRAID_ADAPTER.subdevice));
static_assert(PCI_VENDOR_QX_ADAPTER != PCI_SUBVENDOR_SAS_CLASS &&
              PCI_VENDOR_QX_BOARD != PCI_SUBVENDOR_SAS_CLASS);
// get_secondary_adapter_ssid answers 0x1234 for an index past the list; no board may equal it.
static_assert(find_board_identity(0x1234) == nullptr);

}  // namespace hw
