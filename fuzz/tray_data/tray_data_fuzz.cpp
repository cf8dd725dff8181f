// A drive carrier as the firmware reads it over the backplane: the authentication exchange (the
// firmware and type bytes, the challenge read back, the response), the register block and the
// box number it gives, the tray EEPROM through its paged window (a read of any offset and
// length, the display of the stored record, a failure, predictive or identity save over the
// stored record and its write protection), the dead-drive check and the cage set-up. The
// carrier's bytes come from the input, answered from memory behind the backplane layer.
//
// Input: u8 flags (bit 0 the expected response is the carrier's own, bit 1 the carrier drops the
// challenge, bit 2 the cage set-up runs, bit 3 the dead-drive check runs, bits 4-5 the exchange's
// verbosity), u8 drive, u8 failure reason, u8 save kind (failure, predictive, identity, none),
// u8 transfer that fails (0: none), u16 offset and u16 length of a window read, then the 64
// register bytes and the tray EEPROM's 256 bytes.
#include <cstring>
#include <numeric>
#include <vector>

#include "cage_bench.h"
#include "firmware/encl/encl_settings.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/rtos.h"

namespace {

using zfuzz::cage::dev;

constexpr u8 OWN_RESPONSE = 0x01, DROPS_CHALLENGE = 0x02, CAGE_SETUP = 0x04, DEAD_CHECK = 0x08;
constexpr u32 SAVE_KINDS[] = {TRAY_SAVE_FAILURE, TRAY_SAVE_PREDICTIVE, TRAY_SAVE_IDENTITY, 0};
constexpr u32 RECORD = 250, AT_INFO = 2, AT_KIND = 3, AT_REASON = 45;
constexpr u32 WINDOW_READ_MAX = 512;

struct run {
  u8 flags = 0, drive = 0, reason = 0;
  u32 kind = 0;
  u16 offset = 0, length = 0;
  // What the work saw.
  u8 auth = 0;
  u32 window_ok = 0;
  std::vector<u8> window;
};
run r;

// In PARSE: the carrier's readers, in the order set-up and a failure use them.
void work() {
  const u32 handle = I2C_BP_CARRIER_FIRST + r.drive;
  dt_auth_values values = encl_secrets.default_auth;
  if (r.flags & OWN_RESPONSE) std::memcpy(values.response, &dev.carrier[DT_REG_RESPONSE], DT_AUTH_BYTES);
  r.auth = authenticate_dovetail_carrier(handle, &values, (r.flags >> 4) & 3);
  u8 regs[DT_REGISTERS] = {};
  if (get_dovetail_carrier_registers_i2c(handle, regs)) (void)get_dt_box_number(regs, r.drive);
  {
    mrv_guard lock;
    drive_parms& dp = drive_params[r.drive];
    dp.authentic_qx_dovetail_carrier = DT_AUTHENTIC;
    dp.i2c_device_id = static_cast<u8>(handle);
    dp.init_failure_reason = r.reason;
  }
  r.window.assign(r.length, 0);
  r.window_ok = get_tray_data(r.drive, r.window.empty() ? nullptr : r.window.data(), r.offset, r.length);
  display_tray_data(r.drive);
  if (r.kind) save_dovetail_carrier_tray_data(r.drive, r.reason, r.kind);
  if (r.flags & DEAD_CHECK) dt_check_for_new_dead_drive(r.drive);
  if (r.flags & CAGE_SETUP) {
    bp_data_cache[0].valid = 1;
    bp_data_cache[0].handle = 0;
    sas_enclosure[0].bay_count = I2C_BP_BAYS_PER_GROUP;
    init_dt_enclosure(0, 0, 0);
  }
}

zfuzz::cage::bench* bench = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bench = zfuzz::cage::bench::start("tray_data", work);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  zfuzz::input in(data, size);
  r = {};
  r.flags = in.byte();
  r.drive = in.byte() % 4;
  r.reason = in.byte();
  r.kind = SAVE_KINDS[in.byte() % 4];
  dev = {};
  dev.fail_at = in.byte();
  dev.echo_wrong = (r.flags & DROPS_CHALLENGE) != 0;
  r.offset = in.u16_();
  r.length = static_cast<u16>(in.u16_() % (WINDOW_READ_MAX + 1));
  const auto regs = in.view(64);
  std::memcpy(dev.carrier.data(), regs.data(), regs.size());
  const auto tray = in.view(dev.tray.size());
  std::memcpy(dev.tray.data(), tray.data(), tray.size());
  const auto stored = dev.tray;
  const bool protect = dev.carrier[DT_REG_WRITE_PROTECT] != 0;

  bench->one();

  // Past here every transfer was acknowledged: what each step must have done follows from the
  // carrier's bytes alone.
  if (dev.fail_at != 0 && dev.fail_at <= dev.transfers) return 0;
  // The window read succeeds exactly for a non-empty range inside the 256 bytes, and brings
  // the EEPROM's bytes.
  const bool inside = r.length > 0 && r.offset < 256 && r.length <= 256 - r.offset;
  if (r.window_ok != (inside ? 1u : 0u)) __builtin_trap();
  if (inside && std::memcmp(r.window.data(), stored.data() + r.offset, r.length) != 0) __builtin_trap();
  // A carrier whose challenge does not read back as written is refused; one that reads it back
  // is taken exactly when its response is the one expected.
  const dt_auth_values& values = encl_secrets.default_auth;
  const bool echoed = !dev.echo_wrong ||
                      std::memcmp(&dev.carrier[DT_REG_CHALLENGE], values.challenge, DT_AUTH_BYTES) == 0;
  const bool own = (r.flags & OWN_RESPONSE) != 0 ||
                   std::memcmp(&dev.carrier[DT_REG_RESPONSE], values.response, DT_AUTH_BYTES) == 0;
  if (r.auth != (echoed && own ? DT_AUTHENTIC : DT_REJECTED)) __builtin_trap();
  // A save that wrote leaves a sealed record of this version, of an identity or event kind.
  if (dev.tray_writes) {
    const u32 sum = std::accumulate(dev.tray.begin(), dev.tray.begin() + RECORD, 0u);
    if (sum % 256 != 0 || dev.tray[0] != 1 || (dev.tray[AT_INFO] != 0xEB && dev.tray[AT_INFO] != 0xEC))
      __builtin_trap();
  }
  // A protected failure record of the same reason stays as it was.
  if (protect && r.kind == TRAY_SAVE_FAILURE && stored[AT_KIND] == TRAY_SAVE_FAILURE &&
      stored[AT_REASON] == r.reason && dev.tray != stored)
    __builtin_trap();
  // A predictive or identity save never lifts the protection.
  if (protect && (r.kind == TRAY_SAVE_PREDICTIVE || r.kind == TRAY_SAVE_IDENTITY) && dev.tray_writes)
    __builtin_trap();
  return 0;
}
