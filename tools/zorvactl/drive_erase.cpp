// zorvactl drive N erase [--pattern P] [--yes] and drive N sanitize --block|--overwrite|--crypto
// [--yes]: the controller's ERASE request for one drive, then its SENSE_ERASE word polled until
// the erase ends, with progress (a bar on a terminal, plain lines otherwise). A refusal prints the
// controller's own reason.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bmic_replies.h"
#include "client.h"

namespace zctl {

namespace {

constexpr u8 OP_ERASE = 0xE4;
constexpr u8 OP_SENSE_ERASE = 0xE5;
// The size follows from the parts: 28 header bytes, 32 drive words of 2 bytes (64) and 64 unit
// words of 2 bytes (128) make 220. The same size serves the status reply that read_word asks for.
constexpr u16 REQUEST_BYTES = 220;  // header, 32 drive words, 64 unit words
constexpr u32 HEADER_BYTES = 28;
constexpr u32 DRIVES = 32;
// The unit words follow directly after the drive words: 28 + 2 * 32 = 92, and 92 + 128 ends at
// REQUEST_BYTES. Change one of these sizes and the others must follow.
constexpr u32 UNITS_AT = HEADER_BYTES + 2 * DRIVES;
constexpr u32 UNIT_WORDS = 64;
constexpr int POLL_MS = 500;

// Little-endian fields of the request and the reply.
void put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32 v) {
  // put16 keeps the low 16 bits of what it gets, so the full value can be passed here without a
  // mask.
  put16(p, v);
  put16(p + 2, v >> 16);
}
u32 get16(const u8* p) { return p[0] | p[1] << 8; }
u32 get32(const u8* p) { return get16(p) | get16(p + 2) << 16; }

// The request word: start, the pattern (bits 5-7) or a sanitize (bit 7 and its kind in 3-4).
constexpr u16 START = 1;
// SANITIZE is bit 7. An erase pattern is limited to 3, so 3 << 5 = 0x60 leaves that bit clear and
// a pattern can't turn an erase into a sanitize.
constexpr u16 SANITIZE = 0x80;
constexpr u16 KIND_CRYPTO = 0x00, KIND_BLOCK = 0x08, KIND_OVERWRITE = 0x10;

// The status word.
struct word {
  // Bits 0-2 hold the state and bits 8-14 the percentage: 0x3202 is state 2 (RUNNING) at 0x32 = 50
  // percent. In the FAILED state the same upper field is shown as the reason.
  u16 raw = 0;
  u16 state() const { return raw & 7; }
  u16 pass() const { return (raw >> 3) & 3; }
  u16 percent() const { return (raw >> 8) & 0x7F; }
  bool sanitize() const { return (raw & SANITIZE) != 0; }
};
constexpr u16 QUEUED = 1, RUNNING = 2, COMPLETE = 3, FAILED = 4, ABORTED = 5;

// Builds the request with one drive's word set. The buffer starts as zeros, so the words of the
// other drives and of the units carry no START bit. `drive` must be below 32, which cmd_drive
// checks: drive 31 lands at 28 + 62 = 90, the last word before the unit words at 92.
std::vector<u8> request(u32 drive, u16 w) {
  std::vector<u8> b(REQUEST_BYTES, 0);
  put32(b.data(), HEADER_BYTES);
  put32(b.data() + 4, UNITS_AT);
  put16(b.data() + 8, DRIVES);
  put16(b.data() + 10, UNIT_WORDS);
  put32(b.data() + 12, REQUEST_BYTES);
  put32(b.data() + 16, HEADER_BYTES);
  put16(b.data() + HEADER_BYTES + 2 * drive, w);
  return b;
}

// The drive's word of a SENSE_ERASE reply, where the reply's header puts the drive array.
int read_word(const std::string& path, const char* what, u32 drive, word* out) {
  std::vector<u8> r(REQUEST_BYTES, 0);
  u16 status = 0;
  if (int rc = bmic_transfer(what, path, bmic::cdb(OP_SENSE_ERASE, true, 0, REQUEST_BYTES), true,
                             &r, &status))
    return rc;
  // The offset and the count below come out of the header, so the header must be there before they
  // are read.
  if (r.size() < HEADER_BYTES) {
    std::fprintf(stderr, "zorvactl: %s: the erase status reply is short\n", what);
    return EXIT_FAILED;
  }
  const u32 at = get32(r.data());
  const u32 count = get16(r.data() + 8);
  // The sum is done in 64 bits because the offset is the controller's value and could wrap in 32.
  // With the array at 28, drive 3 needs 28 + 2 * 4 = 36 bytes of reply.
  if (drive >= count || u64{at} + 2ull * (drive + 1) > r.size()) {
    std::fprintf(stderr, "zorvactl: %s: the erase status reply holds no word for drive %u\n",
                 what, drive);
    return EXIT_FAILED;
  }
  out->raw = static_cast<u16>(get16(r.data() + at + 2 * drive));
  return 0;
}

std::string state_text(const word& w, const char* doing) {
  switch (w.state()) {
    case QUEUED:
      return "QUEUED";
    case RUNNING:
      return std::string(doing) + " " + std::to_string(w.percent()) + "%";
    case COMPLETE:
      return "COMPLETE";
    case FAILED:
      // On failure the field that counted percent holds the reason code.
      return "FAILED (reason " + std::to_string(w.percent()) + ")";
    case ABORTED:
      return "ABORTED";
    default:
      return "NONE";
  }
}

std::string bar(const word& w, const char* doing, u32 drive) {
  constexpr int WIDTH = 40;
  // Only a running erase feeds the bar, since after a failure the same field is a reason and not
  // progress.
  const int p = w.state() == RUNNING ? static_cast<int>(w.percent()) : 0;
  const int filled = p * WIDTH / 100;
  return "drive " + std::to_string(drive) + " [" + std::string(filled, '#') +
         std::string(WIDTH - filled, '.') + "] " + state_text(w, doing);
}

}  // namespace

