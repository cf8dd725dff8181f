// Run-time changes to a machine: hot plug, power and drive faults by drive number.
#include "emu/machine/control.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "emu/machine/machine.h"
#include "kernel/log.h"

namespace emu {
namespace {

// At most six digits are accepted, so the value fits an unsigned and needs no overflow check;
// signs and spaces are refused. *v is written only on success.
bool parse_index(const std::string& s, unsigned* v) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *v = static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

// Replaces whatever *out held with the reason and passes the error code through, so a command can
// fail in one return statement.
int fail(std::string* out, int err, const std::string& why) {
  *out = why;
  return err;
}

}  // namespace

machine_control::machine_control(machine& m) : m_(m) {
  // The rules the description gave each drive, in the order boot added them.
  for (unsigned c = 0; c < m.desc().ahci.size(); ++c)
    for (const machine_ahci_device& dev : m.desc().ahci[c].devices) {
      // ATAPI devices have no drive number and no rules.
      if (dev.atapi) continue;
      // A rule's index repeats the position build_device gave it in the drive's own list, and hit
      // counts are looked up by it. Flags are not in that list and get -1: "dead", rule A, "trip",
      // rule B become -1, 0, -1, 1.
      drive_rules& dr = rules_[dev.index];
      for (const std::string& f : dev.faults)
        dr.rules.push_back({f, machine_is_drive_flag(f) ? -1 : static_cast<long>(dr.next++)});
    }
}

// The server's kernel log, read by a client that follows what the machine prints (the console's
// answers among it): "log last" gives the newest line's number, "log since N" every later line.
int machine_control::read_log(const std::vector<std::string>& w, std::string* out) {
  if (w.size() == 2 && w[1] == "last") {
    *out = std::to_string(klog_last_seq()) + "\n";
    return 0;
  }
  u64 after = 0;
  // Nineteen digits stay below the 64-bit limit, so the conversion below cannot overflow.
  if (w.size() != 3 || w[1] != "since" || w[2].empty() || w[2].size() > 19 ||
      w[2].find_first_not_of("0123456789") != std::string::npos)
    return fail(out, -EINVAL, "machine log takes 'last' or 'since N'");
  after = std::strtoull(w[2].c_str(), nullptr, 10);
  for (const klog_line& l : klog_lines_since(after))
    *out += std::to_string(l.seq) + "\t" + l.text + "\n";
  return 0;
}

// Runs one text command. The result is 0 or a negative errno, and *out holds the answer or the
// reason. Commands that only report need no administrator; those that change the machine do.
int machine_control::run(const std::string& line, bool admin, std::string* out) {
  out->clear();
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return fail(out, -EINVAL, "empty machine command");
  // Log and LED requests are answered before mu_ is taken, so they do not wait for a command that
  // holds it.
  if (w[0] == "log") return read_log(w, out);
  if (w[0] == "leds") {
    if (w.size() != 1) return fail(out, -EINVAL, "machine leds takes no arguments");
    return machine_cage_leds(m_, out);
  }
  // Listing is settled here because it names no drive, while the fault verbs further down require
  // a number.
  const bool list = w.size() == 2 && w[0] == "fault" && w[1] == "list";
  // Held to the end of the command, so that a change to a drive and its entry in rules_ is seen by
  // other commands as one step.
  std::lock_guard<std::mutex> g(mu_);
  // Each drive's number, its slot, its serial number and whether it is in its port: a client
  // finds the slot of a drive the controller names by its serial number.
  if (w.size() == 1 && w[0] == "slots") {
    for (unsigned c = 0; c < m_.desc().ahci.size(); ++c)
      for (const machine_ahci_device& dev : m_.desc().ahci[c].devices) {
        if (dev.atapi) continue;
        // A null drive shows "-" instead of a serial number.
        sata_drive* d = machine_sata_drive(m_, c, dev.port);
        *out += std::to_string(dev.index) + "\t" + std::to_string(c) + ":" +
                std::to_string(dev.port) + "\t" +
                (d ? sata_drive_get_config(d).serial : std::string("-")) + "\t" +
                (machine_ahci_attached(m_, c, dev.port) ? "in" : "out") + "\n";
      }
    return 0;
  }
  if (list) {
    for (const auto& [n, dr] : rules_) {
      unsigned c = 0, p = 0;
      machine_drive_by_index(m_.desc(), n, &c, &p);
      sata_drive* d = machine_sata_drive(m_, c, p);
      for (const rule& r : dr.rules) {
        // Flags have no hit counter, and neither has a drive that was not built, so both show "-".
        const std::string hits =
            r.index < 0 || !d
                ? "-"
                : std::to_string(sata_drive_rule_hits(d, static_cast<size_t>(r.index)));
        *out += std::to_string(n) + "\t" + std::to_string(c) + ":" + std::to_string(p) + "\t" +
                r.text + "\t" + hits + "\n";
      }
    }
    return 0;
  }
  if (w[0] == "power-loss") {
    if (w.size() != 1) return fail(out, -EINVAL, "machine power-loss takes no arguments");
    if (!admin)
      return fail(out, -EPERM, "permission denied: changing the machine needs the administrator");
    return machine_power_loss(m_, out);
  }
  // "pull 2" has its drive number at word 1, "fault add 2 RULE" at word 2. A bare "fault" becomes
  // its own verb and is refused as unknown.
  const bool fault = w[0] == "fault";
  const std::string verb = fault && w.size() >= 2 ? w[1] : w[0];
  const size_t at = fault ? 2 : 1;
  const bool known =
      fault ? (verb == "add" || verb == "clear")
            : (verb == "pull" || verb == "insert" || verb == "power-off" || verb == "power-on");
  // Wrong syntax is reported before missing permission; the drive number is examined after both.
  if (!known) return fail(out, -EINVAL, "unknown machine command: " + line);
  if (w.size() <= at)
    return fail(out, -EINVAL,
                "machine " + (fault ? "fault " + verb : verb) + " needs a drive number");
  if (!admin)
    return fail(out, -EPERM, "permission denied: changing the machine needs the administrator");
  unsigned n = 0, c = 0, p = 0;
  if (!parse_index(w[at], &n)) return fail(out, -EINVAL, "not a drive number: " + w[at]);
  if (!machine_drive_by_index(m_.desc(), n, &c, &p))
    return fail(out, -ENODEV,
                "no drive " + w[at] + " (the description has " +
                    std::to_string(m_.desc().drive_lines) + ")");
  sata_drive* d = machine_sata_drive(m_, c, p);
  if (!d) return fail(out, -ENODEV, "drive " + w[at] + " was not built");
  const std::string where =
      "drive " + std::to_string(n) + " (" + std::to_string(c) + ":" + std::to_string(p) + ")";
  // The fault verbs are exempt because "add" takes a rule of several words and "clear" counts its
  // own words below.
  if (!fault && w.size() != 2)
    return fail(out, -EINVAL, "machine " + verb + " takes one drive number");
  if (verb == "pull") {
    if (!machine_ahci_pull(m_, c, p)) return fail(out, -EALREADY, where + " is already out");
  } else if (verb == "insert") {
    if (!machine_ahci_insert(m_, c, p)) return fail(out, -EALREADY, where + " is already in");
  } else if (verb == "power-off" || verb == "power-on") {
    // Power can be switched only while the drive is in its port, so a pulled drive must be
    // inserted first.
    if (!machine_ahci_power_port(m_, c, p, verb == "power-on"))
      return fail(out, -ENODEV, where + " is out of its port");
  } else if (verb == "add") {
    std::string text;
    // The words are joined with single spaces, so extra spaces typed inside a rule disappear.
    for (size_t i = at + 1; i < w.size(); ++i) text += (text.empty() ? "" : " ") + w[i];
    if (text.empty()) return fail(out, -EINVAL, "machine fault add N RULE needs a rule");
    drive_rules& dr = rules_[n];
    if (machine_is_drive_flag(text)) {
      std::string err;
      // The flag is recorded after the drive accepts it, so the list shows no rule that was
      // refused.
      if (!machine_apply_drive_flag(d, text, &err)) return fail(out, -EINVAL, err);
      dr.rules.push_back({text, -1});
    } else {
      sata_fault_rule r;
      std::string err;
      if (!sata_parse_fault(text, &r, &err)) return fail(out, -EINVAL, err);
      sata_drive_add_fault(d, r);
      // The number is taken right after the drive got the rule, which keeps dr.next in step with
      // the drive's own list.
      dr.rules.push_back({text, static_cast<long>(dr.next++)});
    }
  } else {  // clear
    if (w.size() != at + 1) return fail(out, -EINVAL, "machine fault clear takes one drive number");
    // Clearing undoes the rules and also each state a drive flag can set; a new flag in
    // machine_apply_drive_flag needs its reset here.
    sata_drive_clear_faults(d);
    sata_drive_set_link_dead(d, false);
    sata_drive_set_bsy_after_reset(d, false);
    sata_drive_set_smart_trip(d, false);
    // The temperature goes back to the drive's configured value, not to a fixed one.
    sata_drive_set_temperature(d, sata_drive_get_config(d).temperature_c);
    // The drive's rule list is now empty, so the numbering has to restart from 0 along with it.
    rules_[n] = drive_rules{};
  }
  *out = where + ": " + (fault ? "fault " + verb : verb) + " done\n";
  printk(KERN_INFO "machine: %s: %s\n", where.c_str(), line.c_str());
  return 0;
}

}  // namespace emu
