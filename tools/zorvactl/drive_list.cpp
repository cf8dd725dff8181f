// The controller's drives as every command numbers them (the numbers `drives` prints), with the
// machine slot each sits in: the machine knows its drives by slot, the controller by its own
// numbers, and both know each drive's serial number.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drive_list.h"

namespace zctl {

// Builds the controller's drive list from BMIC replies and joins it to the machine's slots by
// serial number. Volumes come first: read_volumes probes units through read_controller_unit, and
// list_drives uses their members, spares and failed bits to choose the drives and name their
// states. The slots come over the kernel's socket as tab-separated text, and slot_by_serial makes
// the match. drive_numbers_by_slot and machine_index_of use that match in opposite directions,
// slot to number and number to slot. No state is kept between calls, so each call asks the
// controller and the machine afresh.
int read_reply(const char* what, const std::string& path, u8 opcode, u32 unit, u32 length,
                std::vector<u8>* out) {
  out->assign(length, 0);
  u16 status = 0;
  return bmic_transfer(what, path,
                       bmic::cdb(opcode, true, 0, static_cast<u16>(length), static_cast<u8>(unit)),
                       true, out, &status);
}

namespace {

// Keeps empty columns and returns at least one, so "a\n" split at the newline gives "a" and "".
// Callers have to expect that empty last piece.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> cols;
  size_t at = 0;
  while (true) {
    const size_t next = line.find(sep, at);
    cols.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return cols;
    at = next + 1;
  }
}

// 0 when a server listens at `path`, else the errno of the attempt.
int connect_error(const std::string& path) {
  sockaddr_un a{};
  // An empty path, or one that leaves no room for the terminating null, counts as no such socket.
  // The zeroed address supplies that null, since the copy below leaves it out.
  if (path.empty() || path.size() >= sizeof a.sun_path) return ENOENT;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // The errno is saved here because close() may overwrite it.
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

}  // namespace

std::string default_device_socket_quietly(const std::string& kernel) {
  const size_t slash = kernel.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : kernel.substr(0, slash);
  const std::vector<std::string> found = device_sockets_in(dir);
  // With several device sockets in the directory the choice would be a guess, so the result is
  // empty, just as with none.
  return found.size() == 1 ? dir + "/" + found[0] : "";
}

std::map<std::string, u32> drive_numbers_by_slot(const std::string& device_path) {
  std::map<std::string, u32> out;
  // Probing first lets a closed or absent socket end in an empty map before any transfer is tried.
  if (connect_error(device_path) != 0) return out;
  std::vector<u8> r(bmic::ID_CTLR_SIZE, 0);
  u16 status = 0;
  bmic::controller c;
  volume_list volumes;
  std::vector<listed_drive> drives;
  // The order matters: the volumes need the decoded controller, and the drive list needs both. A
  // failure at any step returns the map still empty, not partly filled.
  if (bmic_transfer("machine fault list", device_path,
                    bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE), true, &r, &status) ||
      !bmic::decode_controller(r, &c) ||
      read_volumes("machine fault list", device_path, c, &volumes) ||
      list_drives("machine fault list", device_path, c, volumes, -1, &drives))
    return out;
  for (const listed_drive& l : drives)
    if (!l.slot.empty()) out[l.slot] = l.d.number;
  return out;
}

int read_controller_unit(const char* what, const std::string& path, u32 unit, bmic::unit_config* u,
                         std::vector<u8>* raw) {
  std::vector<u8> r;
  if (int rc = read_reply(what, path, bmic::OP_SENSE_CONFIG, unit, bmic::CONFIG_SIZE, &r))
    return rc;
  bmic::decode_config(r, u);
  // Copied before the status request below reuses r, and before the return for an empty unit, so
  // the caller gets the configuration buffer in both cases.
  if (raw) *raw = r;
  if (!u->configured) return 0;
  if (int rc = read_reply(what, path, bmic::OP_SENSE_UNIT_STATUS, unit, bmic::UNIT_STATUS_SIZE, &r))
    return rc;
  bmic::decode_unit_status(r, u);
  return 0;
}

int read_volumes(const char* what, const std::string& path, const bmic::controller& c,
                 volume_list* out) {
  // Every unit the controller may report, though zorvactl makes them only in 0..UNITS-1.
  constexpr u32 REPORTED_UNITS = 64;
  // Stops once the controller's volume count is reached, to spare needless requests: with two
  // volumes at units 0 and 5, units 0 to 5 are read and 6 onwards are not. *out must be empty on
  // entry, because its size is what is counted.
  for (u32 u = 0; u < REPORTED_UNITS && out->size() < c.configured_volumes; ++u) {
    bmic::unit_config cfg;
    if (int rc = read_controller_unit(what, path, u, &cfg)) return rc;
    if (cfg.configured) out->emplace_back(u, cfg);
  }
  return 0;
}

bool read_machine_slots(const std::string& kernel, std::vector<machine_slot>* out) {
  mgmt::request rq;
  rq.kind = mgmt::CONTROL;
  rq.text = "slots";
  mgmt::reply rp;
  if (!exchange_quietly(kernel, rq, &rp) || rp.status < 0) return false;
  for (const std::string& line : split(rp.text, '\n')) {
    const std::vector<std::string> cols = split(line, '\t');
    u64 index = 0;
    // Drops whatever is not a four-column line with a numeric index, including the empty piece
    // after a final newline.
    if (cols.size() != 4 || !parse_number(cols[0], &index)) continue;
    out->push_back({static_cast<u32>(index), cols[1], cols[2], cols[3] == "in"});
  }
  return true;
}

