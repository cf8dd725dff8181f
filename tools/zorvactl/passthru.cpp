// zorvactl passthru: one CISS pass-through (or big pass-through) through the controller's
// character device; prints the command status, SCSI status, sense bytes and residual, then the
// data read.
#include <cstdio>
#include <string>
#include <fstream>
#include <iterator>

#include "client.h"

namespace zctl {

namespace {

using namespace pt;
constexpr u32 IOCTL_BIG_PASSTHRU = 0xC0604212;
constexpr u32 BIG_RECORD = 96;
constexpr u32 CHUNK_SIZE = 76;    // u32 (big)
constexpr u32 BIG_BUF_SIZE = 80;  // u32 (big)
constexpr u32 BIG_BUF_ADDR = 88;  // u64 (big)
constexpr u32 PASSTHRU_MAX = 0xFFFF;
constexpr u32 CHUNK_DEFAULT = 128000;
constexpr u32 CHUNKS_MAX = 32;
constexpr size_t DUMP_WIDTH = 16;

void put(std::vector<u8>& r, u32 off, u64 v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) r[off + i] = static_cast<u8>(v >> (8 * i));
}

u64 get(const std::vector<u8>& r, u32 off, unsigned bytes) {
  u64 v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= static_cast<u64>(r[off + i]) << (8 * i);
  return v;
}

void dump(const std::vector<u8>& data) {
  for (size_t off = 0; off < data.size(); off += DUMP_WIDTH) {
    std::printf("%08zx ", off);
    for (size_t i = off; i < off + DUMP_WIDTH && i < data.size(); ++i)
      std::printf(" %02x", data[i]);
    std::printf("\n");
  }
}

int usage_error(const std::string& why) { return zctl::usage_error("passthru", why); }

}  // namespace

bool command_succeeded(u16 status) {
  return status == pt::CMD_SUCCESS || status == pt::CMD_DATA_UNDERRUN;
}

namespace {

const char* sense_key_name(u8 key) {
  static const char* const names[16] = {
      "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
      "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
      "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
      "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
  return names[key & 0xF];
}

}  // namespace

std::string decode_sense(const std::vector<u8>& s) {
  if (s.size() < 3) return "";
  const u8 code = s[0] & 0x7F;
  u8 key = 0, asc = 0, ascq = 0;
  if (code == 0x72 || code == 0x73) {
    key = s[1] & 0xF;
    asc = s.size() > 2 ? s[2] : 0;
    ascq = s.size() > 3 ? s[3] : 0;
  } else {
    key = s[2] & 0xF;
    asc = s.size() > 12 ? s[12] : 0;
    ascq = s.size() > 13 ? s[13] : 0;
  }
  char b[96];
  std::snprintf(b, sizeof b, "sense key 0x%x (%s), asc 0x%02x, ascq 0x%02x", key,
                sense_key_name(key), asc, ascq);
  return b;
}

namespace {

// The 88-byte record of one pass-through of `len` bytes in direction dir_bits.
std::vector<u8> passthru_record(const std::vector<u8>& lun, const std::vector<u8>& cdb, u8 dir_bits,
                                u64 len) {
  std::vector<u8> rec(RECORD, 0);
  std::copy(lun.begin(), lun.end(), rec.begin());
  rec[REQUEST] = static_cast<u8>(cdb.size());
  rec[REQUEST + 1] = static_cast<u8>((ATTR_SIMPLE << 3) | (dir_bits << 6));
  std::copy(cdb.begin(), cdb.end(), rec.begin() + REQUEST + 4);
  put(rec, BUF_SIZE, len, 2);
  if (len) put(rec, BUF_ADDR, BUF_UADDR, 8);
  return rec;
}

}  // namespace

int passthru_read(const char* what, const std::string& path, const std::vector<u8>& lun,
                  const std::vector<u8>& cdb, std::vector<u8>* data, u16* status) {
  const std::vector<u8> rec = passthru_record(lun, cdb, DIR_READ, data->size());
  mgmt::request rq;
  rq.kind = mgmt::IOCTL;
  rq.number = IOCTL_PASSTHRU;
  rq.arg = ARG_UADDR;
  rq.segments.push_back(
      {ARG_UADDR, static_cast<u32>(rec.size()), mgmt::SEG_IN | mgmt::SEG_OUT, rec});
  rq.segments.push_back(
      {BUF_UADDR, static_cast<u32>(data->size()), mgmt::SEG_IN | mgmt::SEG_OUT, *data});
  mgmt::reply rp;
  if (!exchange(path, rq, &rp)) return EXIT_UNREACHABLE;
  if (rp.status < 0) return report_status(what, rp);
  std::vector<u8> back = rec;
  for (const mgmt::segment& s : rp.segments) {
    if (s.uaddr == ARG_UADDR && s.data.size() == rec.size()) back = s.data;
    if (s.uaddr == BUF_UADDR && s.data.size() == data->size()) *data = s.data;
  }
  *status = static_cast<u16>(get(back, ERROR_INFO + 2, 2));
  if (command_succeeded(*status)) return 0;
  const u8 sense_len = back[ERROR_INFO + 1];
  std::vector<u8> sense(
      back.begin() + ERROR_INFO + SENSE_AT,
      back.begin() + ERROR_INFO + SENSE_AT + std::min<u32>(sense_len, SENSE_BYTES));
  std::fprintf(stderr, "zorvactl: %s: the command failed (command status %u%s%s)\n", what,
               static_cast<unsigned>(*status), sense.empty() ? "" : ", ",
               decode_sense(sense).c_str());
  return EXIT_FAILED;
}

int cmd_passthru(const std::string& dir, const std::string& socket, std::vector<std::string> args) {
  std::vector<u8> lun, cdb, out_data;
  u64 in_len = 0, chunk = CHUNK_DEFAULT;
  bool have_in = false, have_out = false, raw = false, big = false;
  std::string device;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    std::string v = has_value ? args[i + 1] : "";
    if (a == "--raw") {
      raw = true;
      continue;
    }
    if (a == "--big") {
      big = true;
      continue;
    }
    if (!has_value)
      return usage_error(a[0] == '-' ? "missing value for " + a : "unexpected argument " + a);
    ++i;
    if (a == "--lun") {
      if (!parse_hex(v, &lun) || lun.size() != 8) return usage_error("--lun takes 16 hex digits");
    } else if (a == "--cdb") {
      if (!parse_hex(v, &cdb) || cdb.empty() || cdb.size() > 16)
        return usage_error("--cdb takes 1 to 16 bytes in hex");
    } else if (a == "--in") {
      if (!parse_number(v, &in_len) || in_len == 0) return usage_error("--in takes a length");
      have_in = true;
    } else if (a == "--out") {
      std::ifstream f(v, std::ios::binary);
      if (!f) return usage_error("cannot read " + v);
      out_data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      if (out_data.empty()) return usage_error("--out file is empty");
      have_out = true;
    } else if (a == "--chunk") {
      if (!parse_number(v, &chunk) || chunk == 0) return usage_error("--chunk takes a size");
    } else if (a == "--device") {
      device = v;
    } else {
      return usage_error(a[0] == '-' ? "unknown option " + a : "unexpected argument " + a);
    }
  }
  if (lun.empty() || cdb.empty()) return usage_error("--lun and --cdb are needed");
  if (have_in && have_out) return usage_error("--in and --out exclude each other");
  const u64 len = have_in ? in_len : out_data.size();
  const u64 limit = big ? static_cast<u64>(CHUNKS_MAX) * chunk : PASSTHRU_MAX;
  if (len > limit || len > mgmt::MAX_SEGMENT)
    return usage_error("the buffer is too large for this pass-through");
  const u8 dir_bits = have_in ? DIR_READ : have_out ? DIR_WRITE : 0;

