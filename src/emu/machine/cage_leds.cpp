// The bay LEDs the drive cages' models hold: one line per bay of every cage the description
// built, with the register that carries the bay's LED byte and its value as the model holds it.
#include <string>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "emu/machine/control.h"
#include "emu/machine/machine.h"

namespace emu {
namespace {

constexpr u8 FIRST_CAGE_BUS = 5;       // cage g sits on bus 5 + g and serves connector g
constexpr u32 CARRIER_LED_REG = 3;     // a carrier's control register 1
constexpr u32 PIC_FIRST_LED_REG = 40;  // a backplane controller's LED register of position 0
constexpr unsigned PIC_POSITIONS = 4;

// The description's drive in connector c, port p, as "C:P", or "-" when the port is empty.
std::string slot_of(const machine_desc& d, unsigned c, unsigned p) {
  if (c < d.ahci.size())
    for (const machine_ahci_device& dev : d.ahci[c].devices)
      if (!dev.atapi && dev.port == p) return std::to_string(c) + ":" + std::to_string(p);
  return "-";
}

}  // namespace

int machine_cage_leds(machine& m, std::string* out) {
  out->clear();
  swraid_adapter* a = m.adapter();
  if (!a) return 0;
  i2c_fabric& f = a->fabric;
  auto held = f.lock();
  for (unsigned g = 0; g < 3; ++g) {
    const i2c_cage_desc& c = m.desc().i2c.cages[g];
    if (!c.backplane_nvram) continue;
    const u8 bus = static_cast<u8>(FIRST_CAGE_BUS + g);
    const std::string head = std::to_string(g) + "\t" + std::to_string(bus) + "\t";
    auto line = [&](const char* kind, unsigned pos, u32 reg, u8 value) {
      *out += head + kind + "\t" + std::to_string(pos) + "\t" + slot_of(m.desc(), g, pos) + "\t" +
              std::to_string(reg) + "\t" + std::to_string(value) + "\n";
    };
    if (c.backplane_pic) {
      const i2c_backplane_pic_model* pic = f.backplane_pic(bus);
      if (!pic) continue;
      for (unsigned p = 0; p < PIC_POSITIONS; ++p)
        line("pic", p, PIC_FIRST_LED_REG + p, pic->dev->regs[PIC_FIRST_LED_REG + p]);
      continue;
    }
    for (unsigned s = 0; s < c.carriers; ++s)
      if (const i2c_carrier_model* cm = f.carrier(bus, s))
        line("carrier", s, CARRIER_LED_REG, cm->dev->regs[CARRIER_LED_REG]);
  }
  return 0;
}

}  // namespace emu
