// AHCI controllers in the machine description, and building them at boot.
#include "emu/machine/machine_ahci.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "emu/machine/machine.h"
#include "kernel/log.h"

namespace emu {

// One built controller. The three vectors have one entry per port, and a port has a drive, an
// ATAPI device or neither. A pulled device stays in its vector with attached false, so it can be
// inserted again.
struct machine_ahci_unit {
  ahci_controller* ctl = nullptr;
  std::vector<sata_drive_ptr> drives;  // by port
  std::vector<atapi_ptr> atapis;       // by port
  std::vector<bool> attached;
};

// Shared by the machine and its teardown function, so the units exist until both have let go.
struct machine_ahci_set {
  std::vector<machine_ahci_unit> units;
};

namespace {

// Base 0 accepts decimal, hexadecimal and octal: "0x1F" is 31 and "010" is 8. On failure *v is
// unchanged.
bool parse_u32(const std::string& s, u32* v) {
  // strtoul would turn "-1" into a huge positive number, so a leading minus is refused here.
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long x = std::strtoul(s.c_str(), &end, 0);
  // errno catches a value too large for unsigned long, *end any trailing text, and the last test
  // what does not fit in 32 bits.
  if (errno || *end || x > 0xFFFFFFFFul) return false;
  *v = static_cast<u32>(x);
  return true;
}

bool on_off(const std::string& s, bool* v) {
  // The comma expression stores the value and then yields true as the result.
  if (s == "on" || s == "1" || s == "yes") return *v = true, true;
  if (s == "off" || s == "0" || s == "no") return *v = false, true;
  return false;
}

// Splits at spaces; runs of them, and spaces at either end, produce no empty words.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t b = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Reads "key=value" words into *c. It stops at the first bad one, when earlier words are already
// stored, so the caller should drop *c on false.
bool parse_controller(const std::string& val, ahci_controller_config* c, std::string* error) {
  // Defaults for a line that names no place: slot 31, function 2 on bus 0.
  u32 slot = 0x1F, func = 2, bus = 0;
  for (const std::string& w : words(val)) {
    const auto eq = w.find('=');
    // A word without "=" becomes a key with an empty value, so "msi" alone is refused: neither
    // on_off nor parse_u32 accepts an empty string.
    const std::string k = w.substr(0, eq), v = eq == std::string::npos ? "" : w.substr(eq + 1);
    u32 n = 0;
    bool ok = true;
    // In the branches with a comma, the field is assigned even if the range test failed; ok then
    // makes the function return false.
    if (k == "ports")
      ok = parse_u32(v, &n) && n >= 1 && n <= 32, c->hba.ports = n;
    else if (k == "device")
      ok = parse_u32(v, &n) && n <= 0xFFFF, c->device_id = static_cast<u16>(n);
    else if (k == "subsystem") {
      const auto colon = v.find(':');
      u32 a = 0, b = 0;
      ok = colon != std::string::npos && parse_u32(v.substr(0, colon), &a) &&
           parse_u32(v.substr(colon + 1), &b) && a <= 0xFFFF && b <= 0xFFFF;
      c->subvendor = static_cast<u16>(a);
      c->subdevice = static_cast<u16>(b);
    } else if (k == "slot")
      ok = parse_u32(v, &slot) && slot < 32;
    else if (k == "func")
      ok = parse_u32(v, &func) && func < 8;
    else if (k == "bus")
      ok = parse_u32(v, &bus) && bus < 256;
    else if (k == "link_ms")
      ok = parse_u32(v, &c->hba.link_up_ms);
    else if (k == "sss")
      ok = on_off(v, &c->hba.sss);
    else if (k == "ncq")
      ok = on_off(v, &c->hba.ncq);
    else if (k == "msi")
      ok = on_off(v, &c->msi);
    else if (k == "msix")
      ok = parse_u32(v, &n) && n <= 16, c->msix_vectors = n;
    else if (k == "pi") {
      // "once" selects a behaviour of the register, while a number gives its value; the two can be
      // set by separate pi= words.
      if (v == "once")
        c->hba.pi_write_once = true;
      else
        ok = parse_u32(v, &c->hba.pi);
    } else if (k == "order") {
      if (v == "lba")
        c->hba.ncq_order = ahci_ncq_order::lba;
      else if (v == "issue")
        c->hba.ncq_order = ahci_ncq_order::issue;
      else if (v == "reverse")
        c->hba.ncq_order = ahci_ncq_order::reverse;
      else if (v == "random")
        c->hba.ncq_order = ahci_ncq_order::random;
      else
        ok = false;
    } else if (k == "seed")
      ok = parse_u32(v, &c->hba.seed);
    else
      ok = false;
    if (!ok) {
      *error = "bad ahci setting: " + w;
      return false;
    }
  }
  // Bus, slot and function are collected first because devfn packs two of them and the words may
  // come in any order. Slot 31, function 2 gives 31 * 8 + 2 = 250.
  c->bus = static_cast<u8>(bus);
  c->devfn = static_cast<u8>(PCI_DEVFN(slot, func));
  return true;
}

// The board's own AHCI functions, for a description that declares none: the chipset functions
// sit at slot 31, functions 2, 5, 6 ... as a server's do.
std::vector<machine_ahci_desc> board_ahci(const machine_desc& d) {
  std::vector<machine_ahci_desc> out;
  const auto& fns = machine_board(d).ahci;
  for (size_t i = 0; i < fns.size(); ++i) {
    machine_ahci_desc a;
    a.cfg.hba.ports = fns[i].ports;
    a.cfg.device_id = fns[i].device;
    a.cfg.subvendor = fns[i].subvendor;
    a.cfg.subdevice = fns[i].subdevice;
    a.cfg.bus = 0;
    // Index 0 gets function 2; later ones get 4 + i, so index 1 is function 5 and index 2 is
    // function 6.
    a.cfg.devfn = static_cast<u8>(PCI_DEVFN(31, i == 0 ? 2 : 4 + i));
    out.push_back(std::move(a));
  }
  return out;
}

// "C:P rest" -> controller, port and the rest of the line.
bool parse_target(const std::string& val, const machine_desc& d, unsigned* ctl, unsigned* port,
                  std::string* rest, std::string* error) {
  // For "0:2 size=1" the target is "0:2" and the rest "size=1"; with no space the whole value is
  // the target and the rest is empty.
  const auto sp = val.find(' ');
  const std::string target = val.substr(0, sp);
  *rest = sp == std::string::npos ? "" : val.substr(sp + 1);
  const auto colon = target.find(':');
  u32 c = 0, p = 0;
  if (colon == std::string::npos || !parse_u32(target.substr(0, colon), &c) ||
      !parse_u32(target.substr(colon + 1), &p)) {
    *error = "expected CONTROLLER:PORT, got " + target;
    return false;
  }
  // The controller is tested first, because its port count can be read only if it exists. Drive
  // lines must therefore follow the controller they use.
  if (c >= d.ahci.size() || p >= d.ahci[c].cfg.hba.ports) {
    *error = "no AHCI port " + target + " (declare the controller first)";
    return false;
  }
  *ctl = c;
  *port = p;
  return true;
}

// The caller must have checked c, as parse_target does. The pointer goes into the devices vector
// and may be invalid once a device is added.
machine_ahci_device* device_at(machine_desc* d, unsigned c, unsigned p) {
  for (auto& dev : d->ahci[c].devices)
    if (dev.port == p) return &dev;
  return nullptr;
}

// Null for a controller that does not exist, before the controllers are built and after the
// teardown has emptied the set; the functions below rely on that instead of checking themselves.
machine_ahci_unit* unit(machine& m, unsigned c) {
  if (!m.ahci_set || c >= m.ahci_set->units.size()) return nullptr;
  return &m.ahci_set->units[c];
}

// Gives the handle that a port takes for either kind of device; an empty handle means the port has
// none.
ata_device device_of(machine_ahci_unit& u, unsigned port) {
  if (port < u.drives.size() && u.drives[port]) return sata_drive_device(u.drives[port].get());
  if (port < u.atapis.size() && u.atapis[port]) return atapi_device_handle(u.atapis[port].get());
  return {};
}

// The serial of a drive whose line names none: one per slot (controller and port), so that
// drives differ and each keeps its serial across restarts of the same description. The first
// slot keeps the drive model's own default.
std::string slot_serial(unsigned controller, unsigned port) {
  // Matches the largest port count parse_controller accepts, so two slots cannot share a number:
  // 0:0 gives 1 and 1:2 gives 1 * 32 + 2 + 1 = 35.
  constexpr unsigned PORTS_MAX = 32;
  // Four letters, 16 digits and the terminating zero need 21 bytes.
  char s[24];
  std::snprintf(s, sizeof s, "ZEMU%016u", controller * PORTS_MAX + port + 1);
  return s;
}

// Creates the device in its port's entry of u, without attaching it. The port vectors must already
// have their full size.
bool build_device(machine& m, unsigned controller, machine_ahci_unit& u,
                  const machine_ahci_device& dev, std::string* error) {
  if (dev.atapi) {
    atapi_config ac;
    if (!atapi_parse_config(dev.settings, &ac, error)) return false;
    u.atapis[dev.port] = atapi_create(ac, error);
    return u.atapis[dev.port] != nullptr;
  }
  sata_drive_config dc;
  if (!sata_parse_config(dev.settings, &dc, error)) return false;
  dc.image_path = machine_drive_image(m.desc(), dev);
  // claim_files opened and checked the image; the drive takes that file, not the path again.
  dc.image_fd = m.image_fd(controller, dev.port);
  // Without a claimed descriptor the build stops instead of opening the path; a drive with no
  // image passes.
  if (!dc.image_path.empty() && dc.image_fd < 0) {
    *error = "the image " + dc.image_path + " was not claimed before the boot";
    return false;
  }
  if (!dev.serial_given) dc.serial = slot_serial(controller, dev.port);
  u.drives[dev.port] = sata_drive_create(dc, error);
  sata_drive* d = u.drives[dev.port].get();
  if (!d) return false;
  // Rules are added in the order of the description, which machine_control counts on when it
  // numbers them.
  for (const std::string& f : dev.faults) {
    if (machine_is_drive_flag(f)) {
      if (!machine_apply_drive_flag(d, f, error)) return false;
    } else {
      sata_fault_rule r;
      if (!sata_parse_fault(f, &r, error)) return false;
      sata_drive_add_fault(d, r);
    }
  }
  return true;
}

}  // namespace

// Flags switch a state of the drive, while other faults are rules in its list; this test decides
// which way a text goes.
bool machine_is_drive_flag(const std::string& f) {
  return f == "dead" || f == "bsy" || f == "trip" || f.rfind("temp=", 0) == 0;
}

bool machine_apply_drive_flag(sata_drive* d, const std::string& f, std::string* error) {
  if (f == "dead")
    sata_drive_set_link_dead(d, true);
  else if (f == "bsy")
    sata_drive_set_bsy_after_reset(d, true);
  else if (f == "trip")
    sata_drive_set_smart_trip(d, true);
  else {
    // What is left must be temp= with a number up to 127; the drive is not touched if it is not.
    u32 t = 0;
    if (f.rfind("temp=", 0) != 0 || !parse_u32(f.substr(5), &t) || t > 127)
      return *error = "bad fault " + f + " (temp=0 to 127)", false;
    sata_drive_set_temperature(d, static_cast<u8>(t));
  }
  return true;
}

// Returns 1 when the line was taken, 0 when it is wrong and *error says why, and -1 when the key
// belongs to someone else.
int parse_machine_ahci_line(const std::string& key, const std::string& val, machine_desc* d,
                            std::string* error) {
  if (key == "ahci") {
    machine_ahci_desc a;
    if (!parse_controller(val, &a.cfg, error)) return 0;
    d->ahci.push_back(std::move(a));
    return 1;
  }
  if (key != "drive" && key != "atapi" && key != "fault") return -1;
  // The board's controllers are written into the description here, so a later "ahci" line adds to
  // them instead of replacing them.
  if (d->ahci.empty()) d->ahci = board_ahci(*d);  // drives go on the board's own controllers
  unsigned c = 0, p = 0;
  std::string rest;
  if (!parse_target(val, *d, &c, &p, &rest, error)) return 0;
  machine_ahci_device* dev = device_at(d, c, p);
  if (key == "fault") {
    if (!dev || dev->atapi) {
      *error = "fault for a port without a drive: " + val;
      return 0;
    }
    // The rule is parsed as a check and the result dropped; the text is kept and parsed again when
    // the drive is built.
    if (!machine_is_drive_flag(rest)) {
      sata_fault_rule r;
      if (!sata_parse_fault(rest, &r, error)) return 0;
    } else if (u32 t = 0;
               rest.rfind("temp=", 0) == 0 && (!parse_u32(rest.substr(5), &t) || t > 127)) {
      *error = "bad fault " + rest + " (temp=0 to 127)";
      return 0;
    }
    dev->faults.push_back(rest);
    return 1;
  }
  if (dev) {
    *error = "port " + std::to_string(c) + ":" + std::to_string(p) + " already has a device";
    return 0;
  }
  machine_ahci_device nd;
  nd.port = p;
  nd.atapi = key == "atapi";
  // Kept so that machine_validate_ahci can name the line when two drives share an image.
  nd.line = d->line;
  // grow= belongs to the machine (what to do with the image file), not to the drive model.
  for (const std::string& w : words(rest)) {
    if (!nd.atapi && w.rfind("grow=", 0) == 0) {
      if (!on_off(w.substr(5), &nd.grow)) {
        *error = "bad drive setting: " + w + " (grow=yes or grow=no)";
        return 0;
      }
      continue;
    }
    // Noted here because build_device would otherwise put the slot's serial over the one given.
    if (w.rfind("serial=", 0) == 0) nd.serial_given = true;
    nd.settings += (nd.settings.empty() ? "" : " ") + w;
  }
  // Checked now so a bad line is reported with its line number.
  if (nd.atapi) {
    atapi_config ac;
    if (!atapi_parse_config(nd.settings, &ac, error)) return 0;
  } else {
    sata_drive_config dc;
    if (!sata_parse_config(nd.settings, &dc, error)) return 0;
    if (!dc.capacity_sectors) {
      *error = "a drive needs size= or sectors=";
      return 0;
    }
    // Drives are numbered from their lines in order, after all checks have passed, so neither a
    // refused line nor an ATAPI device uses up a number.
    nd.index = d->drive_lines++;
  }
  d->ahci[c].devices.push_back(std::move(nd));
  return 1;
}

// Gives the path of the drive's image, taking a relative one from var_dir. The result is empty for
// an ATAPI device, for a drive without an image and for settings that do not parse.
std::string machine_drive_image(const machine_desc& d, const machine_ahci_device& dev) {
  sata_drive_config dc;
  std::string ignored;
  if (dev.atapi || !sata_parse_config(dev.settings, &dc, &ignored) || dc.image_path.empty())
    return "";
  std::filesystem::path p(dc.image_path);
  if (p.is_relative()) p = std::filesystem::path(d.var_dir) / p;
  // Works on the text alone: "/a/b/../x.img" becomes "/a/x.img". Symbolic links are resolved in
  // machine_validate_ahci.
  return p.lexically_normal().string();
}

// Refuses a description in which two drives use the same image file, since each would overwrite
// the other's data.
bool machine_validate_ahci(const machine_desc& d, std::string* error) {
  struct use {
    std::string where;
  };
  std::map<std::string, use> images;
  auto where = [](unsigned c, const machine_ahci_device& dev) {
    return "drive " + std::to_string(c) + ":" + std::to_string(dev.port) +
           (dev.line ? " (line " + std::to_string(dev.line) + ")" : "");
  };
  for (unsigned c = 0; c < d.ahci.size(); ++c)
    for (const machine_ahci_device& dev : d.ahci[c].devices) {
      const std::string img = machine_drive_image(d, dev);
      if (img.empty()) continue;
      std::error_code ec;
      // weakly_canonical resolves links and accepts a file that does not exist yet, so two
      // spellings of one path get the same key.
      const std::string key =
          std::filesystem::weakly_canonical(std::filesystem::absolute(img), ec).string();
      // emplace leaves an existing entry alone, so on a repeat it->second names the first drive
      // that used the file. If the path could not be resolved, its plain text is the key.
      auto [it, fresh] = images.emplace(ec ? img : key, use{where(c, dev)});
      if (!fresh) {
        *error = (dev.line && !d.source.empty() ? d.source + ":" + std::to_string(dev.line) + ": "
                                                : "") +
                 "image=" + img + " of " + where(c, dev) + " already backs " + it->second.where +
                 ": each drive needs its own image file";
        return false;
      }
    }
  return true;
}

// Finds the slot of a drive number; on false the outputs are not written.
bool machine_drive_by_index(const machine_desc& d, unsigned index, unsigned* controller,
                            unsigned* port) {
  for (unsigned c = 0; c < d.ahci.size(); ++c)
    for (const machine_ahci_device& dev : d.ahci[c].devices)
      if (!dev.atapi && dev.index == index) {
        *controller = c;
        *port = dev.port;
        return true;
      }
  return false;
}

bool machine_build_ahci(machine& m, std::string* error) {
  auto set = std::make_shared<machine_ahci_set>();
  // The set is published and its teardown registered before anything is built, so a failure at a
  // later controller still removes the ones already added.
  m.ahci_set = set;
  // Torn down in reverse: devices leave their ports, then the controllers leave the bus.
  m.add_teardown([set] {
    for (auto it = set->units.rbegin(); it != set->units.rend(); ++it) {
      if (it->ctl) ahci_controller_remove(it->ctl);
      it->ctl = nullptr;
    }
    // Destroys the drives and ATAPI devices, which has to wait until no controller can use them.
    set->units.clear();
  });
  // The board's list is used when the description names no controller; its controllers then start
  // with empty ports.
  const std::vector<machine_ahci_desc> ahci =
      m.desc().ahci.empty() ? board_ahci(m.desc()) : m.desc().ahci;
  for (const machine_ahci_desc& a : ahci) {
    const unsigned controller = static_cast<unsigned>(set->units.size());
    machine_ahci_unit u;
    u.drives.reserve(a.cfg.hba.ports);
    // Each port gets an empty owner that carries its destroy function, so build_device can simply
    // assign the device.
    for (unsigned i = 0; i < a.cfg.hba.ports; ++i) {
      u.drives.emplace_back(nullptr, sata_drive_destroy);
      u.atapis.emplace_back(nullptr, atapi_destroy);
    }
    u.attached.assign(a.cfg.hba.ports, false);
    // Devices are built before the controller is added: if one fails, dropping u frees them and no
    // controller has to be undone.
    for (const machine_ahci_device& dev : a.devices)
      if (!build_device(m, controller, u, dev, error)) return false;
    u.ctl = ahci_controller_add(a.cfg, error);
    if (!u.ctl) return false;
    for (unsigned p = 0; p < a.cfg.hba.ports; ++p) {
      const ata_device dev = device_of(u, p);
      // The result of the attach is recorded, so a port that refused its device counts as empty.
      if (dev) u.attached[p] = ahci_port_attach(ahci_controller_hba(u.ctl), p, dev);
    }
    // The set's size before the push is this controller's number, counted from 0.
    printk(KERN_INFO "machine: AHCI controller %zu with %u ports, %zu devices\n", set->units.size(),
           a.cfg.hba.ports, a.devices.size());
    set->units.push_back(std::move(u));
  }
  return true;
}

ahci_controller* machine_ahci_controller(machine& m, unsigned c) {
  machine_ahci_unit* u = unit(m, c);
  return u ? u->ctl : nullptr;
}

// Also returns a drive that has been pulled, so its faults can be changed while it is out of the
// port.
sata_drive* machine_sata_drive(machine& m, unsigned c, unsigned p) {
  machine_ahci_unit* u = unit(m, c);
  return u && p < u->drives.size() ? u->drives[p].get() : nullptr;
}

atapi_device* machine_atapi(machine& m, unsigned c, unsigned p) {
  machine_ahci_unit* u = unit(m, c);
  return u && p < u->atapis.size() ? u->atapis[p].get() : nullptr;
}

// Takes the device out of its port but keeps the object, with its rules and state, for a later
// insert. False means there was nothing in the port to take out.
bool machine_ahci_pull(machine& m, unsigned c, unsigned p) {
  machine_ahci_unit* u = unit(m, c);
  if (!u || !u->ctl || p >= u->attached.size() || !u->attached[p]) return false;
  ahci_port_detach(ahci_controller_hba(u->ctl), p);
  u->attached[p] = false;
  return true;
}

bool machine_ahci_insert(machine& m, unsigned c, unsigned p) {
  machine_ahci_unit* u = unit(m, c);
  if (!u || !u->ctl || p >= u->attached.size() || u->attached[p]) return false;
  const ata_device dev = device_of(*u, p);
  // A port that was built without a device has nothing to insert.
  if (!dev) return false;
  u->attached[p] = ahci_port_attach(ahci_controller_hba(u->ctl), p, dev);
  return u->attached[p];
}

// Switches the power of all devices that are in their ports; pulled ones are skipped, and before
// the controllers are built nothing happens.
void machine_ahci_power(machine& m, bool on) {
  if (!m.ahci_set) return;
  for (machine_ahci_unit& u : m.ahci_set->units)
    for (unsigned p = 0; p < u.attached.size(); ++p)
      if (u.attached[p]) ahci_port_set_power(ahci_controller_hba(u.ctl), p, on);
}

// Works on one port, and returns false if no device is attached there.
bool machine_ahci_power_port(machine& m, unsigned c, unsigned p, bool on) {
  machine_ahci_unit* u = unit(m, c);
  if (!u || !u->ctl || p >= u->attached.size() || !u->attached[p]) return false;
  ahci_port_set_power(ahci_controller_hba(u->ctl), p, on);
  return true;
}

bool machine_ahci_attached(machine& m, unsigned c, unsigned p) {
  machine_ahci_unit* u = unit(m, c);
  return u && p < u->attached.size() && u->attached[p];
}

}  // namespace emu
