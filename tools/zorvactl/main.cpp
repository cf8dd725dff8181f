// zorvactl: the management client of the emulated server. It speaks the management socket's
// protocol (kernel/mgmt_proto.h) and needs nothing else of the kernel.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client.h"
#include "drive_list.h"
#include "kernel/mgmt_proto.h"

#ifndef ZORVA_VERSION
// The build may define ZORVA_VERSION as a string literal, which main passes to a %s; without a
// definition `zorvactl --version` prints "zorvactl unknown".
#define ZORVA_VERSION "unknown"
#endif

namespace {

using zctl::ARG_UADDR;
using zctl::BUF_STRIDE;
using zctl::BUF_UADDR;

// A server keeps its sockets in run/ below its var folder: the one --var or ZORVA_VAR names, else
// the default server's (var/ below the checkout it was started from), else the user's folder.
std::string socket_dir(const std::string& var) {
  // The option is tested before the environment, so --var overrides ZORVA_VAR. main refuses an
  // empty value for --var, so an empty string here means that the option was not given.
  if (!var.empty()) return var + "/run";
  // A variable that is set but empty counts as not set; taken as it stands it would give the
  // folder "/run".
  if (const char* env = std::getenv("ZORVA_VAR"); env && *env) return std::string(env) + "/run";
  struct stat st {};
  // The path is relative to the working directory, so this step finds the default server just when
  // zorvactl is started in the folder that holds var/.
  const std::string local = std::string("var/run/") + mgmt::KERNEL_SOCKET;
  // A plain file or a folder of that name does not count. The test looks at the file type and not
  // at a listener, so a socket file left behind by a server that has ended still selects this
  // folder; the connect then fails with ECONNREFUSED and talk prints its hint.
  if (::stat(local.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "var/run";
  return mgmt::default_dir();
}

}  // namespace

namespace zctl {

// Printed after a message that gives the reason: by talk when there is no socket file or nobody
// listens on it, and by default_device_socket when the folder holds no device.
const char* const kWhereIsTheServer =
    "zorvactl: is a server running? In its checkout 'make run' starts one and zorvactl finds it "
    "there;\n"
    "elsewhere name its folder with --var DIR (or ZORVA_VAR=DIR), the one given to zorva-host "
    "--var,\n"
    "or a socket with --socket PATH\n";

// The kernel's socket is looked for in the folder of the device's socket. "/v/run/zorva0" gives
// the folder "/v/run", a bare "zorva0" gives ".", and "/zorva0" gives an empty folder name, which
// the added slash turns into the root.
std::string kernel_socket_beside(const std::string& device_path) {
  const size_t slash = device_path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : device_path.substr(0, slash)) + "/" +
         mgmt::KERNEL_SOCKET;
}

// Returns a connected stream descriptor that the caller owns and has to close, or -1 when the path
// does not fit into the address or a call fails.
int connect_to(const std::string& path) {
  sockaddr_un a{};
  // The comparison with >= keeps one byte for the terminating zero: with the 108 bytes that
  // sun_path has on Linux, a path of 107 characters is the longest accepted.
  if (path.size() >= sizeof a.sun_path) return -1;
  a.sun_family = AF_UNIX;
  // The copy leaves the terminating zero out; the zero initialisation of the address supplies it.
  std::memcpy(a.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The whole structure is given as the address length. The name of a path socket ends at its
  // first zero byte, so the unused tail does no harm.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Shared by the whole process: set through expect_server_to_go and read by talk, where it silences
// the messages of exchange too. It changes what is printed, not what is returned.
bool server_may_go = false;

// One connection carries one request and one reply. True means that a whole reply was read and
// decoded, not that the server did what was asked: a refusal arrives as a negative rp->status with
// true, so a caller has to look at both.
bool talk(const std::string& path, const mgmt::request& rq, mgmt::reply* rp, bool loud) {
  loud = loud && !server_may_go;
  const int fd = connect_to(path);
  if (fd < 0) {
    // Saved before anything is printed, because fprintf may change errno and the value is needed
    // again for the choice of the hint below.
    const int err = errno;
    if (!loud) return false;
    std::fprintf(stderr, "zorvactl: cannot reach the server at %s: %s\n", path.c_str(),
                 std::strerror(err));
    // Just these two errors suggest that no server runs: the socket file is missing, or nobody
    // listens on it. With another one, such as EACCES, a server may well be there, so the reason
    // stands alone.
    if (err == ENOENT || err == ECONNREFUSED) std::fputs(kWhereIsTheServer, stderr);
    return false;
  }
  const std::vector<u8> f = mgmt::encode(rq);
  // A server that turns the connection away ("too many connections") answers before it reads
  // the request: its reply is read even when the request could not be written whole.
  mgmt::write_all(fd, f.data(), f.size());
  // A reply begins with two 32-bit words, the magic number and the length of the body that
  // follows.
  u8 head[8];
  bool ok = mgmt::read_all(fd, head, sizeof head);
  u32 magic = 0, len = 0;
  if (ok) {
    mgmt::reader hr(head, sizeof head);
    hr.u32_(&magic);
    hr.u32_(&len);
    // The length is checked before the body's buffer is sized with it; otherwise a damaged header
    // could ask for an allocation of nearly 4 GiB.
    ok = magic == mgmt::MAGIC && len <= mgmt::MAX_BODY;
  }
  // After a bad header the buffer stays empty and the && below skips both the read and the
  // decoding. A length of 0 skips just the read: decode still judges the empty body, and an empty
  // result from it means success.
  std::vector<u8> body(ok ? len : 0);
  ok = ok && (len == 0 || mgmt::read_all(fd, body.data(), len)) &&
       mgmt::decode(body.data(), body.size(), rp).empty();
  ::close(fd);
  // One message covers each failure after the connect: a reply cut short, a wrong magic number, a
  // length over the limit, or a body that does not decode. The descriptor is closed on these paths
  // too.
  if (!ok && loud) std::fprintf(stderr, "zorvactl: bad reply from %s\n", path.c_str());
  return ok;
}

}  // namespace

// Prints its own reason on a failure, so a caller just returns EXIT_UNREACHABLE. It stays silent
// while expect_server_to_go(true) is in force.
bool exchange(const std::string& path, const mgmt::request& rq, mgmt::reply* rp) {
  return talk(path, rq, rp, true);
}

// Holds for every later exchange of the process until it is called again with false.
void expect_server_to_go(bool on) { server_may_go = on; }

// For a question whose failure is no error to the user: the result is that of exchange, with
// nothing printed.
bool exchange_quietly(const std::string& path, const mgmt::request& rq, mgmt::reply* rp) {
  return talk(path, rq, rp, false);
}

// The device socket to use when none is named: the only one in the folder besides "kernel".
std::vector<std::string> device_sockets_in(const std::string& dir) {
  // A folder that cannot be opened gives the same empty list as an empty one, so the caller
  // reports "no devices" for both. The names come in readdir's order, which is not sorted.
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      // Every remaining name is taken whatever its file type, so one more entry of any kind in the
      // folder is enough to make default_device_socket ask for --device.
      if (n != "." && n != ".." && n != mgmt::KERNEL_SOCKET) found.push_back(n);
    }
    ::closedir(d);
  }
  return found;
}

// An empty result means that the reason has been printed already; a caller such as cmd_ioctl then
// returns EXIT_UNREACHABLE without a message of its own.
std::string default_device_socket(const std::string& dir) {
  const std::vector<std::string> found = device_sockets_in(dir);
  if (found.size() == 1) return dir + "/" + found[0];
  std::fprintf(stderr, "zorvactl: %s devices in %s%s\n", found.empty() ? "no" : "several",
               dir.c_str(), found.empty() ? "" : ": name one with --device");
  // With several devices a server evidently has a folder here and the user just has to choose, so
  // the hint about finding a server is kept for the empty folder.
  if (found.empty()) std::fputs(kWhereIsTheServer, stderr);
  return "";
}

// Appends to *out and does not clear it, so a caller that wants just these bytes starts with an
// empty vector. "0a1f" appends 0x0A and 0x1F, an odd number of digits is refused before anything
// is added, and an empty string succeeds with nothing added. After a failure the bytes before the
// bad pair remain in *out.
bool parse_hex(const std::string& s, std::vector<u8>* out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    const std::string byte = s.substr(i, 2);
    const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    // strtoul stops at the first character that is no hex digit, so for "0g" end points at the g
    // and the pair is refused.
    if (*end) return false;
    out->push_back(static_cast<u8>(v));
  }
  return true;
}

