// HAL start, PCI identity from configuration images, memory regions and the cache-memory start.
#include <cstring>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_init.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/xrram.h"
#include "hal_test.h"
#include "hw/pci_ids.h"
#include "kernel/dma.h"

namespace {

using haltest::hal_test;

constexpr u32 ADAPTER_DEVICE_WORD =
    hw::pci_device_id_word(hw::PCI_VENDOR_QX_ADAPTER, hw::PCI_DEVICE_QX_SWRAID_ADAPTER);

TEST_F(hal_test, hal_start_copies_the_resources_and_fills_the_chip_parameters) {
  haltest::set_resources(hw::BOARD_ID_WEXIL_VIRTUAL);
  raid_resource_inf.primary_adapter[0].msix_vectors = 4;
  raid_resource_inf.flags = HAL_RESOURCE_FLAG_WRITE_CACHE;
  u32 chips = 0;
  hal_pal_params* params = nullptr;
  EXPECT_EQ(hal_start_from_resources(&chips, &params), 0u);
  EXPECT_EQ(chips, 1u);
  ASSERT_EQ(params, g_PAL_params);
  EXPECT_EQ(params[0].board_id, hw::BOARD_ID_WEXIL_VIRTUAL);
  EXPECT_EQ(params[0].bar_count, 1u);
  EXPECT_EQ(params[0].bar_virt[0], raid_resource_inf.primary_adapter[0].register_base);
  EXPECT_EQ(params[0].bar_phys[0], raid_resource_inf.primary_adapter[0].register_phys);
  EXPECT_EQ(params[0].msix_vectors, 4);
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_WRITE_CACHE_SUPPORTED, SW_RAID_WRITE_CACHE_SUPPORTED);
  EXPECT_EQ(GetPCISubsystemID(), hw::BOARD_ID_WEXIL_VIRTUAL);
  EXPECT_EQ(GetPCIDeviceID(), ADAPTER_DEVICE_WORD);
  EXPECT_EQ(output().find("DEBUG ASSERT"), std::string::npos);
}

TEST_F(hal_test, more_than_one_chip_stops_the_firmware_with_19) {
  haltest::set_resources(hw::BOARD_ID_WEXIL_VIRTUAL);
  raid_resource_inf.controller_count = 2;
  EXPECT_FALSE(run_may_lock_up([] {
    u32 chips;
    hal_pal_params* p;
    hal_start_from_resources(&chips, &p);
  }));
  EXPECT_EQ(current_lockup_code.load(), 0x13u);
}

// Asking for the ids before the HAL start has collected the resources must not cache a 0 that
// every later board test would read.
TEST_F(hal_test, ids_asked_before_the_hal_start_are_not_cached) {
  haltest::set_resources(hw::BOARD_ID_WEXIL_AHCI_6);
  EXPECT_EQ(GetPCISubsystemID(), 0u);
  EXPECT_NE(output().find("DEBUG ASSERT: raid resource record collected before the PCI ids"),
            std::string::npos);
  u32 chips;
  hal_pal_params* p;
  hal_start_from_resources(&chips, &p);
  EXPECT_EQ(GetPCISubsystemID(), hw::BOARD_ID_WEXIL_AHCI_6);
}

TEST_F(hal_test, bridge_info_from_the_adapters_configuration_space) {
  u8 cfg[256];
  emu::swraid_adapter_desc d;
  d.link_speed = 2;
  d.link_width = 4;
  emu::swraid_adapter_config(d, cfg);
  haltest::set_config_ids(cfg, ADAPTER_DEVICE_WORD, hw::BOARD_ID_WEXIL_VIRTUAL);
  hal_bridge_info b;
  hal_bridge_info_from_config(&b, cfg, sizeof cfg, cfg, sizeof cfg);
  EXPECT_EQ(b.vendor_id, hw::PCI_VENDOR_QX_ADAPTER);
  EXPECT_EQ(b.device_id, hw::PCI_DEVICE_QX_SWRAID_ADAPTER);
  EXPECT_EQ(b.subsystem_id, hw::PCI_SUBDEVICE_QX_SWRAID_ADAPTER);
  EXPECT_EQ(b.pm_cap_id, 0x01);
  EXPECT_EQ(b.pcie_cap_id, 0x10);
  EXPECT_EQ(b.link_status & 0xF, 2) << "current speed code";
  EXPECT_EQ((b.link_status >> 4) & 0x3F, 4) << "negotiated width";
  EXPECT_EQ(b.second_link_status, b.link_status);
}

