// The enclosure LED test of the diagnostic queue on a server with a carrier cage (drives 0-3)
// and a backplane-PIC cage (drives 4-7): each pattern it shows is the LED byte of every bay in
// the models (the carriers' register 3, the PIC's registers 40-43), and a stop puts back the
// LEDs the drives had before.
#include <array>
#include <string>
#include <vector>

#include "controller_access.h"
#include "emu/machine/machine.h"
#include "i2c_test.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "kernel/chrdev.h"
#include "kernel/time.h"

namespace {

using i2ctest::i2c_machine;

constexpr u8 BUS_CARRIERS = 5, BUS_PIC = 6;

// The bay byte of each pattern c: green online (0x10), blinking green rebuild (0x40), blue
// locate (0x08), blinking yellow predictive failure (0x02), yellow fault (0x01).
constexpr u8 kBayByte[6] = {0x10, 0x40, 0x08, 0x02 | 0x08, 0x01, 0x02};

class cage_leds : public i2c_machine {
 protected:
  void boot() {
    std::vector<std::string> lines = {"cage = carrier 4", "cage = pic 4",
                                      "i2c.local_nvram = formatted"};
    for (u32 d = 0; d < 8; ++d)
      lines.push_back("drive = " + std::to_string(d / 4) + ":" + std::to_string(d % 4) +
                      " size=64M memory serial=LED" + std::to_string(d));
    ASSERT_EQ(start({.lines = lines}), 0u);
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ));
  }
  std::array<u8, 8> bay_leds() {
    auto l = fabric().lock();
    std::array<u8, 8> out{};
    for (unsigned s = 0; s < 4; ++s) out[s] = fabric().carrier(BUS_CARRIERS, s)->dev->regs[3];
    for (unsigned b = 0; b < 4; ++b) out[4 + b] = fabric().backplane_pic(BUS_PIC)->dev->regs[40 + b];
    return out;
  }
  // One enclosure LED test entry queued; the first detail word of its record (the pattern code).
  u32 enclosure_led(u16 subtest) {
    file* dev = ztest::wait_for_controller_device();
    EXPECT_NE(dev, nullptr);
    if (!dev) return 0xFFFF;
    const std::vector<u8> entry = {15, 0, static_cast<u8>(subtest), static_cast<u8>(subtest >> 8),
                                   0,  0, 0, 0};
    ztest::passthru_answer a = ztest::passthru(
        dev, {}, {0x27, 0, 0, 0, 0, 0, 0x42, 0, 0xD1, 1}, CISS_XFER_WRITE, entry, 600);
    EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
    a = ztest::passthru(dev, {}, {0x26, 0, 0, 0, 0, 0, 0x42, 0, 0xD3, 0}, CISS_XFER_READ,
                        std::vector<u8>(36, 0), 600);
    chrdev_release(dev);
    EXPECT_GE(a.data.size(), 8u);
    if (a.data.size() < 8) return 0xFFFF;
    EXPECT_EQ(a.data[0], 15);
    EXPECT_EQ(a.data[1], 0);
    return static_cast<u32>(a.data[4] | a.data[5] << 8);
  }
};

TEST_F(cage_leds, each_pattern_lights_every_bay_and_a_stop_gives_the_drives_their_leds_back) {
  boot();
  if (HasFatalFailure()) return;
  const std::array<u8, 8> before = bay_leds();
  for (u32 i = 0; i < 6; ++i) {
    const u32 code = enclosure_led(1);
    ASSERT_NE(code, 0xFFFFu);
    // The code names the pattern: c / 2 + 0x80 (c mod 2).
    const u32 c = (code & 0x7F) * 2 + (code & 0x80 ? 1 : 0);
    ASSERT_LT(c, 6u) << code;
    SCOPED_TRACE("pattern " + std::to_string(c));
    std::array<u8, 8> want{};
    want.fill(kBayByte[c]);
    EXPECT_EQ(bay_leds(), want);
  }
  (void)enclosure_led(16);
  EXPECT_EQ(bay_leds(), before) << "the stop puts back each drive's own LEDs";
}

}  // namespace