// Base 0 lets the prefix choose: "0x10" is 16, "16" is 16 and "010" is octal, 8. *v is written
// even when the result is false, so it counts only after true.
bool parse_number(const std::string& s, u64* v) {
  char* end = nullptr;
  // strtoull tells an overflow only by setting errno to ERANGE and leaves errno alone on success,
  // so a value left by an earlier call would make a good number look bad.
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 0);
  // An empty string leaves end at its terminating zero just as a full parse does, hence the
  // separate test for it.
  return !s.empty() && !*end && errno == 0;
}

// The limit itself is excluded: with a limit of 32 the text "31" passes and "32" does not. *out is
// written on success only.
bool parse_below(const std::string& text, u32 limit, u32* out) {
  u64 v = 0;
  // The digits are checked first because strtoull by itself would skip leading blanks and accept a
  // sign or a 0x prefix.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      !parse_number(text, &v) || v >= limit)
    return false;
  *out = static_cast<u32>(v);
  return true;
}

// *unit keeps its value on a failure, so a caller can start with -1 for "none given yet" and test
// for that, as cmd_expand does.
bool parse_unit(const std::string& text, long* unit) {
  u32 v = 0;
  if (!parse_below(text, UNITS, &v)) return false;
  *unit = static_cast<long>(v);
  return true;
}

// Derived from UNITS, the limit parse_unit checks against, so the range in a message cannot drift
// from the range accepted.
std::string unit_range() { return "0.." + std::to_string(UNITS - 1); }

// Two lower-case digits for each byte and nothing between them, the form parse_hex reads, so a
// record printed by ioctl can be given back to --arg.
std::string hex(const std::vector<u8>& v) {
  std::string s;
  char b[3];
  for (u8 c : v) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

// Turns a reply's status into an exit status: 0 for zero or more, else 1 after a message. A
// negative status is taken as a negated errno value, so on Linux -22 prints "Invalid argument
// (-22)", followed by the server's own text when it sent one.
int report_status(const char* what, const mgmt::reply& rp) {
  if (rp.status >= 0) return 0;
  std::fprintf(stderr, "zorvactl: %s: %s (%d)%s%s\n", what, std::strerror(-rp.status), rp.status,
               rp.text.empty() ? "" : ": ", rp.text.c_str());
  return 1;
}

std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      o += '\\', o += c;
    else if (static_cast<unsigned char>(c) < 0x20) {
      // The escape takes six characters and the terminating zero, seven of these eight bytes.
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else
      o += c;
  }
  return o + "\"";
}

}  // namespace zctl

namespace {

using namespace zctl;

// Collects the options first and checks them against each other after the loop, so their order on
// the command line does not matter. With a record, the ioctl's argument is the address ARG_UADDR
// and the record travels as a segment at that address; each --buf becomes a further segment whose
// address is written into the record. The reply's segments are told apart by the same addresses.
int cmd_ioctl(const std::string& dir, const std::string& socket, std::vector<std::string> args) {
  mgmt::request rq;
  rq.kind = mgmt::IOCTL;
  std::string device;
  std::vector<u8> record;
  bool have_record = false, have_value = false;
  // off is the place in the argument record where the buffer's address goes, not a position inside
  // the buffer; data holds the buffer's contents, as long as SIZE says.
  struct buf {
    u64 off;
    std::vector<u8> data;
  };
  std::vector<buf> bufs;
  std::string number;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following word as the option's value and moves i past it, while a still names the
    // option. At the end of the arguments it returns false; the branch is then not taken, no later
    // one matches either, and the last else reports the option. A value that does not parse, as in
    // "--size 0", ends there as well.
    auto next = [&](std::string* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    std::string v;
    u64 n = 0;
    if (a == "--compat") {
      // Also makes the buffer addresses stored in the record 4 bytes wide instead of 8, see ptr
      // below.
      rq.compat = true;
    } else if (a == "--device" && next(&device)) {
    } else if (a == "--arg" && next(&v) && parse_hex(v, &record)) {
      // The flag and not the record's length says that a record was given: --arg with an empty
      // string is a record of no bytes, which still goes out as a segment.
      have_record = true;
    } else if (a == "--size" && next(&v) && parse_number(v, &n) && n > 0 &&
               n <= mgmt::MAX_SEGMENT) {
      record.assign(n, 0);
      have_record = true;
    } else if (a == "--value" && next(&v) && parse_number(v, &rq.arg)) {
      // The number has been written straight into rq.arg. A record would replace it there with its
      // address, which is why the two are refused together after the loop.
      have_value = true;
    } else if (a == "--buf" && next(&v)) {
      // For "8:16:ff00" c1 is 1 and c2 is 4, so the offset is "8", the size is the 4 - 1 - 1 = 2
      // characters "16", and the rest is the hex. Without a first colon, npos is passed on as the
      // start of the second search, which then finds nothing.
      const auto c1 = v.find(':');
      const auto c2 = v.find(':', c1 == std::string::npos ? c1 : c1 + 1);
      u64 off = 0, size = 0;
      std::vector<u8> data;
      if (c1 == std::string::npos || !parse_number(v.substr(0, c1), &off) ||
          !parse_number(v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1),
                        &size) ||
          size == 0 || size > mgmt::MAX_SEGMENT ||
          (c2 != std::string::npos &&
           (!parse_hex(v.substr(c2 + 1), &data) || data.size() > size))) {
        // Refused when a colon or a number is missing, the size is 0 or over MAX_SEGMENT, or the
        // hex holds more bytes than SIZE. Fewer bytes are accepted and filled up below.
        return usage_error("ioctl", "--buf takes OFF:SIZE[:HEX], got " + v);
      }
      // Fills up with zeros what the hex did not give: "8:4:ff" becomes ff 00 00 00, and "8:4"
      // four zero bytes.
      data.resize(size, 0);
      bufs.push_back({off, std::move(data)});
    } else if (number.empty() && a[0] != '-') {
      // The first word without a dash is the ioctl number, kept as text until the loop is over; a
      // second such word falls through to the error, which names both.
      number = a;
    } else {
      return usage_error(
          "ioctl", a[0] == '-' ? "unknown option or missing value: " + a
                               : "unexpected argument " + a + " (the NUMBER is " + number + ")");
    }
  }
  u64 num = 0;
  // Tested apart from the parse so that a forgotten number and a malformed one get different
  // messages.
  if (number.empty()) return usage_error("ioctl", "the ioctl NUMBER is missing");
  // The limit is checked on the 64-bit value, before the cast to u32 below could silently cut off
  // the upper half.
  if (!parse_number(number, &num) || num > 0xFFFFFFFFull)
    return usage_error("ioctl", "not a 32-bit ioctl number: " + number);
  if (have_record && have_value) return usage_error("ioctl", "--value excludes --arg and --size");
  // A buffer's address reaches the device only inside the record, so a buffer without a record
  // would have nothing pointing to it.
  if (!bufs.empty() && !have_record)
    return usage_error("ioctl", "--buf needs a record (--arg or --size)");
  rq.number = static_cast<u32>(num);
  // The width of a user pointer: 4 bytes for a 32-bit caller, which --compat imitates, else 8.
  const unsigned ptr = rq.compat ? 4 : 8;
  for (size_t k = 0; k < bufs.size(); ++k) {
    // Each buffer gets an address of its own, the first at BUF_UADDR and each next one BUF_STRIDE
    // higher. The output below divides by the same stride to get the buffer's number back, so both
    // places have to use the same formula.
    const u64 ua = BUF_UADDR + k * BUF_STRIDE;
    if (bufs[k].off + ptr > record.size()) {
      return usage_error(
          "ioctl", "--buf offset " + std::to_string(bufs[k].off) + " lies outside the record");
    }
    // Stores the address with its lowest byte first, as a little-endian program's pointer lies in
    // memory: 0x12345678 in 4 bytes becomes 78 56 34 12. It replaces whatever --arg had in these
    // bytes.
    for (unsigned b = 0; b < ptr; ++b) record[bufs[k].off + b] = static_cast<u8>(ua >> (8 * b));
    rq.segments.push_back(
        {ua, static_cast<u32>(bufs[k].data.size()), mgmt::SEG_IN | mgmt::SEG_OUT, bufs[k].data});
  }
  // Comes after the loop that writes the buffer addresses, because the segment takes the record's
  // bytes as they are now; built earlier, it would go out without the pointers.
  if (have_record) {
    rq.arg = ARG_UADDR;
    // Put in front, so the record is the first segment and the buffers follow in the order of
    // their --buf options.
    rq.segments.insert(rq.segments.begin(), {ARG_UADDR, static_cast<u32>(record.size()),
                                             mgmt::SEG_IN | mgmt::SEG_OUT, record});
  }
  // A socket named by path wins over a device name, which is looked up in the server's folder;
  // with neither, the folder has to hold exactly one device.
  const std::string path = !socket.empty()   ? socket
                           : !device.empty() ? dir + "/" + device
                                             : default_device_socket(dir);
  // Only default_device_socket can give an empty path, and it has printed why.
  if (path.empty()) return EXIT_UNREACHABLE;
  mgmt::reply rp;
  if (!exchange(path, rq, &rp)) return EXIT_UNREACHABLE;
  // Goes to standard output for a failed ioctl too, so a script finds the number in one place;
  // report_status at the end repeats a failure in words on standard error and makes the exit
  // status 1.
  std::printf("status %d\n", rp.status);
  for (const mgmt::segment& s : rp.segments) {
    // The record is known by its address; another segment is printed with the number of its
    // buffer, counted from 0 in the order of the --buf options.
    if (s.uaddr == ARG_UADDR && have_record)
      std::printf("arg %s\n", hex(s.data).c_str());
    else
      std::printf("buf %llu %s\n",
                  static_cast<unsigned long long>((s.uaddr - BUF_UADDR) / BUF_STRIDE),
                  hex(s.data).c_str());
  }
  return report_status("ioctl", rp);
}

