// Console commands that reach the board and the drives on a booted machine, typed through the
// pass-through channel as an operator's would: the I2C devices by bus and address and the platform
// image, checked against the device models' own bytes; a rebuild forced from the console onto a
// mirror member whose image was spoiled, checked on the image files against the test's layout
// model.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../bkgnd/rebuild_fixture.h"
#include "console_lines.h"
#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "hw/i2c_addresses.h"
#include "kernel/log.h"

namespace {

// The virtual board (with its I2C devices) and one drive, the firmware started.
class console_board : public console_on<ztest::driver_machine_test> {
 protected:
  void SetUp() override {
    console_on<ztest::driver_machine_test>::SetUp();
    boot_and_load({"drive = 0:0 size=64M memory"}, "CONSOLE_ECHO");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 120 * HZ, log_mark_));
    // The driver's scan of the started controller logs its own lines: it ends before the cases
    // read a console line's answer from the log.
    ASSERT_TRUE(
        klog_wait_for("zorva[0-9]+: (No )?device changes detected", 120 * HZ, log_mark_));
    ASSERT_NE(machine_->adapter(), nullptr) << "the board has no I2C devices";
  }
};

// The bytes of a byte dump, after each line's offset label.
std::vector<u8> dumped_bytes(const std::vector<std::string>& lines) {
  std::vector<u8> out;
  const std::regex label(R"(^ *0x[0-9A-F]{4}: ((?:[0-9A-F]{2} )+).*$)");
  for (const std::string& l : lines) {
    std::smatch m;
    if (!std::regex_match(l, m, label)) continue;
    std::istringstream in(m[1].str());
    std::string b;
    while (in >> b) out.push_back(static_cast<u8>(std::stoul(b, nullptr, 16)));
  }
  return out;
}

// A direct write sends the value's bytes most significant first to the device at the bus and
// address, a direct read shows the device's bytes; what no device of the controller's table
// holds is not written.
TEST_F(console_board, hal_i2c_direct_commands_reach_the_local_nvram_by_bus_and_address) {
  ASSERT_NE(machine_->adapter(), nullptr);
  emu::i2c_fabric& f = machine_->adapter()->fabric;
  const u8 bus = hw::I2C_BUS_ENGINE, nv = hw::I2C_ADDR_LOCAL_NVRAM;
  auto device = [&](u32 at, u32 n) {
    const std::vector<u8> all = emu::i2c_device_contents(f, bus, nv);
    return std::vector<u8>(all.begin() + at, all.begin() + at + n);
  };

  EXPECT_EQ(run("hal i2c direct_write 0 0xA4 100 0x1F00 0xCAFEF00D 4"),
            std::vector<std::string>{"I2C write Succeeded"});
  EXPECT_EQ(device(0x1F00, 4), (std::vector<u8>{0xCA, 0xFE, 0xF0, 0x0D}));
  EXPECT_EQ(run("hal i2c direct_write 0 0xA4 100 0x1F10 0x1234"),
            std::vector<std::string>{"I2C write Succeeded"});
  EXPECT_EQ(device(0x1F10, 2), (std::vector<u8>{0x34, 0xFF})) << "one byte by default";

  std::vector<u8> mark(20);
  for (u32 i = 0; i < mark.size(); ++i) mark[i] = static_cast<u8>(0x31 * i + 7);
  emu::i2c_device_fill(f, bus, nv, 0x1E00, mark);
  const std::vector<std::string> r = run("hal i2c direct_read 0 0xA4 100 0x1E00 20");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front(), "Successful read of 20 bytes:") << joined(r);
  EXPECT_EQ(dumped_bytes(r), mark) << joined(r);

  // Refused writes leave the device as it was.
  const std::vector<u8> whole = emu::i2c_device_contents(f, bus, nv);
  struct refused {
    const char* line;
    const char* answer;  // a part of a line of the answer
  };
  for (const refused x : {
           refused{"hal i2c direct_write 0 0x50 100 0 1 1", "no device of the controller's I2C table"},
           refused{"hal i2c direct_write 0 0xA4 100 0x1FFE 0x01020304 4",
                   "no device of the controller's I2C table"},
           refused{"hal i2c direct_write 0 0xA4 100 0 1 9", "size needs to be between 1 and 8"},
           refused{"hal i2c direct_write 0 0xA4 100 0 1 0", "size needs to be between 1 and 8"},
           refused{"hal i2c direct_write 0 0x1A4 100 0 1 1", "Bus and address are 0 to 0xFF"},
           refused{"hal i2c direct_write 0 0xA4 100 0", "   Usage:  hal i2c direct_write <bus>"},
       }) {
    const std::vector<std::string> got = run(x.line);
    EXPECT_TRUE(has_sub(got, x.answer)) << x.line << ":\n" << joined(got);
  }
  EXPECT_EQ(emu::i2c_device_contents(f, bus, nv), whole) << "a refused write reached the device";

  EXPECT_TRUE(has(run("hal i2c direct_read 0 0xA4 100 0 0"), "   Invalid length"));
  EXPECT_TRUE(has(run("hal i2c direct_read 0 0xA4 100 0 5000"), "   Length must be 1 to 4096"));
  EXPECT_TRUE(has(run("hal i2c direct_read 0 0xA4 100 0"),
                  "   Usage:  hal i2c direct_read <bus> <addr> <timeout> <offset> <len>"));
  EXPECT_TRUE(has_sub(run("hal i2c direct_read 0 0x50 100 0 4"), "I2C read failed (0x"))
      << "no device answers there";
}

