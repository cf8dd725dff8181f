// A backplane PIC as the firmware reads it over the backplane: its register image read whole
// (and handed back in part), the cage set-up over it (the bootloader flag, the firmware bytes,
// the product string, the box number, the installed bays), the activity one-shot, the fault LED
// and the dead-drive check, and a drive's arrival or removal. The PIC's bytes come from the
// input, answered from memory behind the backplane layer.
//
// Input: u8 flags (bit 0 the cage's backplane NVRAM is cached as a PIC cage's, bit 1 an arrival,
// bit 2 a removal), u8 size of the register read, u8 handle of the register read (from the
// PIC's first), u8 drive, u8 transfer that fails (0: none), u8 LED byte, then the PIC's 64
// register bytes.
#include <array>
#include <cstring>
#include <vector>

#include "cage_bench.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/rtos.h"

namespace {

using zfuzz::cage::dev;

constexpr u8 CACHED = 0x01, ARRIVAL = 0x02, REMOVAL = 0x04;
constexpr u8 MAX_BOX_NUMBER = 8;

struct run {
  u8 flags = 0, size = 0, drive = 0, led = 0;
  u32 handle = 0;
  // What the work saw.
  u32 read_ok = 0;
  std::vector<u8> read;
  std::array<u8, 4> leds{};
  u32 oneshot = 0;
  SAS_ENCLOSURE_DATA box{};
};
run r;

// In PARSE: the PIC's readers, in the order set-up, the LED task and hot plug use them.
void work() {
  r.read.assign(r.size, 0);
  r.read_ok = get_brisq_pic_registers(r.handle, r.read.empty() ? nullptr : r.read.data(), r.size);
  {
    mrv_guard lock;
    drive_params[r.drive].init_failure_reason = 0;
    drive_params[r.drive].i2c_device_id = static_cast<u8>(I2C_BP_PIC_FIRST);
    sas_enclosure[0].brisq_pic_in_bootloader = 0;
  }
  brisq_set_led_state(r.drive, r.led);
  std::memcpy(r.leds.data(), &dev.pic[BQ_REG_LED], r.leds.size());
  r.oneshot = get_brisq_oneshot_val(r.drive);
  {
    mrv_guard lock;
    if (r.flags & CACHED) {
      bp_data_cache[0].valid = 1;
      bp_data_cache[0].handle = 0;
      bp_data_cache[0].nvram[BPN_TYPE] = BP_TYPE_PIC;
    }
    SAS_ENCLOSURE_DATA& b = sas_enclosure[0];
    b.bay_count = I2C_BP_BAYS_PER_GROUP;
    b.drive_installed_map = 0;
    b.brisq_pic_in_bootloader = 0;
  }
  init_brisq_bkpl_enclosure(0, 0, 0);
  {
    mrv_guard lock;
    r.box = sas_enclosure[0];
    drive_params[r.drive].init_failure_reason = TRAY_REASON_NO_LINK;
  }
  brisq_check_for_new_dead_drive(r.drive);
  if (r.flags & ARRIVAL) brisq_update_enclosure_drive_presentmap(r.drive, ENCL_DRIVE_INSERTED);
  if (r.flags & REMOVAL) brisq_update_enclosure_drive_presentmap(r.drive, ENCL_DRIVE_REMOVED);
}

zfuzz::cage::bench* bench = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bench = zfuzz::cage::bench::start("backplane_pic", work);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  zfuzz::input in(data, size);
  r = {};
  r.flags = in.byte();
  r.size = in.byte();
  r.handle = I2C_BP_PIC_FIRST + in.byte() % 8;
  r.drive = in.byte() % 4;
  dev = {};
  dev.fail_at = in.byte();
  r.led = in.byte();
  const auto regs = in.view(dev.pic.size());
  std::memcpy(dev.pic.data(), regs.data(), regs.size());
  const auto image = dev.pic;

  bench->one();

  if (dev.fail_at != 0 && dev.fail_at <= dev.transfers) return 0;
  // The register read: a PIC's handle and a size of 1 to the register count; the image's first
  // bytes.
  const bool pic = r.handle < I2C_BP_HANDLES;
  const bool read_fits = pic && r.size >= 1 && r.size <= BQ_REGISTERS;
  if (r.read_ok != (read_fits ? 1u : 0u)) __builtin_trap();
  if (read_fits && std::memcmp(r.read.data(), image.data(), r.size) != 0) __builtin_trap();
  // The LED byte lands in the drive's own LED register, the others untouched.
  for (u32 i = 0; i < r.leds.size(); ++i)
    if (r.leds[i] != (i == r.drive ? r.led : image[BQ_REG_LED + i])) __builtin_trap();
  if (r.oneshot != ((image[BQ_REG_ONESHOT] >> r.drive) & 1u)) __builtin_trap();
  // The set-up's record of the box, from the image's bytes.
  const SAS_ENCLOSURE_DATA& b = r.box;
  const u8 number = image[BQ_REG_BOX];
  if (b.box_on_port != (number >= 1 && number <= MAX_BOX_NUMBER ? number : 0)) __builtin_trap();
  if (b.brisq_pic_in_bootloader != (image[BQ_REG_STATUS] & 1u)) __builtin_trap();
  if (b.brisq_pic_application_firmware_version != image[BQ_REG_APP_FW] ||
      b.brisq_pic_bootloader_firmware_version != image[BQ_REG_BOOT_FW] ||
      b.brisq_pic_type != image[BQ_REG_TYPE])
    __builtin_trap();
  if (std::memchr(b.brisq_pic_product_string, 0, sizeof b.brisq_pic_product_string) == nullptr ||
      std::memcmp(b.brisq_pic_product_string, &image[BQ_REG_ID], BQ_ID_SIZE - 1) != 0)
    __builtin_trap();
  if ((b.drive_installed_map & 0xF) != (image[BQ_REG_INSTALL] & 0xF)) __builtin_trap();
  return 0;
}
