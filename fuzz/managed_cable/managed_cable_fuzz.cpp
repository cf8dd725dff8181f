// A managed cable's memory as the cable layer reads it: discovery's checks (the page flags, the
// cable type, the power-ready byte, the masks written and read back, upper page 03), the maker
// check, the decoders, the console's table and page dump, the host's reply fill, the cable event
// text and the host's bounded reads of the memory. The machine is a test board with managed
// cables in its four external connectors, booted once; each input becomes the memory of one
// cable, the other connectors are left empty, and the layer starts afresh over it through its
// own entry points. The layer's cable transfers go through its transfer row to the board's
// cable model itself (its read and write rules: page select, flat memory, the writable masks),
// without the I2C engine's emulation between, which would cost most of the time of an input;
// the CPLD (presence, power) stays on the chip's GPIO pins.
//
// Input: connector and options (bits 0-1 the connector, bit 2 the mask writes are dropped, bit 3
// the bus is reset and the cable read again), page flags (bit 0 flat memory: byte 2 bit 2; bits 1
// and 2 pages 01 and 02 offered: byte 195 bits 6 and 7), the cable type (0 byte 147 as the page
// holds it, 1 passive, 2 active, 3 optical: byte 147's high nibble), the event detail, the
// transfer that fails (1 the first; 0 none), the host read's u16 offset and u16 length, then
// the lower page and upper pages 00-03 (128 bytes each; past the input's end the bytes are
// zero).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "emu/machine/machine.h"
#include "firmware/board/board.h"
#include "firmware/encl/managed_cable.h"
#include "firmware/hal/hal_i2c_device.h"
#include "firmware/runtime/print.h"
#include "fuzz_machine.h"

namespace {

constexpr u32 PAGE = MANCAB_PAGE_BYTES;
constexpr u32 CONNECTORS = 4;
constexpr u8 TECHNOLOGY_NIBBLE[4] = {0, 0xA0, 0xC0, 0x30};

constexpr u32 CABLE_BUS_FIRST = 5;
constexpr u32 CABLE_MEMORY_BYTES = 256;

emu::i2c_fabric& fabric() { return zfuzz::machine().adapter()->fabric; }

// The input's connector and the transfers left before the failing one (0: none fails).
u32 plugged_connector = 0;
u32 transfers_to_failure = 0;

// The model of the input's connector for a transfer, or null when the transfer fails (another
// connector's cable, an access past the memory, the input's failing transfer).
emu::i2c_cable_model* transfer_model(const nv_device_params* device, u32 offset, u32 length) {
  if (!device || device->access.bus != CABLE_BUS_FIRST + plugged_connector) return nullptr;
  if (offset > CABLE_MEMORY_BYTES || length > CABLE_MEMORY_BYTES - offset) return nullptr;
  if (transfers_to_failure != 0 && --transfers_to_failure == 0) return nullptr;
  return fabric().cable(plugged_connector);
}
u32 model_read(const nv_device_params* device, u32 offset, u32 length, u8* buffer) {
  auto l = fabric().lock();
  emu::i2c_cable_model* m = transfer_model(device, offset, length);
  if (!m) return 0;
  for (u32 i = 0; i < length; ++i)
    buffer[i] = m->dev->hooks.read(m->dev->hooks.ctx, *m->dev, offset + i);
  return length;
}
u32 model_write(const nv_device_params* device, u32 offset, u32 length, const u8* buffer) {
  auto l = fabric().lock();
  emu::i2c_cable_model* m = transfer_model(device, offset, length);
  if (!m) return 0;
  for (u32 i = 0; i < length; ++i)
    m->dev->hooks.written(m->dev->hooks.ctx, *m->dev, offset + i, buffer[i]);
  return length;
}

u64 number(const char* text) { return std::strtoull(text, nullptr, 0); }

int console(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return cli_managed_cable_cmd(static_cast<int>(argv.size()), argv.data(), number);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::machine_setup s;
  for (u32 n = 0; n < CONNECTORS; ++n)
    s.lines.push_back("i2c.cable" + std::to_string(n) + " = active");
  s.lines.push_back("i2c.local_nvram = formatted");
  zfuzz::boot(s);
  if (board_take_stored_external_connectors() != 0 || board_is_managed_cable_supported() != 1) {
    std::fprintf(stderr, "fuzz managed_cable: the board has no managed-cable connectors\n");
    std::abort();
  }
  mancab_transfer = {model_read, model_write};
  // The layer's messages stay in the firmware's serial buffer (see pic_image).
  mute_uart = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  zfuzz::input in(data, size);
  const u8 options = in.byte();
  const u8 page_flags = in.byte();
  const u8 type = in.byte();
  const u8 detail = in.byte();
  const u8 failing_transfer = in.byte();
  const u16 read_offset = in.u16_();
  const u16 read_length = in.u16_();
  const u32 n = options & 3u;
  u8 memory[5][PAGE] = {};
  for (auto& page : memory) {
    const std::span<const u8> bytes = in.view(PAGE);
    std::memcpy(page, bytes.data(), bytes.size());
  }
  memory[0][2] = static_cast<u8>((memory[0][2] & ~0x04) | (page_flags & 1u ? 0x04 : 0));
  memory[1][195 - PAGE] = static_cast<u8>(
      (memory[1][195 - PAGE] & 0x3F) | (page_flags & 2u ? 0x40 : 0) | (page_flags & 4u ? 0x80 : 0));
  if (type & 3u)
    memory[1][147 - PAGE] =
        static_cast<u8>(TECHNOLOGY_NIBBLE[type & 3u] | (memory[1][147 - PAGE] & 0x0F));

  // The layer forgets its table before the cable changes, so that the background task's look
  // (which starts only once the layer is started) sees no plug or pull meanwhile.
  managed_cable_reset();
  {
    auto l = fabric().lock();
    for (u32 k = 0; k < CONNECTORS; ++k) {
      emu::i2c_cable_model* m = fabric().cable(k);
      const bool here = k == n;
      m->dev->dev.faults.removed = !here;
      fabric().cpld.plugged = static_cast<u8>(here ? fabric().cpld.plugged | 1u << k
                                                   : fabric().cpld.plugged & ~(1u << k));
      fabric().cpld.interrupt = 0;
      if (!here) continue;
      std::memcpy(m->lower, memory[0], PAGE);
      for (u32 p = 0; p < 4; ++p) std::memcpy(m->pages[p], memory[1 + p], PAGE);
      m->masks_stick = options & 4u;
    }
  }
  plugged_connector = n;
  transfers_to_failure = failing_transfer;
  // Discovery of the plugged cable: its pages, masks, power and maker check.
  managed_cable_init();
  if (options & 8u) (void)managed_cable_reset_and_reread(n);

  display_managed_cable_info();
  (void)console({"mancab", "dump_data", "conn=" + std::to_string(n)});
  (void)console({"mancab", "dump_data"});
  mancab_bmic_cable_data reply{};
  (void)fill_bmic_sense_subsystem_info_cable_data(n, &reply);
  char text[80];
  (void)mancab_event_text(detail, n, text, sizeof text);
  std::vector<u8> host(read_length);
  (void)managed_cable_read_device(n, read_offset, read_length,
                                  host.empty() ? nullptr : host.data());
  // Power goes back off, as a pulled cable's would.
  managed_cable_qx_cpld_disable_power_for_cable(n);
  return 0;
}
