// Board variants and the I2C population keys of a machine description.
#include "emu/machine/board.h"

#include "emu/i2c/i2c.h"
#include "hw/pci_ids.h"

namespace emu {

namespace {

using namespace hw;

// The last field is the port count and the fields before it are PCI ids; board_ahci copies the
// device, subsystem and port fields into a controller's configuration when a description declares
// no controller itself.
constexpr ahci_function_desc kAhci6{PCI_VENDOR_CHIPSET, PCI_DEVICE_AHCI_6_PORT, PCI_VENDOR_QX_BOARD,
                                    PCI_SUBDEVICE_WEXIL_AHCI_6, 6};
constexpr ahci_function_desc kAhci4{PCI_VENDOR_CHIPSET, PCI_DEVICE_AHCI_4_PORT, PCI_VENDOR_QX_BOARD,
                                    PCI_SUBDEVICE_WEXIL_AHCI_4, 4};
constexpr ahci_function_desc kAhci8{PCI_VENDOR_CHIPSET, PCI_DEVICE_AHCI_8_PORT_A,
                                    PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_WEXIL_AHCI_8, 8};

// Matching is exact and case-sensitive, so "Yes" is refused. On refusal *out keeps its value,
// which lets the callers pass a field of the population directly.
bool parse_bool(const std::string& v, bool* out) {
  if (v == "yes" || v == "true" || v == "1") {
    *out = true;
    return true;
  }
  if (v == "no" || v == "false" || v == "0") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

// The table is built once, at the first call, and lives as long as the program, so the pointers
// find_board_variant hands out stay valid. The order inside an AHCI list matters: board_ahci puts
// the first entry at function 2 and the second at function 5.
const std::vector<board_variant>& board_variants() {
  static const std::vector<board_variant> v = {
      {"virtual-6-4",
       true,
       {kAhci6, kAhci4},
       BOARD_ID_WEXIL_VIRTUAL,
       phy_map_kind::wexil_6_4,
       "adapter with 6-port and 4-port AHCI (6-4 split, 10 phys)"},
      {"virtual-8-0",
       true,
       {kAhci8},
       BOARD_ID_WEXIL_VIRTUAL,
       phy_map_kind::wexil_8_0,
       "adapter with an 8-port AHCI (8-0 split)"},
      {"virtual-6",
       true,
       {kAhci6},
       BOARD_ID_WEXIL_VIRTUAL,
       phy_map_kind::wexil_6_4,
       "adapter with a 6-port AHCI only (architecture defaults to 6-4)"},
      {"ahci-6-4",
       false,
       {kAhci6, kAhci4},
       BOARD_ID_WEXIL_AHCI_6,
       phy_map_kind::wexil_6_4,
       "no adapter: the 6-port AHCI carries the firmware, the 4-port is secondary"},
      {"ahci-6",
       false,
       {kAhci6},
       BOARD_ID_WEXIL_AHCI_6,
       phy_map_kind::wexil_6_4,
       "no adapter: a stand-alone 6-port AHCI"},
      {"ahci-8",
       false,
       {kAhci8},
       BOARD_ID_WEXIL_AHCI_8,
       phy_map_kind::wexil_6_4,
       "no adapter: a stand-alone 8-port AHCI"},
      {"ahci-4",
       false,
       {kAhci4},
       BOARD_ID_WEXIL_AHCI_4,
       phy_map_kind::empty,
       "no adapter: a 4-port AHCI alone (refused by the driver)"},
  };
  return v;
}

// An exact, linear search; an unknown name gives null, and the result points into the shared
// table, so the caller does not own it.
const board_variant* find_board_variant(std::string_view name) {
  for (const board_variant& b : board_variants())
    if (b.name == name) return &b;
  return nullptr;
}

namespace {

// Carrier register defaults: who it is and where it sits; nothing behaves beyond storing.
constexpr u32 kCarrierRegAddress = 0;
constexpr u32 kCarrierRegType = 1;
constexpr u32 kCarrierRegFwVersion = 2;
constexpr u32 kCarrierRegBox = 9;
constexpr u32 kCarrierRegBootFw = 12;
// The backplane controller numbers its registers differently from a carrier: register 1 is the
// boot firmware here but the type on a carrier, so the two sets must not be mixed.
constexpr u32 kPicRegAppFw = 0;
constexpr u32 kPicRegBootFw = 1;
constexpr u32 kPicRegType = 2;
constexpr u32 kPicRegBox = 6;
// First register of the id text, which takes 16 registers, 16 to 31, with its closing zero.
constexpr u32 kPicRegId = 16;
// A bit mask with one bit per installed bay, bit 0 for the first.
constexpr u32 kPicRegInstall = 8;
// Starting value of the cache module's sensor; the board's temperature monitor takes its readings
// from the description instead.
constexpr u8 kSensorDefaultCelsius = 35;

// Puts one cage's devices on its bus: the NVRAM if it has one, then either a backplane controller
// or one register device per carrier. group is the cage's index, from 0.
void add_cage(i2c_fabric& f, u8 bus, unsigned group, const i2c_cage_desc& c) {
  if (c.backplane_nvram) {
    backplane_nvram_spec s;
    s.backplane_type = c.backplane_pic ? 2 : 1;
    // A cage with a controller is described with four bays however many are installed; the
    // installed ones show in the controller's own mask below. Without a controller the count is
    // the number of carriers.
    s.total_bays = c.backplane_pic ? 4 : static_cast<u8>(c.carriers);
    s.bays_primary = s.total_bays;
    s.ports[0][0] = s.total_bays;
    i2c_eeprom_config cfg{BACKPLANE_NVRAM_SIZE, BACKPLANE_NVRAM_PAGE, 1, 3, 0, 0};
    f.add_eeprom(bus, c.nvram_alternate ? I2C_ADDR_BACKPLANE_NVRAM_ALT : I2C_ADDR_BACKPLANE_NVRAM,
                 cfg, build_backplane_nvram(s), "backplane nvram bus " + std::to_string(bus));
  }
  if (c.backplane_pic) {
    i2c_regdev& r = *f.add_backplane_pic(bus, "backplane controller bus " + std::to_string(bus)).dev;
    r.regs[kPicRegAppFw] = 0x12;
    r.regs[kPicRegBootFw] = 0x03;
    r.regs[kPicRegType] = 1;
    // Box numbers start at 1, so group 0 reports box 1 and group 2 reports box 3.
    r.regs[kPicRegBox] = static_cast<u8>(group + 1);
    // Sets the lowest pic_bays bits: 3 bays give (1 << 3) - 1 = 7, 4 give 15, and 0 leaves the
    // mask empty.
    r.regs[kPicRegInstall] = static_cast<u8>((1u << c.pic_bays) - 1);
    const char id[] = "Brisq Backplane";
    // sizeof counts the terminating zero, so 15 letters and the zero are copied and a reader of
    // the registers finds the end of the text.
    std::copy(id, id + sizeof id, r.regs.begin() + kPicRegId);
  }
  // The second condition keeps carriers off a bus that has a backplane controller, even if the
  // descriptor names some.
  for (unsigned s = 0; s < c.carriers && !c.backplane_pic; ++s) {
    i2c_regdev& r =
        *f.add_carrier(bus, s, "carrier " + std::to_string(s) + " bus " + std::to_string(bus)).dev;
    // The register repeats the bus address the carrier answers at, which depends on its bay, so it
    // has to come from the same s that placed the device.
    r.regs[kCarrierRegAddress] = i2c_carrier_address(s);
    r.regs[kCarrierRegType] = 1;
    r.regs[kCarrierRegFwVersion] = 0x20;
    r.regs[kCarrierRegBox] = static_cast<u8>(group + 1);
    r.regs[kCarrierRegBootFw] = 0x05;
  }
}

// A three-channel temperature monitor: maker and product id registers, one temperature register
// per channel, a conversion-rate and a one-shot register the firmware writes.
constexpr u32 kSensorChipSize = 256;
constexpr u32 kSensorChipMakerReg = 254;
constexpr u32 kSensorChipProductReg = 237;
constexpr u8 kSensorChipMaker = 0x5D;
constexpr u8 kSensorChipProduct = 0x3D;

// Adds the monitor with its ids and first readings, then write-protects those registers. The
// readings keep the order of the i2c.sensors key: T0 is the internal channel, T1 and T2 the
// external ones.
void add_sensor_chip(i2c_fabric& f, const i2c_population& p) {
  i2c_regdev& r = f.add_regdev(SENSOR_CHIP_BUS, SENSOR_CHIP_ADDRESS, kSensorChipSize,
                               "temperature monitor");
  r.regs[kSensorChipMakerReg] = kSensorChipMaker;
  r.regs[kSensorChipProductReg] = kSensorChipProduct;
  r.regs[SENSOR_CHIP_REG_INTERNAL] = p.sensor_celsius[0];
  r.regs[SENSOR_CHIP_REG_EXTERNAL_1] = p.sensor_celsius[1];
  r.regs[SENSOR_CHIP_REG_EXTERNAL_2] = p.sensor_celsius[2];
  // Readings and ids are the chip's own: the master's writes leave them.
  for (u32 reg : {SENSOR_CHIP_REG_INTERNAL, SENSOR_CHIP_REG_EXTERNAL_1, SENSOR_CHIP_REG_EXTERNAL_2,
                  kSensorChipMakerReg, kSensorChipProductReg})
    r.writable[reg] = 0;
}

// Builds the records that tell the firmware about the monitor, one per channel. Each is 21 bytes:
// a 7-byte head, then seven thresholds of two bytes, 7 + 7 * 2 = 21. They are stored in the board
// block of the bootstrap image.
std::vector<std::array<u8, 21>> sensor_chip_descriptors() {
  constexpr u8 kTypes[3] = {5, 6, 7};
  std::vector<std::array<u8, 21>> out;
  for (unsigned i = 0; i < 3; ++i) {
    std::array<u8, 21> d{};
    d[0] = kTypes[i];
    d[1] = 0;  // register offset
    d[2] = SENSOR_CHIP_LOCATIONS[i];
    // Values of 16 bits are stored low byte first: 0x1234 would become 0x34 in byte 3 and 0x12 in
    // byte 4.
    d[3] = static_cast<u8>(SENSOR_CHIP_FLAGS[i]);
    d[4] = static_cast<u8>(SENSOR_CHIP_FLAGS[i] >> 8);
    d[5] = SENSOR_CHIP_BUS;
    d[6] = SENSOR_CHIP_ADDRESS;
    for (unsigned t = 0; t < 7; ++t) {
      // Threshold t takes bytes 7 + 2t and 8 + 2t, so the last one, t = 6, fills bytes 19 and 20
      // and ends the record exactly.
      d[7 + 2 * t] = static_cast<u8>(SENSOR_CHIP_THRESHOLDS[t]);
      d[8 + 2 * t] = static_cast<u8>(SENSOR_CHIP_THRESHOLDS[t] >> 8);
    }
    out.push_back(d);
  }
  return out;
}

}  // namespace

// Builds all I2C devices of the adapter from the parsed population. The bootstrap description has
// to be complete before its image is built, because later changes to boot would not reach the
// EEPROM.
void i2c_populate(i2c_fabric& f, const i2c_population& p, const board_variant& board) {
  f.set_topology(p.fet ? i2c_topology::fet : i2c_topology::mux);

  bootstrap_spec boot = bootstrap_spec_for_board(board.board_id, board.map);
  // The fabric and the image get the same flag, so the switch the firmware reads about is the one
  // it finds on the bus.
  boot.fet_topology = p.fet;
  // Without a board block there is nowhere to describe sensors or external connectors, so the
  // steps below test for it first. The sensor chip itself is still added to the bus.
  if (!p.board_block) boot.board_block.reset();
  if (p.sensor_chip && boot.board_block) boot.board_block->sensors = sensor_chip_descriptors();
  if (boot.board_block) {
    // External connectors are numbered by their place in the list, not by cable index: if the list
    // starts empty and cables 0 and 2 are external, they become '1' and '2'.
    for (const i2c_cable_desc& c : p.cables)
      if (c.external)
        boot.board_block->external.push_back(
            {static_cast<char>('1' + boot.board_block->external.size()), 'E'});
  }
  // Both NVRAMs on the engine bus share this configuration, so a change of size or page here
  // applies to both.
  i2c_eeprom_config big{BOOTSTRAP_NVRAM_SIZE, BOOTSTRAP_NVRAM_PAGE, 2, 3, 0, 0};
  f.add_eeprom(I2C_BUS_ENGINE, I2C_ADDR_BOOTSTRAP_NVRAM, big, build_bootstrap_image(boot),
               "bootstrap nvram");
  // An erased image gives the firmware a blank local NVRAM to start from; the formatted one
  // already has its contents in place.
  f.add_eeprom(I2C_BUS_ENGINE, I2C_ADDR_LOCAL_NVRAM, big,
               p.local_nvram_formatted ? build_local_nvram_image() : erased_image(LOCAL_NVRAM_SIZE),
               "local nvram");

  // The module's devices come and go together: with no cache module, none of the addresses in this
  // block gets a device.
  if (p.cache_module) {
    // The SPD's lower half is the JEDEC-defined part, locked as on real modules.
    i2c_eeprom_config spd{CACHE_SPD_SIZE, CACHE_SPD_PAGE, 1, 3, 0, 128};
    // The memory type changes only the contents of the SPD; its size, page and locked range stay
    // the same.
    f.add_eeprom(I2C_BUS_ENGINE, I2C_ADDR_CACHE_SPD, spd,
                 p.ddr4 ? build_spd_ddr4() : build_spd_ddr3(), "cache module spd");
    // The last two values stand where the SPD has its locked range, so here the bytes from
    // CACHE_NVRAM_WRITABLE to the end of the chip are locked.
    i2c_eeprom_config cnv{CACHE_NVRAM_SIZE,     CACHE_NVRAM_PAGE, 1, 3,
                          CACHE_NVRAM_WRITABLE, CACHE_NVRAM_SIZE};
    f.add_eeprom(I2C_BUS_ENGINE, I2C_ADDR_CACHE_NVRAM, cnv, build_cache_nvram_image(),
                 "cache nvram");
    // These three are put on the bus without setting any register here; the sensor after them gets
    // a first reading.
    f.add_regdev(I2C_BUS_ENGINE, I2C_ADDR_CACHE_PIC, CACHE_PIC_SIZE, "cache module pic");
    f.add_regdev(I2C_BUS_ENGINE, I2C_ADDR_DDR_POWER_A, DDR_POWER_SIZE, "ddr power a");
    f.add_regdev(I2C_BUS_ENGINE, I2C_ADDR_DDR_POWER_B, DDR_POWER_SIZE, "ddr power b");
    i2c_regdev& t = f.add_regdev(I2C_BUS_ENGINE, I2C_ADDR_CACHE_SENSOR, CACHE_SENSOR_SIZE,
                                 "cache module sensor");
    t.regs[0] = kSensorDefaultCelsius;
  }

  // Cage g sits on the g-th downstream bus, matching the keys i2c.bus5 to i2c.bus7, which fill
  // cages 0 to 2.
  for (unsigned g = 0; g < 3; ++g)
    add_cage(f, static_cast<u8>(I2C_BUS_DOWNSTREAM_FIRST + g), g, p.cages[g]);
  if (p.sensor_chip) add_sensor_chip(f, p);
  f.add_cables(p.cables);
}

// Applies one "i2c." key to the population. On false, *error says why. A cable or cage is built in
// a local descriptor and stored once its whole value has passed, so a bad line leaves the earlier
// one in place.
bool parse_i2c_key(const std::string& key, const std::string& val, i2c_population* p,
                   std::string* error) {
  // Returns false so that a branch can report and leave in one statement; a wrong switch reads
  // "i2c.switch: expected mux or fet: foo".
  auto bad = [&](const char* what) {
    *error = key + ": " + what + ": " + val;
    return false;
  };
  if (key == "i2c.switch") {
    if (val == "mux")
      p->fet = false;
    else if (val == "fet")
      p->fet = true;
    else
      return bad("expected mux or fet");
  } else if (key == "i2c.cache_module") {
    if (val == "ddr3") {
      p->cache_module = true;
      p->ddr4 = false;
    } else if (val == "ddr4") {
      p->cache_module = true;
      p->ddr4 = true;
    } else if (val == "none")
      p->cache_module = false;
    else
      return bad("expected ddr3, ddr4 or none");
  } else if (key == "i2c.local_nvram") {
    if (val == "erased")
      p->local_nvram_formatted = false;
    else if (val == "formatted")
      p->local_nvram_formatted = true;
    else
      return bad("expected erased or formatted");
  } else if (key == "i2c.persist") {
    if (!parse_bool(val, &p->persist)) return bad("expected yes or no");
  } else if (key == "i2c.sensors") {
    // none | temperature[:T0,T1,T2] (a test board's temperature chip, readings in Celsius)
    if (val == "none") {
      p->sensor_chip = false;
    } else if (val.rfind("temperature", 0) == 0) {
      // "temperature" has 11 letters, so rest is empty or what follows the word; "temperature5"
      // fails the colon test below.
      std::string rest = val.substr(11);
      if (!rest.empty()) {
        if (rest[0] != ':') return bad("expected none or temperature[:T0,T1,T2]");
        rest = rest.substr(1);
        for (unsigned i = 0; i < 3; ++i) {
          const size_t comma = rest.find(',');
          const std::string t = rest.substr(0, comma);
          // The tests run from left to right, so std::stoul sees one to three digits and can
          // neither throw nor overflow.
          if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos ||
              std::stoul(t) > 127)
            return bad("readings 0..127");
          // Readings go straight into the population, so a fault in the second one leaves the
          // first already changed.
          p->sensor_celsius[i] = static_cast<u8>(std::stoul(t));
          // The comma must be missing at the third reading and present before it: "40,50" fails at
          // i = 1, and "1,2,3,4" at i = 2.
          if ((comma == std::string::npos) != (i == 2)) return bad("three readings");
          if (comma != std::string::npos) rest = rest.substr(comma + 1);
        }
      }
      p->sensor_chip = true;
    } else {
      return bad("expected none or temperature[:T0,T1,T2]");
    }
  } else if (key == "i2c.board_block") {
    if (!parse_bool(val, &p->board_block)) return bad("expected yes or no");
  } else if (key.size() == 10 && key.rfind("i2c.cable", 0) == 0 && key[9] >= '0' &&
             key[9] <= '3') {
    // none | empty | passive | active | optical, then ",flat", ",6g", ",foreign", ",stuck",
    // ",pages" (upper pages 01 and 02 offered)
    i2c_cable_desc c;
    const std::string kind = val.substr(0, val.find(','));
    // For "passive,flat,6g" kind is "passive" and rest is "flat,6g"; a lone trailing comma leaves
    // rest empty and is accepted.
    std::string rest = kind.size() < val.size() ? val.substr(kind.size() + 1) : "";
    if (kind == "none") {
      if (!rest.empty()) return bad("no cable to describe");
    } else if (kind == "empty") {
      // The connector exists but holds no cable, so c.plugged is left alone and the option loop
      // refuses any option.
      c.external = true;
    } else {
      c.external = c.plugged = true;
      if (kind == "passive")
        c.technology = 0xA0;
      else if (kind == "active")
        c.technology = 0xC0;
      else if (kind == "optical")
        c.technology = 0x30;
      else
        return bad("expected none, empty, passive, active or optical");
    }
    while (!rest.empty()) {
      const std::string opt = rest.substr(0, rest.find(','));
      // Each pass takes one option and its comma, so the loop ends. A doubled comma yields an
      // empty option, which is refused as unknown.
      rest = opt.size() < rest.size() ? rest.substr(opt.size() + 1) : "";
      if (!c.plugged) return bad("options need a cable");
      if (opt == "flat")
        c.flat = true;
      else if (opt == "6g")
        c.rate_12g = false;
      else if (opt == "foreign")
        c.foreign = true;
      else if (opt == "stuck")
        c.masks_stick = true;
      else if (opt == "pages")
        c.page01 = c.page02 = true;
      else
        return bad("unknown cable option");
    }
    // The branch condition limited the digit to 0 to 3, so the index is in range. The whole
    // descriptor is replaced, and options from an earlier line for this cable do not linger.
    p->cables[key[9] - '0'] = c;
  } else if (key == "i2c.bus5" || key == "i2c.bus6" || key == "i2c.bus7") {
    // none | nvram | carriers:N | pic, optionally ",alt" for the NVRAM at its alternate address
    i2c_cage_desc c;
    std::string v = val;
    if (auto comma = v.find(','); comma != std::string::npos) {
      // Everything after the first comma must be exactly "alt", so a second option is refused too.
      if (v.substr(comma + 1) != "alt") return bad("unknown cage option");
      c.nvram_alternate = true;
      v = v.substr(0, comma);
    }
    if (v == "none") {
      if (c.nvram_alternate) return bad("no NVRAM to place");
    } else if (v == "nvram") {
      c.backplane_nvram = true;
    } else if (v == "pic" || v.rfind("pic:", 0) == 0) {
      c.backplane_nvram = true;
      c.backplane_pic = true;
      // Plain "pic" keeps the descriptor's default bay count. With "pic:" the number starts at
      // character 4 and must be one digit, so "pic:" alone is refused.
      if (v.size() > 3) {
        const std::string n = v.substr(4);
        if (n.size() != 1 || n[0] < '0' || n[0] > '4') return bad("pic bays 0..4");
        c.pic_bays = static_cast<unsigned>(n[0] - '0');
      }
    } else if (v.rfind("carriers:", 0) == 0) {
      const std::string n = v.substr(9);
      if (n.empty() || n.size() > 1 || n[0] < '0' || n[0] > '8') return bad("carriers 0..8");
      c.backplane_nvram = true;
      c.carriers = static_cast<unsigned>(n[0] - '0');
    } else {
      return bad("expected none, nvram, pic, pic:N or carriers:N");
    }
    // Character 7 of the key is the bus digit, so i2c.bus5 is cage 0 and i2c.bus7 is cage 2.
    p->cages[key[7] - '5'] = c;
  } else {
    *error = "unknown key: " + key;
    return false;
  }
  return true;
}

}  // namespace emu
