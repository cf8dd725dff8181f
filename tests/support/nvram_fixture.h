// The virtual board with its NV devices as byte images: the board layer started as start-up
// starts it, the working images and shadows cleared, and helpers to run console commands.
#pragma once

#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "emu/i2c/images.h"
#include "firmware/board/board.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/nvram/nvram.h"
#include "hal_test.h"
#include "hw/i2c_addresses.h"
#include "hw/pci_ids.h"
#include "nv_double.h"

namespace nvtest {

// Sum modulo 256 over the half-open range [from, to); there is no bounds check, so the caller's
// image must reach `to`.
inline u8 sum8(const std::vector<u8>& bytes, u32 from, u32 to) {
  u32 s = 0;
  for (u32 i = from; i < to; ++i) s += bytes[i];
  return static_cast<u8>(s);
}

// Both checksums of a local NVRAM image at the start of the device, as the firmware sets them.
inline void reseal(std::vector<u8>& d) {
  // Each checksum byte is zeroed first so that its old value stays out of the sum. If bytes 6 to
  // 254 add up to 0x34 modulo 256, byte 255 becomes 0xCC and the range sums to 0. Byte 255 must be
  // settled before byte 4094, because the second range includes it.
  d[255] = 0;
  d[255] = static_cast<u8>(0u - sum8(d, 6, 256));
  d[4094] = 0;
  d[4094] = static_cast<u8>(0u - sum8(d, 6, 4096));
}

// The working images, counters and board records are globals, so SetUp resets them for each case
// and TearDown puts back the values a test may have changed.
class nvram_test : public haltest::hal_test {
 protected:
  void SetUp() override {
    haltest::hal_test::SetUp();
    reset_devices();
    std::memset(local_nvram_contents, 0, sizeof local_nvram_contents);
    std::memset(local_nvram, 0, sizeof local_nvram);
    std::memset(cache_nvram_contents, 0, sizeof cache_nvram_contents);
    std::memset(cache_nvram, 0, sizeof cache_nvram);
    cache_nvram_contents_updated = 0;
    cache_nvram_load_status = 0;
    local_nvram_device_writes = 0;
    cache_nvram_device_writes = 0;
    cm = {};
    ddr_info = {};
    // Saved before the board starts, for TearDown to restore.
    saved_board_mfg_ = board_mfg_data;
    saved_cache_mfg_ = cache_mfg_data;
    haltest::set_resources(hw::BOARD_ID_WEXIL_VIRTUAL,
                           {hw::BOARD_ID_WEXIL_AHCI_6, hw::BOARD_ID_WEXIL_AHCI_4});
    haltest::start_board();
    redundant_ = info.redundant_local_nvram;
    // The images go in after start_board, so a device read through the double during the board's
    // start returns 0.
    device(NV_HANDLE_BOOTSTRAP) =
        emu::build_bootstrap_image(emu::bootstrap_spec_for_board(hw::BOARD_ID_WEXIL_VIRTUAL));
    device(NV_HANDLE_LOCAL_NVRAM) = emu::build_local_nvram_image();
    device(NV_HANDLE_CACHE_NVRAM) = emu::build_cache_nvram_image();
    device(NV_HANDLE_SPD) = emu::build_spd_ddr3();
    output();
  }
  void TearDown() override {
    info.redundant_local_nvram = redundant_;
    board_mfg_data = saved_board_mfg_;
    cache_mfg_data = saved_cache_mfg_;
    set_manufacturing_nvram_format(0);
    haltest::hal_test::TearDown();
  }

  // Output since the last call.
  std::string fresh() {
    // Relies on output() returning the whole text so far: with 10 characters seen and 25 now, the
    // last 15 are returned.
    const std::string all = output();
    std::string s = all.substr(seen_);
    seen_ = all.size();
    return s;
  }

  int cli(const char* command, std::initializer_list<const char*> args = {}) {
    return cli_in("local_nvram", command, args);
  }
  // Returns -1000, without calling a handler, when the group has no such command.
  int cli_in(const char* group, const char* command, std::initializer_list<const char*> args = {}) {
    const cli_cmd* c = cli_find_command(group, nullptr, command);
    if (!c) return -1000;
    std::vector<std::string> words{command};
    for (const char* a : args) words.emplace_back(a);
    // Pointers are taken only once `words` is complete, since its growth could move the strings.
    // The command is argv[0] and the closing null is not counted: two arguments give argc 3 and a
    // null argv[3].
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return c->handler(static_cast<int>(words.size()), argv.data());
  }

  // A restart of the controller: the working images and shadows are gone, the devices stay.
  void restart() {
    // Nothing is reloaded here, and the load status, write counters and pending marks keep their
    // values.
    std::memset(local_nvram_contents, 0, sizeof local_nvram_contents);
    std::memset(local_nvram, 0, sizeof local_nvram);
    std::memset(cache_nvram_contents, 0, sizeof cache_nvram_contents);
    std::memset(cache_nvram, 0, sizeof cache_nvram);
  }

  std::vector<u8>& local_device() { return device(NV_HANDLE_LOCAL_NVRAM); }

  // `base` selects a copy further into the image, which must hold base + 4096 bytes. The second
  // sum stops before byte 4095, and the last check requires that byte to be 0, so together they
  // cover the range reseal() sums.
  void expect_sealed(const std::vector<u8>& image, u32 base = 0) {
    EXPECT_EQ(sum8(image, base + 6, base + 256), 0);
    EXPECT_EQ(sum8(image, base + 6, base + 4095), 0);
    EXPECT_EQ(image[base + 4095], 0);
  }

 private:
  mfg_data saved_board_mfg_{};
  mfg_data saved_cache_mfg_{};
  // Length of the output already handed out by fresh().
  size_t seen_ = 0;
  u8 redundant_ = 0;
};

}  // namespace nvtest