// ---- Help ------------------------------------------------------------------------------------

struct help_entry {
  // Compared whole by find_help and as a prefix by print_group_help, so the subcommand is
  // separated by exactly one blank.
  const char* command;  // "proc read", "machine fault add" ...
  const char* usage;    // the arguments after the command
  const char* summary;
  // Each line has to end with a newline, the last one too: print_help puts just one more newline
  // before the example, which makes the blank line between them.
  const char* options;  // one line per option, or empty
  const char* example;
};

// The order here is the order of the general help. The table also steers the program: main and
// cmd_machine dereference find_help's result for the names they handle, so those names need their
// entries, and cmd_machine accepts a verb without special handling just because "machine VERB" is
// listed here. Taking an entry out therefore does more than shorten the help.
const help_entry kHelp[] = {
    {"proc read", "PATH", "print a /proc page (PATH below /proc)", "",
     "zorvactl proc read driver/zorva/zorva0"},
    {"proc write", "PATH TEXT", "write TEXT to a /proc entry", "",
     "zorvactl proc write driver/zorva/zorva0 'rescan'"},
    {"list", "", "list the server's character devices (name and major number)", "",
     "zorvactl list"},
    {"ioctl", "[options] NUMBER", "send a raw ioctl to a character device",
     "  --device NAME          the device (default: the only one the server has)\n"
     "  --compat               use the 32-bit compatibility path\n"
     "  --arg HEX              argument record (its bytes in hex); the reply prints it back\n"
     "  --size N               argument record of N zero bytes\n"
     "  --value N              pass N itself as the argument (no record)\n"
     "  --buf OFF:SIZE[:HEX]   a user buffer whose address is stored at byte OFF of the record\n"
     "                         (8 bytes, 4 with --compat), filled with HEX or zeros\n",
     "zorvactl ioctl 0x80044201 --size 4"},
    {"passthru", "--lun HEX16 --cdb HEX [options]", "send one CISS pass-through to the controller",
     "  --lun HEX16            the LUN address (8 bytes in hex)\n"
     "  --cdb HEX              the CDB (1 to 16 bytes in hex)\n"
     "  --in LENGTH            read LENGTH bytes from the controller\n"
     "  --out FILE             write the bytes of FILE to the controller\n"
     "  --raw                  print only the data read, as binary (a failed command: exit 1,\n"
     "                         its status and sense on standard error)\n"
     "  --big                  use the big pass-through (chunks of --chunk bytes, 128000)\n"
     "  --chunk N              chunk size of the big pass-through\n"
     "  --device NAME          the device (default: the only one the server has)\n",
     "zorvactl passthru --lun 0000000000000000 --cdb 120000002400 --in 36"},
    {"controller", "[--raw]", "show the controller's identity and what it holds", "",
     "zorvactl --json controller"},
    {"drive", "N|--bay B inquiry|identify|cdb HEX|smart|locate|erase|sanitize|firmware [options]",
     "send one command to a physical drive's own LUN and print the reply; its health; its LED; "
     "erase it; update its firmware",
     "  N                      the drive number as 'drives' lists it (0 to 31)\n"
     "  --bay B                the drive in bay B instead\n"
     "  inquiry                standard INQUIRY (36 bytes)\n"
     "  identify               ATA IDENTIFY DEVICE through ATA PASS-THROUGH (512 bytes)\n"
     "  cdb HEX                any command block (1 to 16 bytes in hex), with --in LENGTH or\n"
     "                         --out FILE for its data\n"
     "  --raw                  print only the reply bytes, as binary (sg_inq --inhex=FILE --raw)\n"
     "  --words                identify: the 256 words as hex text (hdparm --Istdin)\n"
     "  smart                  attributes, temperatures, SSD wear and self-test log, as smartctl\n"
     "                         shows them (--json: smartctl's field names)\n"
     "  locate [--seconds S]   light the drive's locate LED for S seconds (default 60)\n"
     "  locate --off           put the drive's locate LED out\n"
     "  erase [--pattern P]    overwrite every block of a drive that belongs to no volume with\n"
     "                         zeros (P 2 or 3: that many passes) and show the progress\n"
     "  sanitize --block|--overwrite|--crypto\n"
     "                         have the drive sanitize itself (block erase on SSDs, overwrite\n"
     "                         on disks, crypto erase) and show the progress\n"
     "  firmware FILE [--revision R]\n"
     "                         store and arm an update of the drive's firmware with image FILE,\n"
     "                         carried out at the controller's next start (R: the revision the\n"
     "                         image installs, as INQUIRY shows it; default the current one)\n"
     "  firmware --status      the update request's state and result after that start\n"
     "  --yes                  erase, sanitize, firmware: do not ask (needed when input is no\n"
     "                         terminal)\n",
     "zorvactl drive 3 inquiry --raw > inq.bin && sg_inq --inhex=inq.bin --raw"},
    {"drives", "[N] [--raw]", "list the physical drives: bay, model, serial, size, state", "",
     "zorvactl drives"},
    {"enclosures", "[--json]",
     "list the SES enclosures: each enclosure processor, its box, the status of its drive bays, "
     "power supplies, fans and temperature sensors",
     "  --json                 {\"enclosures\": [{\"device\", \"boxes\", \"drives\", \"bays\", "
     "\"power_supplies\", \"fans\", \"temperatures\"}]}\n",
     "zorvactl enclosures"},
    {"events", "[--follow] [--log] [--raw]",
     "print the controller's events; --follow waits for new ones", "", "zorvactl events --follow"},
    {"params get", "",
     "show the controller's parameters (queue depth, elevator, priorities, flags, surface "
     "analysis delay and scan limit)",
     "  --json                 (global) {\"params\": {NAME: number, ...}}\n",
     "zorvactl params get"},
    {"params set", "NAME=VALUE... [--yes]",
     "change controller parameters (NAME as 'params get' lists it)",
     "  NAME=VALUE             a new value (decimal or 0x hex) for a parameter 'params get' shows\n"
     "                         rebuild_priority: 0 rebuilds only while the host is idle, 1..64\n"
     "                         beside host I/O; D, H, L, u or v pace it against host I/O\n"
     "                         (rebuild_priority=H; 'params get' says what each does)\n"
     "  --yes                  do not ask for confirmation on a terminal\n",
     "zorvactl params set rebuild_priority=H surface_delay=30"},
    {"console", "[LINE...]", "type lines at the firmware's console and print its answers",
     "  LINE                   one console command line per argument (at most 254 characters);\n"
     "                         without one, lines are read from standard input (a prompt on a\n"
     "                         terminal; 'exit' or end of input ends it)\n"
     "  --json                 (global) {\"lines\": [{\"line\", \"output\": [text lines]}]}\n",
     "zorvactl console 'drive show_drive_params'"},
    {"show", "[UNIT] [--json]",
     "list the volumes (level, size, strip, state, members) and the drives' roles, or one in full",
     "  UNIT                   a unit 0..9: that volume's label, identifiers, state and progress,\n"
     "                         and each member's and spare's role and state\n"
     "  --json                 {\"controller\", \"volumes\", \"drives\", \"spares\"} with exact "
     "block counts\n"
     "                         ({\"volume\"} with UNIT)\n",
     "zorvactl show 0"},
    {"stats", "[U|--drives] [--interval S [--count N]]",
     "performance statistics like iostat: reads and writes a second, MiB/s, latency, queue depth",
     "  U                      only volume U (a unit 0..9)\n"
     "  --drives               the drives instead of the volumes\n"
     "  --interval S           a report every S seconds, each over the S seconds before it\n"
     "  --count N              stop after N reports (default: until interrupted)\n"
     "  --json                 one JSON object per report\n",
     "zorvactl stats 0 --interval 1"},
    {"blackbox dump", "",
     "read the controller's black-box stream to its end and decode it: descriptors, the static "
     "inventory, events, console text (the stream is taken: a management processor misses it; "
     "the sampling command it rides on also stops the management window's polling until the "
     "next sampling command or restart)",
     "  --json                 one JSON object with every record\n",
     "zorvactl blackbox dump"},
    {"diag run", "TEST [SUBTEST [ITERATIONS]]",
     "run one of the controller's built-in diagnostics and wait until it has run",
     "  TEST                   memory, cache, retention, controller-led, sas, sas-pattern,\n"
     "                         enclosure-led, or a test number\n"
     "  SUBTEST                the test's subtest word (default: memory 0x0107, cache 0x0040,\n"
     "                         retention 0x0001); the cache tests run only while caching is\n"
     "                         stopped and the cache is empty\n"
     "  ITERATIONS             how many times (default 1)\n"
     "  --json                 (global) {\"test_id\", \"test\", \"subtest_id\", \"iterations\", "
     "\"ran\"}\n",
     "zorvactl diag run cache 0x0040 1"},
    {"diag results", "[--json]",
     "list the diagnostics' result records written since they were last read (reading clears "
     "them)",
     "  --json                 {\"results\": [{\"test_id\", \"test\", \"subtest_id\", "
     "\"error_code\", \"error\", \"detail1\", \"detail2\"}]}\n",
     "zorvactl diag results --json"},
    {"wait", "U [--timeout SECONDS]",
     "block while volume U rebuilds or initialises; exit 0 when it ends OK",
     "  U                      a unit 0..9\n"
     "  --timeout SECONDS      give up after that long (exit 1)\n"
     "                         A progress bar on a terminal, a line per change otherwise. Exit 1\n"
     "                         when the work fails or the volume is left FAILED or DEGRADED; a\n"
     "                         DEGRADED volume gets 30 s for a rebuild to start (a drive just\n"
     "                         inserted). Ctrl-C ends the wait, not the work.\n"
     "  --json                 (global) one object at the end: {\"unit\", \"state\", \"result\"\n"
     "                         (ok, failed, timeout), \"work_seen\", \"message\"}\n",
     "zorvactl wait 0 --timeout 3600"},
    {"expand", "U --drives LIST",
     "grow volume U onto more drives, its data kept; follows the move as 'wait' does",
     "  U                      a unit 0..9\n"
     "  --drives LIST          the drives to add, as 'drives' lists them (3,4)\n"
     "                         The volume keeps the blocks it uses on each drive; the controller\n"
     "                         moves the data while the volume stays online. Needs a controller\n"
     "                         with backed cache memory; another one refuses with its reason.\n",
     "zorvactl expand 0 --drives 3"},
    {"migrate", "U --level L [--strip-kib N]",
     "move volume U to another RAID level or strip size, its data kept; follows the move",
     "  U                      a unit 0..9\n"
     "  --level L              0, 1 (two drives), 10, 1n (3-way mirror) or 5\n"
     "  --strip-kib N          the new strip size in KiB (default: the volume's)\n"
     "                         Refused when the level on the volume's drives would hold less than\n"
     "                         the volume does.\n",
     "zorvactl migrate 0 --level 5 --strip-kib 128"},
    {"create", "--level L --drives LIST [options]",
     "create a volume on whole drives (or the size given)",
     "  --level L              0, 1 (two drives), 10, 1n (3-way mirror) or 5\n"
     "  --drives LIST          the members, drive numbers as 'drives' lists them (0,1,2)\n"
     "  --strip-kib N          the strip size in KiB (default 64)\n"
     "  --size BLOCKS          the volume's size in 512-byte blocks (default: all the drives hold\n"
     "                         after the volumes they hold already)\n"
     "  --offset BLOCK         where the volume starts on each drive (default: after the volumes\n"
     "                         the drives hold, so several volumes share the drives)\n"
     "  --spares LIST          drives kept as spares for the volume\n"
     "  --unit U               the unit number 0..9 (default: the first free one)\n"
     "  --yes                  do not ask before using drives that hold a configuration\n",
     "zorvactl create --level 5 --drives 0,1,2 --strip-kib 128"},
    {"delete", "U [--yes]", "delete volume U and everything on it",
     "  --yes                  do not ask (needed when standard input is not a terminal)\n",
     "zorvactl delete 0 --yes"},
    {"label", "U TEXT [--identifier N]", "set the label of volume U (at most 64 characters)",
     "  --identifier N         also set the volume's 32-bit identifier (default: keep it)\n",
     "zorvactl label 0 'database'"},
    {"fail-drive", "N [--yes]",
     "take drive N out of service as failed (its volumes run without it)",
     "  --yes                  do not ask (needed when standard input is not a terminal)\n",
     "zorvactl fail-drive 2 --yes"},
    {"reset", "device N | lun N [--lun L] | volume U | controller [--yes]",
     "reset a drive, one of its LUNs, a volume, or the whole controller",
     "  device N               reset drive N (the target reset)\n"
     "  lun N                  reset LUN L of drive N (the logical-unit reset; --lun L, default "
     "0)\n"
     "  volume U               reset volume U (the logical-unit reset of a volume)\n"
     "  controller             reset the controller: it answers no command until the driver is\n"
     "                         loaded again\n"
     "  --yes                  do not ask (needed when standard input is not a terminal)\n",
     "zorvactl reset device 3 --yes"},
    {"bkgnd pause", "[--hold-hotplug]",
     "pause the controller's background work (rebuild, scans, re-tests) until 'bkgnd resume'",
     "  --hold-hotplug         hold hot-plug events as well; the resume scans for the drives that\n"
     "                         came or went meanwhile\n",
     "zorvactl bkgnd pause"},
    {"cache show", "[--json]",
     "the controller's cache: sizes, read/write ratio, state and why it is off, dirty lines, "
     "backup power, each volume's cache on or off",
     "  --json                 {\"cache\": {...}, \"volumes\": [{\"unit\", \"cache\"}]}\n",
     "zorvactl cache show"},
    {"cache set", "[--read-mib N] [--write-mib N] [--volume U on|off]...",
     "configure the cache (what is not given stays as the controller reports it)",
     "  --read-mib N           the read cache size asked for, in MiB\n"
     "  --write-mib N          the write cache size asked for, in MiB (the controller gives the\n"
     "                         write cache all backed memory and the read cache the rest)\n"
     "  --volume U on|off      volume U uses the cache or bypasses it (repeatable)\n",
     "zorvactl cache set --write-mib 512 --volume 1 off"},
    {"cache flush", "",
     "write every dirty line of the write cache to the drives; caching stays as it was", "",
     "zorvactl cache flush"},
    {"bkgnd resume", "", "let the controller's background work go on after 'bkgnd pause'", "",
     "zorvactl bkgnd resume"},
    {"accept-media", "U", "accept the drives of volume U that came back after it failed", "",
     "zorvactl accept-media 0"},
    {"reorder", "LIST", "renumber the volumes: entry k of LIST is the volume that becomes volume k",
     "  LIST                   a permutation of 0..n-1 (e.g. 1,0 swaps volumes 0 and 1); volumes "
     "from\n"
     "                         n on keep their numbers\n",
     "zorvactl reorder 1,0"},
    {"split", "U --keep LIST --into V [--yes]",
     "split mirror U: it keeps the drives LIST, volume V takes the others",
     "  --keep LIST            the drives volume U keeps: one of each mirrored pair (all but one "
     "copy\n"
     "                         of an N-way mirror)\n"
     "  --into V               the unused unit 0..9 that takes the other drives as a RAID 0\n"
     "  --yes                  do not ask (needed when standard input is not a terminal)\n",
     "zorvactl split 0 --keep 0 --into 1 --yes"},
    {"spare add", "U LIST", "give volume U the spare drives LIST", "", "zorvactl spare add 0 3"},
    {"spare remove", "U LIST", "take the spare drives LIST from volume U", "",
     "zorvactl spare remove 0 3"},
    {"machine pull", "N", "pull drive N (its number as 'drives' lists it) out of its slot",
     "  N                      the drive number as 'drives' lists it; 'drives' shows its slot\n",
     "zorvactl machine pull 1"},
    {"machine insert", "N", "put drive N (as 'drives' lists it) back into its slot", "",
     "zorvactl machine insert 1"},
    {"machine power-off", "N", "cut the power of drive N (its volatile cache is lost)", "",
     "zorvactl machine power-off 2"},
    {"machine power-on", "N", "give drive N its power back", "", "zorvactl machine power-on 2"},
    {"machine power-loss", "",
     "cut the power of the whole server at once (no orderly stop, drive caches lost)",
     "  A backed cache board keeps its memory only while backup power is on; the next\n"
     "  start finds what it kept.\n",
     "zorvactl machine power-loss"},
    {"machine leds", "[--json]",
     "the drive bays' LEDs (locate, fault, online ...) as the drive cages hold them",
     "  --json                 one object: \"cages\", each with its \"bays\" and their LEDs\n",
     "zorvactl machine leds"},
    {"machine fault add", "N RULE",
     "inject a fault into drive N, RULE as a description's fault line",
     "  RULE                   unc|idnf|wfault lba=FIRST[+COUNT|-LAST] [op=0xNN] [once],\n"
     "                         hang, busy, slow delay=MS, icrc, linkdrop, abort [op=0xNN],\n"
     "                         dead, bsy, trip, temp=C\n",
     "zorvactl machine fault add 0 unc lba=100+8 once"},
    {"machine fault clear", "N", "remove every injected fault of drive N", "",
     "zorvactl machine fault clear 0"},
    {"machine fault list", "", "list the injected faults with their hit counters",
     "  --json                 one JSON object: {\"faults\": [{\"drive\", \"port\" (the slot), "
     "\"rule\",\n"
     "                         \"hits\"}]}; drive is the controller's number, null when it cannot "
     "be asked\n",
     "zorvactl machine fault list"},
};

