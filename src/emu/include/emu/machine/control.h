// Changes to a running machine from outside: hot plug, power and injected drive faults, by the
// drive's number in the description (its drive lines, from 0). zorva-host serves these on its
// management socket; `zorvactl machine` sends them.
//
// Commands (one line, words separated by spaces):
//   pull N | insert N | power-off N | power-on N
//   power-loss             the whole server loses its power at once (emu/machine/backed_cache.h)
//   fault add N RULE       RULE as a description's fault line has it ("unc lba=100+8 once",
//                          "hang", "icrc", "bsy", "slow delay=200", "dead" ...)
//   fault clear N          every rule and flag of the drive, as if it had none
//   fault list             one line per rule: N <TAB> C:P <TAB> RULE <TAB> HITS ("-" for flags)
//   log last               the number of the kernel log's newest line
//   log since N            every kernel log line after line N: N <TAB> TEXT
//   leds                   one line per bay of each drive cage: CAGE <TAB> BUS <TAB> KIND
//                          ("carrier" or "pic") <TAB> POSITION <TAB> C:P ("-": no drive there)
//                          <TAB> REGISTER <TAB> VALUE, the bay's LED byte as the model holds it;
//                          nothing when the machine has no cage
// Everything but "fault list", "log" and "leds" changes the machine and needs the administrator.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace emu {

class machine;

// The "leds" lines of a machine (see above).
int machine_cage_leds(machine& m, std::string* out);

class machine_control {
 public:
  explicit machine_control(machine& m);
  // 0 with the command's output, or a negative errno with the reason (-EPERM: not the
  // administrator; -EINVAL: a bad command; -ENODEV: no such drive; -EALREADY: nothing to do).
  int run(const std::string& line, bool admin, std::string* out);

 private:
  struct rule {
    std::string text;
    long index;  // in the drive's rule list; -1: a drive-wide flag (dead, bsy, trip, temp=)
  };
  struct drive_rules {
    std::vector<rule> rules;
    size_t next = 0;  // rules the drive holds
  };
  int read_log(const std::vector<std::string>& w, std::string* out);
  machine& m_;
  std::mutex mu_;
  std::map<unsigned, drive_rules> rules_;  // by drive number
};

}  // namespace emu
