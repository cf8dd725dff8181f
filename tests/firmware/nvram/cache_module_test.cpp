// The cache module description from the SPD: the DRAM size by the DDR3 and DDR4 rules, the
// module type from the signature, the manufacturing block of a tusk module, and its accessors.
#include <string>
#include <vector>

#include "interface/resource_info.h"
#include "nvram_fixture.h"

namespace nvtest {
namespace {

class cache_module_test : public nvram_test {
 protected:
  // One host memory region, so that the HAL answers region queries and the module is described.
  void SetUp() override {
    nvram_test::SetUp();
    raid_resource_inf.region_count = 1;
    raid_resource_inf.regions[0] = {0x10000000, 64u << 20, 0x40000000, RAID_REGION_TYPE_HOST, 0};
  }
  void spd(const std::vector<u8>& image) { device(NV_HANDLE_SPD) = image; }
};

TEST_F(cache_module_test, ddr3_tusk_module_is_described_with_its_dimm_block) {
  cache_module_init();
  const std::string out = fresh();
  EXPECT_NE(out.find("DDR3 SPD: 8192 MiB (bus width=0x40, density=0x1000, dev_width=0x8, "
                     "ranks=0x2)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(dram_dimm_size_MiB(), 8192u);
  EXPECT_EQ(cache_module_type(), CACHE_MODULE_TUSK);
  EXPECT_STREQ(cache_module_type_ascii(static_cast<int>(cache_module_type())), "Tusk");
  EXPECT_EQ(cache_module_fbwc_solution(), 1u);
  EXPECT_EQ(cache_module_has_nvram(), 1);
  EXPECT_EQ(cache_module_power_source_valid(), 1);
  EXPECT_NE(out.find("DIMM Manufacturer Info\n"
                     "   DRAM                           = Micron rev B\n"
                     "   Registered Buffer              = Not applicable, U-DIMM rev A\n"
                     "   PCB Vendor                     = Tripod\n"
                     "No data preservation hardware present\n\n"),
            std::string::npos)
      << out;
  // No platform id on this platform: the mated controller is left as it is.
  EXPECT_NE(out.find("Unable to determine current mated controller.\n"), std::string::npos);
  EXPECT_EQ(device_writes(NV_HANDLE_CACHE_NVRAM), 0u);
  EXPECT_EQ(cache_module_firmware_flashable(0x113), 0u);
  EXPECT_EQ(cache_module_firmware_flashable(0x114), 1u);
  EXPECT_EQ(cache_module_backup_power_type(), 1);
  EXPECT_EQ(cache_module_recover_from_backup_failure(), -1);
  EXPECT_NE(fresh().find("Cache module recovery functionality not available\n"), std::string::npos);
}

struct spd_case {
  const char* name;
  std::vector<u8> image;
  u32 size_mib;
  u32 type;
  const char* line;
};
void PrintTo(const spd_case& c, std::ostream* os) { *os << c.name; }

class spd_decode : public cache_module_test, public ::testing::WithParamInterface<spd_case> {};

TEST_P(spd_decode, size_type_and_lines) {
  spd(GetParam().image);
  cache_module_init();
  const std::string out = fresh();
  EXPECT_EQ(dram_dimm_size_MiB(), GetParam().size_mib);
  EXPECT_EQ(cache_module_type(), GetParam().type);
  EXPECT_NE(out.find(GetParam().line), std::string::npos) << out;
}

emu::spd_spec with(void (*change)(emu::spd_spec&)) {
  emu::spd_spec s;
  change(s);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    modules, spd_decode,
    ::testing::Values(
        spd_case{"unknown_density", emu::build_spd_ddr3(with([](auto& s) { s.density_code = 8; })), 0,
                 CACHE_MODULE_TUSK, "Unknown DDR module size in SPD density=0x8\n"},
        spd_case{"unknown_density_alert", emu::build_spd_ddr3(with([](auto& s) { s.density_code = 8; })),
                 0, CACHE_MODULE_TUSK, "Failed retrieving SPD over i2C\n"},
        spd_case{"ddr4_has_no_signature",
                 emu::build_spd_ddr4(with([](auto& s) { s.ranks_code = 0; s.device_width_code = 2; })),
                 2048, CACHE_MODULE_UNKNOWN,
                 "DDR4 SPD: 2048 MiB (bus width=0x40, density=0x1000, dev_width=0x10, ranks=0x1)\n"},
        spd_case{"signature_6c_is_unknown", emu::build_spd_ddr3(with([](auto& s) { s.signature = 0x6C; })),
                 8192, CACHE_MODULE_UNKNOWN, "Found 0 MiB of cache memory\n"},
        spd_case{"marrowlight", emu::build_spd_ddr3(with([](auto& s) { s.signature = 0x6D; })), 8192,
                 CACHE_MODULE_MARROWLIGHT, "DDR3 SPD: 8192 MiB"},
        spd_case{"tusk_elpida_inphi",
                 emu::build_spd_ddr3(with([](auto& s) {
                   s.mfg_info = {'E', 'B', 'P', 'C', 'M', 'A', 'I', 0, 'T'};
                 })),
                 8192, CACHE_MODULE_TUSK,
                 "   DRAM                           = Elpida rev B\n"
                 "   Registered Buffer              = INPHI rev C\n"
                 "   PCB Vendor                     = Tripod\n"},
        spd_case{"unsupported_type", [] { auto i = emu::build_spd_ddr3(); i[2] = 0x07; return i; }(),
                 8192, CACHE_MODULE_UNKNOWN, "Unsupported DRAM type 0x7\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(cache_module_test, tusk_grade_and_unreadable_spd) {
  spd(emu::build_spd_ddr3(
      with([](auto& s) { s.mfg_info = {'E', 'B', 'P', 'C', 'M', 'A', 'I', 0, 'T'}; })));
  cache_module_init();
  EXPECT_EQ(cache_module_grade(), 1);
  EXPECT_EQ(cache_module_reg_buf_mfg(), 'P');
  EXPECT_EQ(cache_module_pcb_vendor(), 'T');

  // No SPD at all: no type, no services, the rest of the start goes on.
  cm = {};
  ddr_info = {};
  spd({});
  cache_module_init();
  EXPECT_EQ(cache_module_has_nvram(), 0);
  EXPECT_EQ(cache_module_fbwc_solution(), 0u);
  EXPECT_EQ(dram_init(), -1);
  EXPECT_EQ(cache_module_firmware_flashable(0), 1u);  // no module type: every version
}

TEST_F(cache_module_test, complete_nvram_start_with_a_tusk_module_reads_its_nvram) {
  cache_module_init();
  fresh();
  nvram_init();
  const std::string out = fresh();
  EXPECT_NE(out.find("Cache NVRAM: cnv_flags=0x00, lifetime read_errs=0 write_errs=0, "
                     "perm_disable=0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Cache Manufacturing Data:\n"), std::string::npos) << out;

  // An unreadable cache NVRAM is answered by writing a zero image with its checksum.
  restart();
  device(NV_HANDLE_CACHE_NVRAM)[3] ^= 0x40;
  nvram_init();
  EXPECT_EQ(device_writes(NV_HANDLE_CACHE_NVRAM), 1u);
  EXPECT_EQ(sum8(device(NV_HANDLE_CACHE_NVRAM), 0, 128), 0);
  EXPECT_EQ(device(NV_HANDLE_CACHE_NVRAM)[3], 0);
}

}  // namespace
}  // namespace nvtest