// Matches the whole name, so a group such as "machine" gives nullptr, as an unknown command does.
// The pointer leads into the static table and stays valid for the whole run.
const help_entry* find_help(const std::string& command) {
  for (const help_entry& h : kHelp)
    if (command == h.command) return &h;
  return nullptr;
}

// The stream is the caller's choice: standard output for help that was asked for, standard error
// after a usage error.
void print_help(std::FILE* f, const help_entry& h) {
  std::fprintf(f, "usage: zorvactl [GLOBAL OPTIONS] %s%s%s\n\n%s\n", h.command, *h.usage ? " " : "",
               h.usage, h.summary);
  // A command without options has an empty string here, not a null pointer; its help then has no
  // options heading.
  if (*h.options) std::fprintf(f, "\noptions:\n%s", h.options);
  std::fprintf(f, "\nexample: %s\n", h.example);
}

// Help for a group ("proc", "machine", "machine fault"): every command below it.
bool print_group_help(std::FILE* f, const std::string& group) {
  // The heading is printed with the first match, so a name that is no group prints nothing at all
  // and returns false, which tells the caller that there is no such help.
  bool any = false;
  for (const help_entry& h : kHelp) {
    const std::string c = h.command;
    // rfind with position 0 can match only at the start, which makes this a prefix test. The added
    // blank keeps a group from matching a longer word. "machine" also takes in "machine fault
    // add", shown as "fault add", while "machine fault" shows the same entry as "add".
    if (c.rfind(group + " ", 0) != 0) continue;
    if (!any)
      std::fprintf(f, "usage: zorvactl [GLOBAL OPTIONS] %s SUBCOMMAND ...\n\nsubcommands:\n",
                   group.c_str());
    any = true;
    // Cuts off the group's name and the blank after it, so what remains is what the user types
    // after the group.
    const std::string line =
        c.substr(group.size() + 1) + (*h.usage ? std::string(" ") + h.usage : "");
    // Pads to 26 characters; a longer syntax is not cut but moves its own summary to the right.
    std::fprintf(f, "  %-26s %s\n", line.c_str(), h.summary);
  }
  if (any) std::fprintf(f, "\n'zorvactl %s SUBCOMMAND --help' shows one in full.\n", group.c_str());
  return any;
}

