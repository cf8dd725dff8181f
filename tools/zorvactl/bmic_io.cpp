// One BMIC command through the controller's pass-through ioctl, with data in either direction:
// the transfer every zorvactl command that talks to the controller's own command set shares.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client.h"

namespace zctl {

namespace {

// At most this many of the controller's lines are shown with a refusal (a command's reasons are
// a line or two; a flood from elsewhere in the firmware is cut).
constexpr size_t REASON_LINES = 8;
// In bytes; a longer line is cut there and gets "..." after it.
constexpr size_t REASON_WIDTH = 200;

// The newest line of the server's kernel log, before a command is sent; false when the log
// cannot be read (the refusal is then reported without its reasons).
bool log_mark(const std::string& kernel, u64* seq) {
  // The number on the reply's first line marks a place in the log; controller_lines_since later
  // asks for what was logged since that mark.
  mgmt::request rq;
  rq.kind = mgmt::CONTROL;
  rq.text = "log last";
  mgmt::reply rp;
  return exchange_quietly(kernel, rq, &rp) && rp.status >= 0 &&
         parse_number(rp.text.substr(0, rp.text.find('\n')), seq);
}

// The lines of the firmware among the log's (the machine's own are not the controller's reasons;
// lines; "BadReq:" only repeats the command block that was sent).
bool firmware_reason_line(const std::string& text) {
  // rfind with position 0 tests the prefix alone, so a line that merely mentions "BadReq:" further
  // on is kept.
  return !text.empty() && text.rfind("machine:", 0) != 0 && text.rfind("BadReq:", 0) != 0;
}

}  // namespace

// Gives an empty list when the log cannot be read: the reasons are an extra to the refusal, and
// their absence must not become an error of its own.
std::vector<std::string> controller_lines_since(const std::string& kernel, u64 seq) {
  mgmt::request rq;
  rq.kind = mgmt::CONTROL;
  rq.text = "log since " + std::to_string(seq);
  mgmt::reply rp;
  std::vector<std::string> out;
  if (!exchange_quietly(kernel, rq, &rp) || rp.status < 0) return out;
  size_t at = 0;
  while (at < rp.text.size()) {
    size_t nl = rp.text.find('\n', at);
    // The last line may lack its newline. With npos left in nl, nl + 1 would wrap to 0 and the
    // loop would start over without end.
    if (nl == std::string::npos) nl = rp.text.size();
    const std::string line = rp.text.substr(at, nl - at);
    at = nl + 1;
    // What stands before the first tab is the log's own prefix and is dropped; a line without a
    // tab is taken whole.
    const size_t tab = line.find('\t');
    std::string text = tab == std::string::npos ? line : line.substr(tab + 1);
    if (!firmware_reason_line(text)) continue;
    if (text.size() > REASON_WIDTH) text = text.substr(0, REASON_WIDTH) + "...";
    out.push_back(text);
  }
  // The last lines are the ones kept: of eleven, the first three go. The filter ran before, so
  // dropped lines do not use up the limit.
  if (out.size() > REASON_LINES) out.erase(out.begin(), out.end() - REASON_LINES);
  return out;
}

std::string bmic_device_path(const std::string& dir, const std::string& socket,
                             const std::string& device) {
  // An explicit socket wins over a device name, and the default is looked up only when both are
  // empty. Callers take an empty result as unreachable.
  return !socket.empty()   ? socket
         : !device.empty() ? dir + "/" + device
                           : default_device_socket(dir);
}

int bmic_transfer(const char* what, const std::string& path, const std::vector<u8>& cdb,
                  bool to_host, std::vector<u8>* data, u16* status) {
  // Knows two directions only; a command without data goes to request_transfer with DIR_NONE, as
  // bkgnd does.
  return request_transfer(what, path, std::vector<u8>(8, 0), cdb, pt::TYPE_COMMAND,
                          to_host ? pt::DIR_READ : pt::DIR_WRITE, data, status);
}

namespace {

// The pass-through record of a request and the exchange that carries it and its buffer.
std::vector<u8> passthru_record(const std::vector<u8>& lun, const std::vector<u8>& cdb, u8 type,
                                u8 dir, u32 length) {
  using namespace pt;
  std::vector<u8> rec(RECORD, 0);
  // At most eight address bytes are taken; a shorter address leaves the rest of its field zero.
  std::copy(lun.begin(), lun.begin() + std::min<size_t>(lun.size(), 8), rec.begin());
  rec[REQUEST] = static_cast<u8>(cdb.size());
  // Three values share this byte: the type from bit 0, the attribute from bit 3 and the direction
  // from bit 6.
  rec[REQUEST + 1] = static_cast<u8>(type | (ATTR_SIMPLE << 3) | (dir << 6));
  std::copy(cdb.begin(), cdb.end(), rec.begin() + REQUEST + 4);
  // The length field has 16 bits, low byte first: 12500 (0x30D4) is stored as D4 30. A buffer must
  // therefore stay within 65,535 bytes.
  for (int i = 0; i < 2; ++i) rec[BUF_SIZE + i] = static_cast<u8>(length >> (8 * i));
  // A fixed label and not a pointer of this process: passthru_request gives the buffer's segment
  // the same address, which ties the two together.
  for (int i = 0; i < 8; ++i) rec[BUF_ADDR + i] = static_cast<u8>(BUF_UADDR >> (8 * i));
  return rec;
}

mgmt::request passthru_request(const std::vector<u8>& rec, const std::vector<u8>& data) {
  using namespace pt;
  mgmt::request rq;
  rq.kind = mgmt::IOCTL;
  rq.number = IOCTL_PASSTHRU;
  rq.arg = ARG_UADDR;
  // The record travels both ways because the command's status and sense data come back inside it.
  rq.segments.push_back({ARG_UADDR, RECORD, mgmt::SEG_IN | mgmt::SEG_OUT, rec});
  // A command without data sends no buffer segment at all.
  if (!data.empty())
    rq.segments.push_back(
        {BUF_UADDR, static_cast<u32>(data.size()), mgmt::SEG_IN | mgmt::SEG_OUT, data});
  return rq;
}

}  // namespace

// Reports only whether the command succeeded: bytes in the reply are not copied to data, whose
// size still sets the transfer length. To get the bytes, use passthru_read_quietly.
bool bmic_transfer_quietly(const std::string& path, const std::vector<u8>& cdb, bool to_host,
                           std::vector<u8>* data) {
  if (path.empty()) return false;
  const std::vector<u8> rec =
      passthru_record(std::vector<u8>(8, 0), cdb, pt::TYPE_COMMAND,
                      to_host ? pt::DIR_READ : pt::DIR_WRITE, static_cast<u32>(data->size()));
  mgmt::reply rp;
  if (!exchange_quietly(path, passthru_request(rec, *data), &rp) || rp.status < 0) return false;
  for (const mgmt::segment& s : rp.segments) {
    // The size is checked with the address because the status is read at fixed offsets in the
    // returned record. It is little-endian: bytes 02 00 mean status 2.
    if (s.uaddr == ARG_UADDR && s.data.size() == rec.size())
      return command_succeeded(
          static_cast<u16>(s.data[pt::ERROR_INFO + 2] | (s.data[pt::ERROR_INFO + 3] << 8)));
  }
  // Without a returned record there is no status to judge by, so this counts as a failure.
  return false;
}

bool passthru_read_quietly(const std::string& path, const std::vector<u8>& lun,
                           const std::vector<u8>& cdb, std::vector<u8>* data) {
  if (path.empty()) return false;
  const std::vector<u8> rec = passthru_record(lun, cdb, pt::TYPE_COMMAND, pt::DIR_READ,
                                              static_cast<u32>(data->size()));
  mgmt::reply rp;
  if (!exchange_quietly(path, passthru_request(rec, *data), &rp) || rp.status < 0) return false;
  // The loop runs over all segments and does not return at the record, since the buffer may come
  // after it. The buffer is copied whatever the status, so data can have changed even when the
  // result is false.
  bool done = false;
  for (const mgmt::segment& s : rp.segments) {
    if (s.uaddr == ARG_UADDR && s.data.size() == rec.size())
      done = command_succeeded(
          static_cast<u16>(s.data[pt::ERROR_INFO + 2] | (s.data[pt::ERROR_INFO + 3] << 8)));
    if (s.uaddr == BUF_UADDR && s.data.size() == data->size()) *data = s.data;
  }
  return done;
}

// The loud counterpart of the quiet transfers: it prints the reason for a refusal and returns an
// exit code. EXIT_UNREACHABLE means no exchange took place, EXIT_FAILED a denied or refused
// command. The size of data on entry is the transfer length.
int request_transfer(const char* what, const std::string& path, const std::vector<u8>& lun,
                     const std::vector<u8>& cdb, u8 type, u8 dir, std::vector<u8>* data,
                     u16* status) {
  using namespace pt;
  const bool to_host = dir == DIR_READ;
  const u32 length = static_cast<u32>(data->size());
  const std::vector<u8> rec = passthru_record(lun, cdb, type, dir, length);
  const mgmt::request rq = passthru_request(rec, *data);
  if (path.empty()) return EXIT_UNREACHABLE;
  const std::string kernel = kernel_socket_beside(path);
  u64 mark = 0;
  // Taken before the command is sent: a later mark could already lie past the lines that explain a
  // refusal.
  const bool marked = log_mark(kernel, &mark);
  mgmt::reply rp;
  if (!exchange(path, rq, &rp)) return EXIT_UNREACHABLE;
  // Picked out ahead of the general error report to tell the user which credential is missing.
  if (rp.status == -EPERM) {
    std::fprintf(stderr,
                 "zorvactl: %s: permission denied: the controller's commands need the "
                 "administrative credential\n",
                 what);
    return EXIT_FAILED;
  }
  if (rp.status < 0) return report_status(what, rp);
  std::vector<u8> back = rec;
  for (const mgmt::segment& s : rp.segments) {
    if (s.uaddr == ARG_UADDR && s.data.size() == rec.size()) back = s.data;
    if (to_host && s.uaddr == BUF_UADDR) *data = s.data;
  }
  // Short data is padded with zeros and long data cut, so after a carried-out command the caller
  // finds exactly the length it asked for and decoders can index by it.
  data->resize(length, 0);
  *status = static_cast<u16>(back[ERROR_INFO + 2] | (back[ERROR_INFO + 3] << 8));
  if (!command_succeeded(*status)) {
    // The length comes from the reply; the cap keeps the copy within the record's sense area.
    const u32 n = std::min<u32>(back[ERROR_INFO + 1], SENSE_BYTES);
    const std::vector<u8> sense(back.begin() + ERROR_INFO + SENSE_AT,
                                back.begin() + ERROR_INFO + SENSE_AT + n);
    // Without a mark there is no telling which lines belong to this command, so none are shown.
    if (marked)
      for (const std::string& reason : controller_lines_since(kernel, mark))
        std::fprintf(stderr, "zorvactl: %s: the controller: %s\n", what, reason.c_str());
    std::fprintf(
        stderr, "zorvactl: %s: the controller refused the command (command status %u%s%s)\n", what,
        static_cast<unsigned>(*status), sense.empty() ? "" : ", ", decode_sense(sense).c_str());
    return EXIT_FAILED;
  }
  return 0;
}

}  // namespace zctl
