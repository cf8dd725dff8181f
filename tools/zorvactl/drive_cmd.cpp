// zorvactl drive N inquiry | identify | cdb HEX: one command to a physical drive's own LUN, below
// the volumes; the reply as a hex dump, or (--raw) as the bytes standard decoders read
// (sg_inq --inhex, sg_vpd --inhex, hdparm --Istdin for the identify words with --words).
#include <cstdio>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"

namespace zctl {

namespace {

constexpr u32 DRIVES_MAX = 32;
constexpr u16 INQUIRY_LENGTH = 36;
constexpr u16 IDENTIFY_LENGTH = 512;
constexpr u32 DRIVE_LUN_BIAS = 256;  // a drive's LUN carries its number plus 256 in bytes 6-7

// The physical LUN of drive n, as the controller's REPORT PHYSICAL LUNS hands it out.
std::string lun_hex(u32 n) { return hex(drive_lun(n)); }

std::string hex_of(const std::vector<u8>& v) {
  std::string s;
  char b[3];
  for (u8 x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

int usage(const std::string& why) { return zctl::usage_error("drive", why); }

// The drive whose bay is `bay`, through the controller's own identify replies.
int drive_of_bay(const std::string& path, u32 bay, u32* out) {
  std::vector<u8> c(bmic::ID_CTLR_SIZE);
  u16 status = 0;
  if (int rc =
          bmic_transfer("drive", path, bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE),
                        true, &c, &status))
    return rc;
  bmic::controller ctl;
  bmic::decode_controller(c, &ctl);
  for (u32 n : ctl.present_drives()) {
    std::vector<u8> d(bmic::ID_PHYS_DRIVE_SIZE);
    if (int rc = bmic_transfer("drive", path, bmic::id_phys_drive_cdb(n), true, &d, &status))
      return rc;
    bmic::physical_drive pd;
    if (bmic::decode_physical_drive(d, n, &pd) && pd.present && pd.bay == bay) {
      *out = n;
      return 0;
    }
  }
  std::fprintf(stderr, "zorvactl: drive: no drive in bay %u\n", bay);
  return EXIT_FAILED;
}

}  // namespace

std::vector<u8> drive_lun(u32 drive, u8 target_lun) {
  const u32 v = drive + DRIVE_LUN_BIAS;
  return {0, 0, 0, 0, target_lun, 0, static_cast<u8>(v & 0xFF), static_cast<u8>((v >> 8) & 0x3F)};
}

int cmd_drive(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json) {
  if (args.empty()) return usage("the drive number (or --bay B) is missing");
  size_t i = 0;
  u64 number = 0;
  bool by_bay = false;
  if (args[0] == "--bay") {
    if (args.size() < 2 || !parse_number(args[1], &number))
      return usage("--bay takes a bay number");
    by_bay = true;
    i = 2;
  } else {
    if (!parse_number(args[0], &number)) return usage("not a drive number: " + args[0]);
    i = 1;
  }
  if (!by_bay && number >= DRIVES_MAX) return usage("drive numbers are 0 to 31");
  if (i >= args.size()) return usage("inquiry, identify, cdb HEX, smart or locate is missing");
  const std::string& what = args[i++];
  if (what == "smart" || what == "locate") {
    const std::string path = bmic_device_path(dir, socket, device);
    if (path.empty()) return EXIT_UNREACHABLE;
    u32 drive = static_cast<u32>(number);
    if (by_bay)
      if (int rc = drive_of_bay(path, static_cast<u32>(number), &drive)) return rc;
    return cmd_drive_health(path, drive, what, args, i, json);
  }
  if ((what == "erase" || what == "sanitize") && !by_bay)
    return cmd_drive_erase(dir, socket, device, static_cast<u32>(number), what,
                           std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()),
                           json);
  if (what == "firmware" && !by_bay)
    return cmd_drive_firmware(dir, socket, device, static_cast<u32>(number),
                              std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()),
                              json);
  std::vector<std::string> pass;
  if (what == "inquiry") {
    pass = {"--cdb", "12000000" + std::string("24") + "00", "--in", std::to_string(INQUIRY_LENGTH)};
  } else if (what == "identify") {
    // ATA PASS-THROUGH(16), PIO data-in, one sector counted in the sector count: IDENTIFY DEVICE.
    pass = {"--cdb",
            "85080e00000001000000000000"
            "00ec00",
            "--in", std::to_string(IDENTIFY_LENGTH)};
  } else if (what == "cdb") {
    if (i >= args.size()) return usage("cdb takes the command block in hex");
    std::vector<u8> cdb;
    if (!parse_hex(args[i], &cdb) || cdb.empty() || cdb.size() > 16)
      return usage("cdb takes 1 to 16 bytes in hex");
    pass = {"--cdb", hex_of(cdb)};
    ++i;
  } else {
    return usage("unknown subcommand " + what +
                 " (inquiry, identify, cdb HEX, smart, locate, erase, sanitize or firmware)");
  }
  bool words = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--raw") {
      pass.push_back(a);
    } else if (a == "--words" && what == "identify") {
      words = true;
    } else if ((a == "--in" || a == "--out") && what == "cdb" && i + 1 < args.size()) {
      pass.push_back(a);
      pass.push_back(args[++i]);
    } else {
      return usage(a[0] == '-' ? "unknown option " + a : "unexpected argument " + a);
    }
  }
  const std::string path = bmic_device_path(dir, socket, device);
  if (path.empty()) return EXIT_UNREACHABLE;
  u32 drive = static_cast<u32>(number);
  if (by_bay)
    if (int rc = drive_of_bay(path, static_cast<u32>(number), &drive)) return rc;
  pass.insert(pass.begin(), {"--lun", lun_hex(drive)});
  if (!words) return cmd_passthru(dir, socket.empty() ? path : socket, pass);

  // hdparm --Istdin reads the identify words as hex text, eight to a line.
  std::vector<u8> data(IDENTIFY_LENGTH);
  u16 status = 0;
  std::vector<u8> cdb;
  (void)parse_hex("85080e0000000100000000000000ec00", &cdb);
  std::vector<u8> lun;
  (void)parse_hex(lun_hex(drive), &lun);
  if (int rc = passthru_read("drive", path, lun, cdb, &data, &status)) return rc;
  for (u32 w = 0; w < IDENTIFY_LENGTH / 2; ++w)
    std::printf("%04x%c", data[2 * w] | data[2 * w + 1] << 8, w % 8 == 7 ? '\n' : ' ');
  return 0;
}

}  // namespace zctl