void usage(std::FILE* f) {
  std::fprintf(f,
               "usage: zorvactl [GLOBAL OPTIONS] COMMAND [SUBCOMMAND] [ARGS]\n"
               "\n"
               "global options:\n"
               "  --var DIR              the server's folder (zorva-host --var DIR): its sockets "
               "are in DIR/run\n"
               "                         (ZORVA_VAR=DIR does the same)\n"
               "  --socket PATH          the socket to talk to (the kernel's, or a device's)\n"
               "  --device NAME          the character device for ioctl and passthru\n"
               "  --json                 machine-readable output where a command has it\n"
               "  --version              the program's version\n"
               "  --help                 this text\n"
               "\n"
               "commands:\n");
  // The text whose length decides the layout is built in one place, so the measuring pass and the
  // printing pass cannot disagree.
  auto line_of = [](const help_entry& h) {
    return std::string(h.command) + (*h.usage ? std::string(" ") + h.usage : "");
  };
  // The summaries start in one column after the usual syntaxes; a longer syntax has its summary
  // on the next line, in that column.
  constexpr size_t WIDEST = 40;
  // The first pass finds the longest syntax of at most WIDEST characters. Longer ones are left out
  // of it, so a single long syntax does not push the column of all the summaries to the right.
  size_t width = 0;
  for (const help_entry& h : kHelp)
    if (line_of(h).size() <= WIDEST) width = std::max(width, line_of(h).size());
  for (const help_entry& h : kHelp) {
    const std::string line = line_of(h);
    // Every syntax of up to WIDEST characters is also within width, so the else branch gets just
    // the longer ones. It prints an empty string padded to width to bring the summary into the
    // common column on the next line.
    if (line.size() <= width)
      std::fprintf(f, "  %-*s  %s\n", static_cast<int>(width), line.c_str(), h.summary);
    else
      std::fprintf(f, "  %s\n  %-*s  %s\n", line.c_str(), static_cast<int>(width), "", h.summary);
  }
  // The single %s in this text is the folder socket_dir falls back to, asked from the same
  // function so that the help shows the path really used.
  std::fprintf(
      f,
      "\n'zorvactl COMMAND --help' shows a command in full. Exit status: 0 success, 1 refused or\n"
      "failed, 2 usage error, 3 the server cannot be reached.\n"
      "\n"
      "The server's sockets are found in DIR/run with --var DIR or ZORVA_VAR=DIR, else in var/run\n"
      "(the default server's, from its checkout), else in %s; --socket names one.\n",
      mgmt::default_dir().c_str());
}