// The platform image the display dumps is the bootstrap NVRAM's: its bytes lie there in one piece.
TEST_F(console_board, platform_nvram_dumps_the_bootstrap_image) {
  const std::vector<std::string> out = run("show platform_nvram");
  const std::vector<u8> shown = dumped_bytes(out);
  ASSERT_FALSE(shown.empty()) << joined(out);
  const std::vector<u8> nv = emu::i2c_device_contents(machine_->adapter()->fabric,
                                                      hw::I2C_BUS_ENGINE,
                                                      hw::I2C_ADDR_BOOTSTRAP_NVRAM);
  EXPECT_NE(std::search(nv.begin(), nv.end(), shown.begin(), shown.end()), nv.end())
      << joined(out);
}

// ---- a rebuild forced from the console -------------------------------------------------------

class console_rebuild : public console_on<rebuild_machine> {};

// A mirror member whose blocks were spoiled behind the controller's back is rebuilt from its copy
// once the console forces it: the rebuild runs, the unit is OK again, and the member's image holds
// the mirror's data.
TEST_F(console_rebuild, force_rebuild_rewrites_a_spoiled_mirror_member_from_its_copy) {
  const level_case raid1{"raid1", 2, 2, 1, 2, 1};
  start(raid1.members);
  if (HasFatalFailure()) return;
  constexpr u32 WRITTEN = 3000;
  make_unit(raid1, WRITTEN);
  if (HasFatalFailure()) return;
  // Member 1's copy of the first strips is spoiled on its image.
  put_image(1, DATA_OFFSET, std::vector<u8>(u64{4} * STRIP * BLOCK, 0xA5));
  const u64 mark = klog_last_seq();
  const std::vector<std::string> out = run("test force_rebuild 1");
  EXPECT_FALSE(has_sub(out, "Cannot force")) << joined(out);
  ASSERT_TRUE(klog_wait_for("^Starting rebuild U00 D001 ", 300 * HZ, mark)) << "no rebuild started";
  ASSERT_TRUE(klog_wait_for("^Ending rebuild U00 D001 status=0x0$", 600 * HZ, mark))
      << "the rebuild did not end well";
  ASSERT_TRUE(wait_state(OK, 60)) << "the unit is " << int(state_now()) << ", not OK";
  expect_reads_back(0, WRITTEN);
  stop();
  expect_member_rebuilt(1, 1);
  expect_member_rebuilt(0, 0);
}

}  // namespace