  std::vector<u8> rec = passthru_record(lun, cdb, dir_bits, big ? 0 : len);
  if (big) {
    rec.resize(BIG_RECORD, 0);
    put(rec, BUF_SIZE, 0, 2);
    put(rec, CHUNK_SIZE, chunk, 4);
    put(rec, BIG_BUF_SIZE, len, 4);
    if (len) put(rec, BIG_BUF_ADDR, BUF_UADDR, 8);
  }
  mgmt::request rq;
  rq.kind = mgmt::IOCTL;
  rq.number = big ? IOCTL_BIG_PASSTHRU : IOCTL_PASSTHRU;
  rq.arg = ARG_UADDR;
  rq.segments.push_back(
      {ARG_UADDR, static_cast<u32>(rec.size()), mgmt::SEG_IN | mgmt::SEG_OUT, rec});
  if (len) {
    std::vector<u8> buf = have_out ? out_data : std::vector<u8>(len, 0);
    rq.segments.push_back({BUF_UADDR, static_cast<u32>(len), mgmt::SEG_IN | mgmt::SEG_OUT, buf});
  }
  const std::string path = !socket.empty()   ? socket
                           : !device.empty() ? dir + "/" + device
                                             : default_device_socket(dir);
  if (path.empty()) return EXIT_UNREACHABLE;
  mgmt::reply rp;
  if (!exchange(path, rq, &rp)) return EXIT_UNREACHABLE;
  if (rp.status < 0) return report_status("passthru", rp);
  std::vector<u8> back = rec, data;
  for (const mgmt::segment& s : rp.segments) {
    if (s.uaddr == ARG_UADDR && s.data.size() == rec.size()) back = s.data;
    if (s.uaddr == BUF_UADDR) data = s.data;
  }
  const u8 sense_len = back[ERROR_INFO + 1];
  std::vector<u8> sense(
      back.begin() + ERROR_INFO + SENSE_AT,
      back.begin() + ERROR_INFO + SENSE_AT + std::min<u32>(sense_len, SENSE_BYTES));
  const u16 status = static_cast<u16>(get(back, ERROR_INFO + 2, 2));
  const bool ok = command_succeeded(status);
  if (raw) {
    // Data only on standard output, and only data the controller vouched for.
    if (!ok) {
      std::fprintf(
          stderr, "zorvactl: passthru: command status %u, scsi status 0x%02x, sense %s%s%s\n",
          static_cast<unsigned>(status), back[ERROR_INFO], sense.empty() ? "-" : hex(sense).c_str(),
          sense.empty() ? "" : ": ", decode_sense(sense).c_str());
      return EXIT_FAILED;
    }
    if (have_in) std::fwrite(data.data(), 1, data.size(), stdout);
    return 0;
  }
  std::printf("command status %u\n", static_cast<unsigned>(status));
  std::printf("scsi status 0x%02x\n", back[ERROR_INFO]);
  std::printf("sense %s\n", sense.empty() ? "-" : hex(sense).c_str());
  std::printf("residual %u\n", static_cast<unsigned>(get(back, ERROR_INFO + 4, 4)));
  if (have_in) dump(data);
  if (!ok) {
    std::fprintf(stderr, "zorvactl: passthru: the command failed (command status %u%s%s)\n",
                 static_cast<unsigned>(status), sense.empty() ? "" : ", ",
                 decode_sense(sense).c_str());
    return EXIT_FAILED;
  }
  return 0;
}

}  // namespace zctl