// Looks at every argument, so help also works after an incomplete or wrong command line as long as
// this test comes before the counting of arguments. An argument meant as data counts too: "proc
// write PATH --help" shows the help and writes nothing.
bool wants_help(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// ---- machine -------------------------------------------------------------------------------

constexpr u32 DRIVE_NUMBERS = 32;  // the controller's drives 0..31

// Checks the form only, one to six digits. The range is checked later against DRIVE_NUMBERS, so
// "40" passes here and is then refused as "no drive 40 (0 to 31)".
bool is_drive_number(const std::string& s) {
  return !s.empty() && s.size() <= 6 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Prints the server's fault listing (N <TAB> C:P <TAB> RULE <TAB> HITS lines) as a table or JSON.
void print_fault_list(const std::string& text, const std::map<std::string, u32>& numbers,
                      bool json) {
  // The rows are collected before anything is printed, because the width of the rule column
  // depends on all of them.
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline ends at the end of the text; at then becomes one more than the
    // size, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> cols;
    size_t c = at;
    while (true) {
      const size_t tab = text.find('\t', c);
      // A tab found beyond the newline belongs to a later line, so the current column is the last
      // of this line and runs up to the newline.
      if (tab == std::string::npos || tab > nl) {
        cols.push_back(text.substr(c, nl - c));
        break;
      }
      cols.push_back(text.substr(c, tab - c));
      c = tab + 1;
    }
    // A line with another number of columns is dropped, so the code below can use all four indexes
    // without a check.
    if (cols.size() == 4) {
      // The controller's number of the drive in that slot; "-" where the controller does not tell.
      const auto n = numbers.find(cols[1]);
      // Replaces the machine's own index, which would otherwise pass for the number that the other
      // commands take.
      cols[0] = n == numbers.end() ? "-" : std::to_string(n->second);
      rows.push_back(std::move(cols));
    }
    at = nl + 1;
  }
  // The drive and the hit counter are printed as bare JSON values, with "-" turned into null,
  // while the slot and the rule go through json_string. An empty listing gives an empty array.
  if (json) {
    std::printf("{\"faults\": [");
    for (size_t i = 0; i < rows.size(); ++i)
      std::printf("%s{\"drive\": %s, \"port\": %s, \"rule\": %s, \"hits\": %s}", i ? ", " : "",
                  rows[i][0] == "-" ? "null" : rows[i][0].c_str(), json_string(rows[i][1]).c_str(),
                  json_string(rows[i][2]).c_str(), rows[i][3] == "-" ? "null" : rows[i][3].c_str());
    std::printf("]}\n");
    return;
  }
  // Starts with the length of the heading "RULE", so the column is never narrower than its title.
  size_t w = 4;
  for (const auto& r : rows) w = std::max(w, r[2].size());
  std::printf("%-5s  %-5s  %-*s  %s\n", "DRIVE", "SLOT", static_cast<int>(w), "RULE", "HITS");
  for (const auto& r : rows)
    std::printf("%-5s  %-5s  %-*s  %s\n", r[0].c_str(), r[1].c_str(), static_cast<int>(w),
                r[2].c_str(), r[3].c_str());
}

// Checks the form of the arguments for each verb, replaces the controller's drive number with the
// machine's index, and sends the words as one line to the kernel's socket. Errors of form are
// found before the server is contacted. "leds" leaves early, since its command makes its own
// request.
int cmd_machine(const std::string& kernel_socket, const std::vector<std::string>& args, bool json) {
  if (args.empty()) {
    std::fprintf(stderr, "zorvactl: machine: a subcommand is missing\n");
    print_group_help(stderr, "machine");
    return EXIT_USAGE;
  }
  const std::string& verb = args[0];
  std::string command, line;
  if (verb == "fault") {
    if (args.size() < 2) {
      std::fprintf(stderr, "zorvactl: machine fault: add, clear or list is missing\n");
      print_group_help(stderr, "machine fault");
      return EXIT_USAGE;
    }
    // The comma runs the print and then yields 0 as the exit status: help that was asked for is a
    // success on standard output, while the same text after a mistake goes to standard error with
    // EXIT_USAGE. It has to come before the lookup below, where "--help" would be an unknown
    // subcommand.
    if (args[1] == "--help" || args[1] == "-h") return print_group_help(stdout, "machine fault"), 0;
    command = "machine fault " + args[1];
    // Names outside the table end here, which is why the last else of the chain below can take
    // what is left to be "add".
    if (!find_help(command)) {
      std::fprintf(stderr, "zorvactl: machine fault: unknown subcommand %s\n", args[1].c_str());
      print_group_help(stderr, "machine fault");
      return EXIT_USAGE;
    }
    if (wants_help(args)) return print_help(stdout, *find_help(command)), 0;
    if (args[1] == "list") {
      if (args.size() != 2) return usage_error(command, "takes no arguments, got " + args[2]);
    } else if (args[1] == "clear") {
      // args still holds "fault" and "clear", so three words mean one drive number, and the
      // message subtracts 2 to count just what the user gave.
      if (args.size() != 3)
        return usage_error(command, "expected one drive number, got " +
                                        std::to_string(args.size() - 2) + " arguments");
      if (!is_drive_number(args[2])) return usage_error(command, "not a drive number: " + args[2]);
    } else {  // add
      // A lower bound only, because a rule may be several words, as in "unc lba=100+8 once"; they
      // are joined with blanks again below.
      if (args.size() < 4)
        return usage_error(command, args.size() < 3 ? "the drive number and the RULE are missing"
                                                    : "the RULE is missing");
      if (!is_drive_number(args[2])) return usage_error(command, "not a drive number: " + args[2]);
    }
  } else if (verb == "leds") {
    // Tested here because cmd_machine_leds takes no --help and would report it as an unknown
    // option.
    if (wants_help(args)) return print_help(stdout, *find_help("machine leds")), 0;
    return cmd_machine_leds(kernel_socket, std::vector<std::string>(args.begin() + 1, args.end()),
                            json);
  } else if (verb == "power-loss") {
    command = "machine power-loss";
    if (wants_help(args)) return print_help(stdout, *find_help(command)), 0;
    if (args.size() != 1) return usage_error(command, "takes no arguments, got " + args[1]);
  } else {
    // The remaining verbs all have one form, a verb and one drive number, and the help table
    // decides which of them exist.
    command = "machine " + verb;
    if (!find_help(command)) {
      std::fprintf(stderr, "zorvactl: machine: unknown subcommand %s\n", verb.c_str());
      print_group_help(stderr, "machine");
      return EXIT_USAGE;
    }
    if (wants_help(args)) return print_help(stdout, *find_help(command)), 0;
    if (args.size() != 2)
      return usage_error(command, "expected one drive number, got " +
                                      std::to_string(args.size() - 1) + " arguments");
    if (!is_drive_number(args[1])) return usage_error(command, "not a drive number: " + args[1]);
  }
  // The machine numbers its drives by the description's lines; the command takes the
  // controller's number, as every other command does, and the machine gets its own.
  std::vector<std::string> words = args;
  // The drive number's place among the words: 1 in "pull 1", 2 in "fault add 0 hang".
  const size_t number_at = verb == "fault" ? 2 : 1;
  const std::string device_path = default_device_socket_quietly(kernel_socket);
  std::string done;
  const bool whole_server = command == "machine power-loss";
  // These two commands name no drive, so there is no word at number_at to read or to translate.
  if (command != "machine fault list" && !whole_server) {
    u32 drive = 0, index = 0;
    std::string slot;
    // is_drive_number let up to six digits through; here the value has to be a drive the
    // controller can have.
    if (!parse_below(words[number_at], DRIVE_NUMBERS, &drive))
      return usage_error(command, "no drive " + words[number_at] + " (0 to " +
                                      std::to_string(DRIVE_NUMBERS - 1) + ")");
    if (int rc =
            machine_index_of(command.c_str(), kernel_socket, device_path, drive, &index, &slot))
      return rc;
    // Only the copy is changed. args keeps the number the user typed, and the JSON answer below
    // repeats the command from it.
    words[number_at] = std::to_string(index);
    // substr(8) drops "machine " with its blank, so "machine pull" on drive 1 gives "drive 1 (slot
    // ...): pull done". The text names the controller's number again, not the index that was sent.
    done =
        "drive " + std::to_string(drive) + " (slot " + slot + "): " + command.substr(8) + " done\n";
  }
  std::string asked;
  // Two lines are built from the same words: asked as the user typed it, line with the machine's
  // index. If drive 0 has index 2, "fault add 0 hang" is echoed as typed and sent as "fault add 2
  // hang".
  for (const std::string& a : args) asked += (asked.empty() ? "" : " ") + a;
  for (const std::string& a : words) line += (line.empty() ? "" : " ") + a;
  std::string answer;
  // machine_request has printed the reason when it returns a code other than 0, so done is shown
  // only after the server has accepted the line.
  if (int rc = machine_request(kernel_socket, command, line, &answer)) return rc;
  if (whole_server) done = answer;  // what the board kept, as the server tells it
  // The listing prints a table or JSON itself. For the other commands the JSON result is the first
  // line of done without its newline, so a power-loss answer of several lines is shown in full
  // only as plain text.
  if (command == "machine fault list")
    print_fault_list(answer, drive_numbers_by_slot(device_path), json);
  else if (json)
    std::printf("{\"command\": %s, \"result\": %s}\n", json_string(asked).c_str(),
                json_string(done.substr(0, done.find('\n'))).c_str());
  else
    std::fputs(done.c_str(), stdout);
  return 0;
}

}  // namespace