const machine_slot* slot_by_serial(const std::vector<machine_slot>& slots,
                                   const std::string& serial) {
  const machine_slot* found = nullptr;
  for (const machine_slot& s : slots) {
    // Empty serial numbers match nothing, or drives without one would be paired with slots that
    // lack one too. The pointer returned points into `slots`, so it holds only while that vector
    // lives unchanged.
    if (s.serial != serial || serial.empty()) continue;
    if (found) return nullptr;  // two drives with one serial number: neither can be told
    found = &s;
  }
  return found;
}

int list_drives(const char* what, const std::string& path, const bmic::controller& c,
                const volume_list& volumes, long only, std::vector<listed_drive>* out) {
  std::vector<u32> numbers;
  u32 failed = 0;
  if (only >= 0) {
    numbers.push_back(static_cast<u32>(only));
  } else {
    numbers = c.present_drives();
    // Members and spares are added because a volume's drive that is out of its port may not be
    // among the present ones.
    for (const auto& [u, v] : volumes) {
      numbers.insert(numbers.end(), v.drives.begin(), v.drives.end());
      for (u32 d = 0; d < bmic::MAX_DRIVES; ++d)
        if ((v.spare_bits >> d) & 1) numbers.push_back(d);
    }
    // unique() drops only neighbouring duplicates, hence the sort: present 0,1,2 with members 1,2
    // and spare 3 becomes 0,1,2,3.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  }
  u32 wanted = 0;  // members and spares of a volume
  for (const auto& [u, v] : volumes) {
    failed |= v.failed_bits;
    wanted |= v.spare_bits;
    for (u32 d : v.drives)
      if (d < bmic::MAX_DRIVES) wanted |= 1u << d;
  }
  std::vector<machine_slot> slots;
  // The result can be ignored: on failure `slots` stays empty and the drives are listed without a
  // slot.
  read_machine_slots(kernel_socket_beside(path), &slots);
  for (u32 n : numbers) {
    // Also applies to `only`: a number past the limit gives an empty list and success, not an
    // error.
    if (n >= bmic::MAX_DRIVES) continue;
    listed_drive l;
    l.raw.assign(bmic::ID_PHYS_DRIVE_SIZE, 0);
    u16 status = 0;
    if (int rc = bmic_transfer(what, path, bmic::id_phys_drive_cdb(n), true, &l.raw, &status))
      return rc;
    // The state tests that follow go by precedence: presence, then the volumes' failed bits, then
    // the drive's own state. With members 0 and 1 and spare 3, `wanted` is 0x0B, so an absent
    // drive 3 is MISSING and an absent drive 2 is ABSENT. A failed member that has been pulled
    // shows as MISSING, not FAILED.
    bmic::decode_physical_drive(l.raw, n, &l.d);
    // Out of its port: the controller still knows it by its record and serial number.
    if (!l.d.present)
      l.state = (wanted >> n) & 1 ? "MISSING" : "ABSENT";
    else if ((failed >> n) & 1)
      l.state = "FAILED";
    else
      l.state = l.d.state();
    if (const machine_slot* s = slot_by_serial(slots, l.d.serial)) l.slot = s->where;
    out->push_back(std::move(l));
  }
  return 0;
}

int machine_index_of(const char* what, const std::string& kernel, const std::string& path,
                     u32 drive, u32* index, std::string* slot) {
  // The controller's sockets closed to the caller: the change is the administrator's anyway.
  const size_t slash = kernel.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : kernel.substr(0, slash);
  // Permission is tested before the empty path below, since an unreadable directory can also leave
  // the path empty and the caller should learn the real cause. errno is read only after access()
  // has failed.
  if ((path.empty() && ::access(dir.c_str(), R_OK) != 0 && errno == EACCES) ||
      connect_error(path) == EACCES) {
    std::fprintf(stderr,
                 "zorvactl: %s: permission denied: changing the machine needs the administrator\n",
                 what);
    return EXIT_FAILED;
  }
  if (path.empty()) {
    std::fprintf(
        stderr,
        "zorvactl: %s: the controller's socket is not beside the kernel's: drive numbers are the "
        "controller's\n",
        what);
    return EXIT_UNREACHABLE;
  }
  std::vector<machine_slot> slots;
  if (!read_machine_slots(kernel_socket_beside(path), &slots)) {
    std::fprintf(stderr, "zorvactl: %s: the machine does not list its drive slots\n", what);
    return EXIT_FAILED;
  }
  std::vector<u8> raw(bmic::ID_PHYS_DRIVE_SIZE, 0);
  u16 status = 0;
  if (int rc = bmic_transfer(what, path, bmic::id_phys_drive_cdb(drive), true, &raw, &status))
    return rc;
  bmic::physical_drive d;
  bmic::decode_physical_drive(raw, drive, &d);
  const machine_slot* s = slot_by_serial(slots, d.serial);
  // Tested before the null slot: an empty serial number also yields no slot, and would otherwise
  // get the message about slots. *index and *slot are written only once both tests pass.
  if (d.serial.empty()) {
    std::fprintf(stderr, "zorvactl: %s: the controller knows no drive %u (see zorvactl drives)\n",
                 what, drive);
    return EXIT_FAILED;
  }
  if (!s) {
    std::fprintf(stderr,
                 "zorvactl: %s: no single slot of the machine holds drive %u (serial number %s)\n",
                 what, drive, d.serial.c_str());
    return EXIT_FAILED;
  }
  *index = s->index;
  *slot = s->where;
  return 0;
}

}  // namespace zctl