// A capability list that loops, or points past the image, ends inside the image.
TEST_F(hal_test, capability_walk_stays_inside_the_image_and_stops_after_48_hops) {
  u8 cfg[256] = {};
  cfg[0x06] = 0x10;  // status: capability list
  cfg[0x34] = 0x40;
  cfg[0x40] = 0x05;  // MSI, next 0x48
  cfg[0x41] = 0x48;
  cfg[0x48] = 0x09;  // vendor specific, back to 0x40
  cfg[0x49] = 0x40;
  hal_bridge_info b;
  hal_bridge_info_from_config(&b, cfg, sizeof cfg, cfg, sizeof cfg);
  EXPECT_EQ(b.pm_cap_id, 0);
  EXPECT_EQ(b.pcie_cap_id, 0);
  // A PCI Express capability whose registers would run past the image reads zeroes beyond it.
  cfg[0x34] = 0xF8;
  cfg[0xF8] = 0x10;
  cfg[0xF9] = 0x00;
  cfg[0xFA] = 0x02;
  cfg[0xFC] = 0x11;
  hal_bridge_info_from_config(&b, cfg, sizeof cfg, nullptr, 0);
  EXPECT_EQ(b.pcie_cap_id, 0x10);
  EXPECT_EQ(b.pcie_capabilities, 0x0002);
  EXPECT_EQ(b.device_capabilities, 0x11u);
  EXPECT_EQ(b.link_status, 0);
  cfg[0x34] = 0xFF;  // the next-pointer byte itself lies outside
  hal_bridge_info_from_config(&b, cfg, sizeof cfg, nullptr, 0);
  EXPECT_EQ(b.pcie_cap_id, 0);
}

TEST_F(hal_test, memory_regions_by_index_and_type) {
  haltest::set_resources(hw::BOARD_ID_WEXIL_VIRTUAL);
  raid_resource_info& r = raid_resource_inf;
  r.region_count = 3;
  r.regions[0] = {0x10000000, 64u << 20, 0x40000000, RAID_REGION_TYPE_HOST};
  r.regions[1] = {0x20000000, 32u << 20, 0x50000000, RAID_REGION_TYPE_HOST};
  r.regions[2] = {0x30000000, 4096, 0x60000000, RAID_REGION_TYPE_MGMT};
  u32 chips;
  hal_pal_params* p;
  hal_start_from_resources(&chips, &p);
  u8 count = 0;
  hal_mem_region m;
  EXPECT_EQ(HAL_API_RAM_GetMemInfo(0, &count, &m), 0u);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(m.virt, 0x10000000u);
  EXPECT_EQ(m.size_kib, 65536u);
  EXPECT_EQ(m.phys, 0u);
  EXPECT_EQ(m.bus_width, 64);
  EXPECT_EQ(HAL_API_RAM_GetMemInfo(1, &count, &m), 0u);
  EXPECT_EQ(m.phys, 0x50000000u);
  EXPECT_EQ(m.flags, 0u);
  EXPECT_EQ(HAL_API_RAM_GetMemInfo(2, &count, &m), 0u);
  EXPECT_EQ(m.flags, HAL_MEM_MGMT_WINDOW);
  EXPECT_EQ(m.size_kib, 4u);
  EXPECT_EQ(HAL_API_RAM_GetMemInfo(3, &count, &m), 1u);
  EXPECT_EQ(m.virt, 0u);
  // A cache adapter adds its region to the count; without a 512 MiB hand-off it stays empty.
  raid_resource_inf.cache_adapter.mem_size = 256u << 20;
  EXPECT_EQ(HAL_API_RAM_GetMemInfo(3, &count, &m), 0u);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(m.flags, 0u);
  EXPECT_EQ(m.size_kib, 0u);
}

