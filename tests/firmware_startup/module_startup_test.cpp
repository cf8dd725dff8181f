// Start-up and stop of the firmware as the driver module runs them on a booted machine.
#include <cstring>
#include <string>

#include "kernel/hostmem.h"
#include "ztest.h"

namespace {

constexpr u64 BIOS_TABLE_OFFSET = 0x100;
constexpr u64 XFER_PHYS = 0x40000000;
constexpr u32 XFER_SIZE = 64u << 20;

void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void put64(u8* p, u64 v) {
  put32(p, static_cast<u32>(v));
  put32(p + 4, static_cast<u32>(v >> 32));
}

// The BIOS area with an entry point and one controller-resource record naming the transfer
// buffer, as a server's firmware lays them out.
void add_firmware_tables(u64 xfer_phys, u32 xfer_size) {
  auto* bios = static_cast<u8*>(
      hostmem_add_region(BIOS_AREA_START, BIOS_AREA_END - BIOS_AREA_START, "bios", hostmem_kind::rom));
  ASSERT_NE(bios, nullptr);
  u8* t = bios + BIOS_TABLE_OFFSET;
  u32 n = 0;
  // Type 229: head of 20 bytes, one 16-byte entry {"$XFB", address, size}.
  t[n + 0] = 229;
  t[n + 1] = 36;
  std::memcpy(t + n + 20, "$XFB", 4);
  put64(t + n + 24, xfer_phys);
  put32(t + n + 32, xfer_size);
  n += 36 + 2;  // no strings: two zero bytes
  t[n + 0] = 127;  // end of table
  t[n + 1] = 4;
  n += 4 + 2;
  u8* ep = bios;
  std::memcpy(ep, "_SM_", 4);
  ep[5] = 0x1F;
  std::memcpy(ep + 16, "_DMI_", 5);
  ep[0x16] = static_cast<u8>(n);
  ep[0x17] = static_cast<u8>(n >> 8);
  put32(ep + 0x18, static_cast<u32>(BIOS_AREA_START + BIOS_TABLE_OFFSET));
  u8 sum = 0;
  for (u32 i = 0; i < 0x1F; ++i) sum = static_cast<u8>(sum + ep[i]);
  ep[4] = static_cast<u8>(-sum);
  if (xfer_size) {
    ASSERT_NE(hostmem_add_region(xfer_phys, xfer_size, "xfer", hostmem_kind::reserved), nullptr);
  }
}

class module_startup : public ztest::machine_test {
 protected:
  void TearDown() override {
    ztest::machine_test::TearDown();
    hostmem_remove_all();
  }
  emu::machine& boot_default() {
    emu::machine_desc d;
    d.clock = clock_mode::virt;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    return boot(d);
  }
  ztest::temp_dir dir_;
};

TEST_F(module_startup, prints_the_sequence) {
  add_firmware_tables(XFER_PHYS, XFER_SIZE);
  boot_default();
  for (const auto& l : klog_lines_since(log_mark_)) std::fprintf(stderr, "LOG %s\n", l.text.c_str());
}

}  // namespace