// Checks all arguments before looking for the device, then asks for confirmation, sends the
// request and polls read_word until the drive's state is final. Success means the state COMPLETE;
// the other endings give EXIT_FAILED.
int cmd_drive_erase(const std::string& dir, const std::string& socket, const std::string& device,
                    u32 drive, const std::string& what, const std::vector<std::string>& args,
                    bool json) {
  const std::string command = "drive";
  bool yes = false;
  bool have_pattern = false;
  u64 pattern = 0;
  int kinds = 0;
  u16 kind = KIND_CRYPTO;
  const char* kind_name = "";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--yes") {
      yes = true;
    } else if (a == "--pattern" && what == "erase") {
      // The bounds test comes first, so args[i + 1] is read only when it exists.
      if (i + 1 >= args.size() || !parse_number(args[i + 1], &pattern) || pattern > 3)
        return usage_error(command, "--pattern takes 0 to 3 (2 and 3: that many passes)");
      have_pattern = true;
      ++i;
    } else if (what == "sanitize" && (a == "--block" || a == "--overwrite" || a == "--crypto")) {
      ++kinds;
      kind = a == "--block" ? KIND_BLOCK : a == "--overwrite" ? KIND_OVERWRITE : KIND_CRYPTO;
      // This points into the caller's string, past the two dashes ("--block" gives "block"). It
      // stays valid because `a` is a reference into args and not a copy.
      kind_name = a.c_str() + 2;
    } else {
      return usage_error(command, a[0] == '-' ? "unknown option " + a : "unexpected argument " + a);
    }
  }
  (void)have_pattern;
  // Counting the options is needed because KIND_CRYPTO is zero and also the initial value, so
  // `kind` alone can't show that none was given. A repeated option is refused as well.
  if (what == "sanitize" && kinds != 1)
    return usage_error(command, "sanitize takes one of --block, --overwrite or --crypto");
  const std::string path = bmic_device_path(dir, socket, device);
  if (path.empty()) return EXIT_UNREACHABLE;
  const std::string question =
      what == "erase" ? "erase drive " + std::to_string(drive) + " (every block is overwritten)?"
                      : "sanitize drive " + std::to_string(drive) + " (" + kind_name +
                            "; every block is lost)?";
  // Nothing has been sent to the drive up to here, so a refusal leaves it untouched.
  if (!confirmed(command, question, yes)) return EXIT_FAILED;

  // Pattern 2 gives 1 | 2 << 5 = 0x41; a block sanitize gives 1 | 0x80 | 0x08 = 0x89.
  const u16 w = what == "erase" ? static_cast<u16>(START | pattern << 5)
                                : static_cast<u16>(START | SANITIZE | kind);
  std::vector<u8> data = request(drive, w);
  u16 status = 0;
  if (int rc = bmic_transfer(command.c_str(), path,
                             bmic::cdb(OP_ERASE, false, 0, REQUEST_BYTES), false, &data, &status))
    return rc;

  const char* doing = what == "erase" ? "ERASING" : "SANITIZING";
  const bool tty = !json && ::isatty(STDOUT_FILENO);
  std::string last;
  word now;
  while (true) {
    // A failed status read ends the watching, not the erase: no stop request is sent to the
    // controller.
    if (int rc = read_word(path, command.c_str(), drive, &now)) return rc;
    // State 0 ends the loop too, otherwise a drive with no erase recorded would be polled forever.
    // It is then reported as not complete.
    const bool done = now.state() >= COMPLETE || now.state() == 0;
    if (!json) {
      if (tty) {
        // The carriage return and the clear-to-end sequence redraw the bar in place, so a shorter
        // text leaves no remains of a longer one.
        std::printf("\r\033[K%s", bar(now, doing, drive).c_str());
      } else {
        const std::string line = "drive " + std::to_string(drive) + ": " + state_text(now, doing);
        // Off a terminal a line is printed only when the text changes. The final state is left to
        // the messages after the loop.
        if (line != last && !done) std::printf("%s\n", line.c_str());
        last = line;
      }
      // The bar has no newline, and piped output is normally block buffered, so without the flush
      // progress would show up late.
      std::fflush(stdout);
    }
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
  }
  if (tty) std::printf("\n");
  const bool ok = now.state() == COMPLETE;
  // The JSON object is printed for a failed run too, with the raw status word; the message on
  // stderr and the exit code come in addition. "kind" is a number for an erase and a string for a
  // sanitize.
  if (json)
    std::printf("{\"drive\": %u, \"operation\": \"%s\", \"kind\": %s, \"state\": %s, "
                "\"result\": \"%s\", \"status_word\": %u}\n",
                drive, what.c_str(),
                what == "erase" ? std::to_string(pattern).c_str() : json_string(kind_name).c_str(),
                json_string(state_text(now, doing)).c_str(), ok ? "complete" : "failed", now.raw);
  else if (ok)
    std::printf("drive %u: %s complete (the drive is kept offline until its state is cleared)\n",
                drive, what.c_str());
  if (!ok) {
    std::fprintf(stderr, "zorvactl: drive: %s of drive %u ended %s\n", what.c_str(), drive,
                 state_text(now, doing).c_str());
    return EXIT_FAILED;
  }
  return 0;
}

}  // namespace zctl