TEST_F(hal_test, cache_memory_start_without_cache_memory) {
  // The transfer-buffer allocator that the start builds, as start-up places it.
  static std::vector<u8> xrram(1u << 20);
  set_xrram_start_address(xrram.data());
  set_xrram_size_in_bytes(static_cast<u32>(xrram.size()));
  // And the shared memory the signature block comes from.
  static std::vector<u8> controller_memory(SHRAM_HANDOVER_SIZE + SHRAM_SIZE);
  SHRAM_START = controller_memory.data();
  SHRAM_Init();
  haltest::set_resources(hw::BOARD_ID_WEXIL_VIRTUAL);
  raid_resource_info& r = raid_resource_inf;
  r.region_count = 2;
  r.regions[0] = {0x10000000, 64u << 20, 0x40000000, RAID_REGION_TYPE_HOST};
  r.regions[1] = {0x20000000, 32u << 20, 0x50000000, RAID_REGION_TYPE_HOST};
  u32 chips;
  hal_pal_params* p;
  hal_start_from_resources(&chips, &p);
  const u16 flags_before = sw_raid_feature_flags;
  EXPECT_EQ(XOR_Init_Tolvan(0), 0u);
  const std::string out = output();
  EXPECT_NE(out.find("Initializing XRRAM, DMA/XOR Engine, FBWC...\n"), std::string::npos);
  EXPECT_NE(out.find("HAL RAM Not Found\n"), std::string::npos);
  EXPECT_NE(out.find("XOR Verify: PASSED!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("initializing Green Backup layer...\n"), std::string::npos);
  EXPECT_EQ(out.find("Found "), std::string::npos);
  EXPECT_EQ(out.find("wcxc_ram_start"), std::string::npos);
  EXPECT_EQ(sw_raid_feature_flags, flags_before);
  EXPECT_EQ(wcxc_ram_size, 0u);
  EXPECT_EQ(rc_ram_size, 32u << 20);
  EXPECT_EQ(rc_ram_start, 0x20000000u);
  EXPECT_EQ(rc_ram_phys_start, 0x50000000u);
  EXPECT_EQ(cache_meta_start, rc_ram_start) << "the metadata area falls back to the read cache";
  EXPECT_EQ(memory_module, 2u);
  EXPECT_EQ(xor_multiplier_shift, 224);
  EXPECT_EQ(xor_multiplier_shift_mask, 0xFFu);
  ASSERT_NE(cache_name, nullptr);
  EXPECT_EQ(std::string(cache_name, CACHE_NAME_SIZE), "This is the signature for a cache board!");
  // A restart repeats the start without a second signature block.
  char* first = cache_name;
  XOR_Init_Tolvan(1);
  EXPECT_NE(output().find("Re-initializing XRRAM, DMA/XOR Engine, FBWC...\n"), std::string::npos);
  EXPECT_EQ(cache_name, first);
}

TEST_F(hal_test, fixed_answers_of_this_platform) {
  EXPECT_EQ(HAL_API_RAM_Init(), 2u);
  EXPECT_EQ(HAL_API_FBWC_Flash_SetCacheRegionForBackup(0), 1u);
  EXPECT_EQ(HAL_API_FBWC_Flash_GetStatus(nullptr), 0u);
  EXPECT_EQ(HAL_API_FBWC_Flash_StartErase(), 0u);
  EXPECT_EQ(HAL_API_FBWC_Flash_EnablePreservation(), 0u);
  EXPECT_EQ(HAL_API_FBWC_Flash_Format(), 0u);
  EXPECT_NE(output().find("HAL_API_FBWC_Flash_Format: Unsupported function.\n"), std::string::npos);
  SetInitPCIParams(2, 1);
  EXPECT_EQ(init_pci_link_speed, 2u);
  EXPECT_EQ(init_pci_de_emphasis, 1u);
}

TEST_F(hal_test, bridge_moves_only_host_memory_the_host_mapped_for_that_direction) {
  struct row {
    const char* name;
    int mapping;  // a dma_data_direction, or -1 for none
    u32 mapped_bytes;
    u32 flags;
    u32 count;
    bool moves;
  };
  const row rows[] = {
      {"into the controller from a to-device mapping", DMA_TO_DEVICE, 64, HAL_HOST_XFER_FROM_HOST,
       64, true},
      {"to the host into a from-device mapping", DMA_FROM_DEVICE, 64, HAL_HOST_XFER_TO_HOST, 64,
       true},
      {"both ways through a bidirectional mapping", DMA_BIDIRECTIONAL, 64, HAL_HOST_XFER_FROM_HOST,
       64, true},
      {"never-mapped memory, in", -1, 0, HAL_HOST_XFER_FROM_HOST, 64, false},
      {"never-mapped memory, out", -1, 0, HAL_HOST_XFER_TO_HOST, 64, false},
      {"a to-device mapping the controller would write", DMA_TO_DEVICE, 64, HAL_HOST_XFER_TO_HOST,
       64, false},
      {"a from-device mapping the controller would read", DMA_FROM_DEVICE, 64,
       HAL_HOST_XFER_FROM_HOST, 64, false},
      {"a range running past the mapping", DMA_BIDIRECTIONAL, 32, HAL_HOST_XFER_FROM_HOST, 64,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<u8> host(64), controller(64);
    for (u32 i = 0; i < 64; ++i) {
      host[i] = static_cast<u8>(0x40 + i);
      controller[i] = static_cast<u8>(0x80 + i);
    }
    const std::vector<u8> host_before = host, controller_before = controller;
    dma_addr_t bus = DMA_MAPPING_ERROR;
    if (r.mapping >= 0) {
      bus = dma_map_single(nullptr, host.data(), r.mapped_bytes,
                           static_cast<dma_data_direction>(r.mapping));
      ASSERT_FALSE(dma_mapping_error(nullptr, bus));
    }
    const u64 host_bus = reinterpret_cast<u64>(host.data());  // bus address = host address
    const u64 ctl = reinterpret_cast<u64>(controller.data());
    const bool in = r.flags == HAL_HOST_XFER_FROM_HOST;
    const u32 rc = in ? HAL_API_Bridge_HostXfer(r.flags, ctl, host_bus, r.count)
                      : HAL_API_Bridge_HostXfer(r.flags, host_bus, ctl, r.count);
    if (r.mapping >= 0)
      dma_unmap_single(nullptr, bus, r.mapped_bytes, static_cast<dma_data_direction>(r.mapping));
    if (r.moves) {
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(in ? controller : host, in ? host_before : controller_before);
    } else {
      EXPECT_EQ(rc, HAL_HOST_XFER_FAILED);
      EXPECT_EQ(controller, controller_before) << "nothing moved";
      EXPECT_EQ(host, host_before) << "nothing moved";
    }
  }
}

TEST_F(hal_test, bridge_reaches_a_reserved_region_through_its_bus_address) {
  // A region the machine reserves lives elsewhere in host memory than its bus address says.
  constexpr u64 REGION_BUS = 0x900000000000ull;  // beyond any user-space host address
  std::vector<u8> backing(4096, 0);
  dma_space_add_region(REGION_BUS, backing.size(), backing.data());
  const u8 out[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(HAL_API_Bridge_HostXfer(HAL_HOST_XFER_TO_HOST, REGION_BUS + 100,
                                    reinterpret_cast<u64>(out), sizeof out),
            0u);
  EXPECT_EQ(std::memcmp(backing.data() + 100, out, sizeof out), 0);
  u8 in[4] = {};
  EXPECT_EQ(HAL_API_Bridge_HostXfer(HAL_HOST_XFER_FROM_HOST, reinterpret_cast<u64>(in),
                                    REGION_BUS + 100, sizeof in),
            0u);
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
  // Past the region's end is no longer memory the host set aside.
  EXPECT_EQ(HAL_API_Bridge_HostXfer(HAL_HOST_XFER_FROM_HOST, reinterpret_cast<u64>(in),
                                    REGION_BUS + backing.size() - 2, sizeof in),
            HAL_HOST_XFER_FAILED);
  dma_space_remove_region(REGION_BUS);
  EXPECT_EQ(HAL_API_Bridge_HostXfer(HAL_HOST_XFER_FROM_HOST, reinterpret_cast<u64>(in),
                                    REGION_BUS + 100, sizeof in),
            HAL_HOST_XFER_FAILED);
}

}  // namespace