bool zctl::print_command_help(std::FILE* f, const std::string& command) {
  // A single command is looked up before the groups; false means that the name is neither and that
  // nothing was printed.
  if (const help_entry* h = find_help(command)) return print_help(f, *h), true;
  return print_group_help(f, command);
}

// Returns EXIT_USAGE so that a caller can report and leave in one return statement. The command's
// help follows the message only when the table has exactly this name.
int zctl::usage_error(const std::string& command, const std::string& why) {
  std::fprintf(stderr, "zorvactl: %s: %s\n", command.c_str(), why.c_str());
  if (const help_entry* h = find_help(command)) print_help(stderr, *h);
  return EXIT_USAGE;
}

// A lone "-" is no option, hence the size test: it is reported as "unexpected -".
int zctl::unexpected_argument(const std::string& command, const std::string& arg) {
  return usage_error(command,
                     (arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected ") + arg);
}

// Global options stand before the command and the command's own after it: the loop below stops at
// the first word without a dash, so "zorvactl --json drives" sets json here, while "drives --raw"
// leaves --raw to the command.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socket, device, var;
  bool json = false;
  size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("zorvactl %s\n", ZORVA_VERSION);
      return 0;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--socket" || a == "--device" || a == "--var") {
      // An empty value is refused because the later code reads an empty socket, device or var as
      // "not given" and would quietly use a default.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        std::fprintf(stderr, "zorvactl: %s needs a value (see zorvactl --help)\n", a.c_str());
        return EXIT_USAGE;
      }
      (a == "--socket" ? socket : a == "--device" ? device : var) = args[++i];
    } else {
      std::fprintf(stderr, "zorvactl: unknown global option %s (see zorvactl --help)\n", a.c_str());
      return EXIT_USAGE;
    }
  }
  // i counts the words used up by the global options; once they are gone, args[0] is the command.
  args.erase(args.begin(), args.begin() + static_cast<long>(i));
  if (args.empty()) {
    std::fprintf(stderr, "zorvactl: a command is missing\n\n");
    usage(stderr);
    return EXIT_USAGE;
  }
  const std::string dir = socket_dir(var);
  // A --socket path serves as the kernel's socket for the commands that talk to the kernel, such
  // as proc, list and machine. The device commands get socket itself, where an empty string lets
  // them fall back on the folder and the device name.
  const std::string kernel_socket = socket.empty() ? dir + "/" + mgmt::KERNEL_SOCKET : socket;
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "proc") {
    // The pattern of the command groups: no subcommand or an unknown one prints the group's help
    // on standard error and exits with EXIT_USAGE, while --help in its place prints the same on
    // standard output and exits with 0.
    if (rest.empty() || (rest[0] != "read" && rest[0] != "write")) {
      if (rest.empty())
        std::fprintf(stderr, "zorvactl: proc: read or write is missing\n");
      else if (rest[0] == "--help" || rest[0] == "-h")
        return print_group_help(stdout, "proc"), 0;
      else
        std::fprintf(stderr, "zorvactl: proc: unknown subcommand %s\n", rest[0].c_str());
      print_group_help(stderr, "proc");
      return EXIT_USAGE;
    }
    const std::string command = "proc " + rest[0];
    const bool write = rest[0] == "write";
    // rest[0] has been checked, so command is one of the two proc entries in the table and the
    // lookup cannot give null.
    if (wants_help(rest)) return print_help(stdout, *find_help(command)), 0;
    // Counts the subcommand as well: read and PATH, or write, PATH and TEXT. The text has to be
    // one argument, so the shell needs quotes around one with blanks.
    const size_t want = write ? 3 : 2;
    if (rest.size() != want)
      return usage_error(command, "expected " + std::string(write ? "PATH and TEXT" : "one PATH") +
                                      ", got " + std::to_string(rest.size() - 1) + " argument" +
                                      (rest.size() == 2 ? "" : "s"));
    mgmt::request rq;
    rq.kind = write ? mgmt::PROC_WRITE : mgmt::PROC_READ;
    rq.path = rest[1];
    if (write) rq.text = rest[2];
    mgmt::reply rp;
    if (!exchange(kernel_socket, rq, &rp)) return EXIT_UNREACHABLE;
    // The path is added to the command's name, so the message says which entry was refused.
    if (rp.status < 0) return report_status((command + " " + rest[1]).c_str(), rp);
    // Written by length and not as a C string, so a page with a zero byte in it comes out whole.
    if (!write) std::fwrite(rp.text.data(), 1, rp.text.size(), stdout);
    return 0;
  }
  if (cmd == "list") {
    if (wants_help(rest)) return print_help(stdout, *find_help("list")), 0;
    if (!rest.empty()) return usage_error("list", "takes no arguments, got " + rest[0]);
    mgmt::request rq;
    rq.kind = mgmt::LIST;
    mgmt::reply rp;
    if (!exchange(kernel_socket, rq, &rp)) return EXIT_UNREACHABLE;
    // The text is written before the status is looked at; report_status then decides the exit
    // status.
    std::fwrite(rp.text.data(), 1, rp.text.size(), stdout);
    return report_status("list", rp);
  }
  if (cmd == "ioctl" || cmd == "passthru") {
    if (wants_help(rest)) return print_help(stdout, *find_help(cmd)), 0;
    // The global --device is put in front of the command's own arguments. cmd_ioctl keeps the last
    // --device it reads, so one given after "ioctl" overrides the global one.
    if (!device.empty()) rest.insert(rest.begin(), {"--device", device});
    return cmd == "ioctl" ? cmd_ioctl(dir, socket, rest) : zctl::cmd_passthru(dir, socket, rest);
  }
  // For these three and for params no help test is made here: the arguments go on whole, with any
  // --help among them.
  if (cmd == "controller" || cmd == "drives" || cmd == "events")
    return zctl::cmd_bmic_show(cmd, dir, socket, device, rest, json);
  if (cmd == "params") return zctl::cmd_params(dir, socket, device, rest, json);
  if (cmd == "drive") {
    if (wants_help(rest)) return print_help(stdout, *find_help("drive")), 0;
    return zctl::cmd_drive(dir, socket, device, rest, json);
  }
  if (cmd == "create" || cmd == "delete" || cmd == "show") {
    if (wants_help(rest)) return print_help(stdout, *find_help(cmd)), 0;
    return zctl::cmd_volumes(cmd, dir, socket, device, rest, json);
  }
  if (cmd == "blackbox") {
    // The help of "dump" needs the subcommand in its place, and "--help" alone shows the group.
    // Anything else, a missing subcommand included, is left to cmd_blackbox.
    if (!rest.empty() && rest[0] == "dump" && wants_help(rest))
      return print_help(stdout, *find_help("blackbox dump")), 0;
    if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h"))
      return print_group_help(stdout, "blackbox"), 0;
    return zctl::cmd_blackbox(dir, socket, device, rest, json);
  }
  if (cmd == "stats") {
    if (wants_help(rest)) return print_help(stdout, *find_help("stats")), 0;
    return zctl::cmd_stats(dir, socket, device, rest, json);
  }
  if (cmd == "diag") {
    if (rest.empty() || (rest[0] != "run" && rest[0] != "results")) {
      if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h"))
        return print_group_help(stdout, "diag"), 0;
      std::fprintf(
          stderr, "zorvactl: diag: %s\n",
          rest.empty() ? "run or results is missing" : ("unknown subcommand " + rest[0]).c_str());
      print_group_help(stderr, "diag");
      return EXIT_USAGE;
    }
    // Unlike spare below, rest keeps the subcommand as its first word when it is handed on, so
    // cmd_diag still has to tell run from results.
    if (wants_help(rest)) return print_help(stdout, *find_help("diag " + rest[0])), 0;
    return zctl::cmd_diag(dir, socket, device, rest, json);
  }
  if (cmd == "wait") {
    if (wants_help(rest)) return print_help(stdout, *find_help("wait")), 0;
    return zctl::cmd_wait(dir, socket, device, rest, json);
  }
  // One function serves both; it tells them apart by the name passed first and refuses the options
  // of the other one.
  if (cmd == "expand" || cmd == "migrate") {
    if (wants_help(rest)) return print_help(stdout, *find_help(cmd)), 0;
    return zctl::cmd_expand(cmd, dir, socket, device, rest, json);
  }
  if (cmd == "label" || cmd == "fail-drive" || cmd == "accept-media" || cmd == "reorder" ||
      cmd == "split") {
    if (wants_help(rest)) return print_help(stdout, *find_help(cmd)), 0;
    return zctl::cmd_config_change(cmd, dir, socket, device, rest, json);
  }
  if (cmd == "reset") {
    if (wants_help(rest)) return print_help(stdout, *find_help("reset")), 0;
    return zctl::cmd_reset(dir, socket, device, rest, json);
  }
  if (cmd == "bkgnd") {
    if (rest.empty() || (rest[0] != "pause" && rest[0] != "resume")) {
      if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h"))
        return print_group_help(stdout, "bkgnd"), 0;
      std::fprintf(
          stderr, "zorvactl: bkgnd: %s\n",
          rest.empty() ? "pause or resume is missing" : ("unknown subcommand " + rest[0]).c_str());
      print_group_help(stderr, "bkgnd");
      return EXIT_USAGE;
    }
    // The name put together here is always in the table, since the test above let only pause and
    // resume through.
    if (wants_help(rest)) return print_help(stdout, *find_help("bkgnd " + rest[0])), 0;
    return zctl::cmd_bkgnd(dir, socket, device, rest, json);
  }
  if (cmd == "spare") {
    if (rest.empty() || (rest[0] != "add" && rest[0] != "remove")) {
      if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h"))
        return print_group_help(stdout, "spare"), 0;
      std::fprintf(
          stderr, "zorvactl: spare: %s\n",
          rest.empty() ? "add or remove is missing" : ("unknown subcommand " + rest[0]).c_str());
      print_group_help(stderr, "spare");
      return EXIT_USAGE;
    }
    // The subcommand becomes part of the name handed to cmd_volumes and is cut from the arguments,
    // so that function gets "spare add" with just the unit and the list.
    const std::string command = "spare " + rest[0];
    if (wants_help(rest)) return print_help(stdout, *find_help(command)), 0;
    return zctl::cmd_volumes(command, dir, socket, device,
                             std::vector<std::string>(rest.begin() + 1, rest.end()), json);
  }
  if (cmd == "enclosures") {
    if (wants_help(rest)) return print_help(stdout, *find_help("enclosures")), 0;
    return zctl::cmd_enclosures(dir, socket, device, rest, json);
  }
  if (cmd == "cache") {
    if (rest.empty() || (rest[0] != "show" && rest[0] != "set" && rest[0] != "flush")) {
      if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h"))
        return print_group_help(stdout, "cache"), 0;
      std::fprintf(stderr, "zorvactl: cache: %s\n",
                   rest.empty() ? "show, set or flush is missing"
                                : ("unknown subcommand " + rest[0]).c_str());
      print_group_help(stderr, "cache");
      return EXIT_USAGE;
    }
    // Comes after the subcommand test, so the lookup always finds one of the three cache entries.
    if (wants_help(rest)) return print_help(stdout, *find_help("cache " + rest[0])), 0;
    return zctl::cmd_cache(dir, socket, device, rest, json);
  }
  if (cmd == "console") {
    if (wants_help(rest)) return print_help(stdout, *find_help("console")), 0;
    // The console is reached through the kernel's socket, so a global --device has no effect on
    // it.
    return zctl::cmd_console(kernel_socket, rest, json);
  }
  if (cmd == "machine") {
    // Only the group's own help is handled here; help for a subcommand, and the nested "machine
    // fault" group, are left to cmd_machine.
    if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h"))
      return print_group_help(stdout, "machine"), 0;
    return cmd_machine(kernel_socket, rest, json);
  }
  // Reached when no branch above has returned. It points to --help instead of printing the long
  // command list after a mistyped word.
  std::fprintf(stderr, "zorvactl: unknown command %s (see zorvactl --help)\n", cmd.c_str());
  return EXIT_USAGE;
}
