// zorvactl drive N firmware FILE [--revision R] [--yes] and drive N firmware --status: a deferred
// firmware update of one drive. The command builds the update request the controller reads at its
// next start (its header, descriptor and image header with their CRC-32s, a script of WRITE
// BUFFER chunks of FILE followed by a device reset, and FILE itself as the request's data),
// stores it in the drive's update area with WRITE_DRIVE_FW_UPDATE segments and arms it with
// SET_DRIVE_FW_STATUS. --status reads SENSE_DRIVE_FW_STATUS: the request's state, the revision
// the drive had, the one it installs and a failure's details.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"

namespace zctl {

namespace {

constexpr u8 OP_SENSE_STATUS = 0x27;
constexpr u8 OP_WRITE_SEGMENT = 0x36;
constexpr u8 OP_SET_STATUS = 0x37;
constexpr u32 RECORD_BYTES = 4096;
constexpr u32 SEGMENT_BYTES = 4096;
// The segment count and the segment number each get one byte in the block word of WRITE_SEGMENT,
// so 255 is the most that fits. That is 255 * 4096 = 1,044,480 bytes, record included.
constexpr u32 SEGMENTS_MAX = 255;
constexpr u32 ENTRY_BYTES = 40;
// The script starts right after the image header: 92 + 112 = 204.
constexpr u32 LIST_AT = 204;
constexpr u32 CHUNK_BYTES = 32 * 1024;
constexpr u32 SECTOR_BYTES = 512;
constexpr u32 SENSE_BYTES = 512;
constexpr u32 ARMED = 0x02;
constexpr u8 ALLOW_OLDER = 0x02, ALLOW_SAME = 0x04;
constexpr u8 INQUIRY_BYTES = 36;
constexpr u8 SERIAL_PAGE = 0x80;

// The usual reflected CRC-32, as zlib computes it, one bit at a time. 0u - (c & 1) is all ones
// when the low bit is set and zero otherwise, so the polynomial is applied without a branch. Empty
// input gives 0.
u32 crc32_of(const u8* p, size_t n) {
  u32 c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}
// Little-endian fields of `bytes` bytes.
void put_le(u8* p, u32 v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void put16(u8* p, u32 v) { put_le(p, v, 2); }
void put32(u8* p, u32 v) { put_le(p, v, 4); }
// The top byte is widened before the shift; as a plain int, a byte of 0x80 or more would be
// shifted into the sign bit.
u32 get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// The texts keep the drive's own padding: vendor, product and revision have their full INQUIRY
// widths of 8, 16 and 4 characters, and the serial is always 20 bytes once read_identity has
// succeeded.
struct identity {
  std::string vendor, product, revision, serial;
};

// The drive's INQUIRY identity and its serial number page, from the drive's own LUN.
int read_identity(const std::string& path, u32 drive, identity* id) {
  std::vector<u8> inq(INQUIRY_BYTES, 0);
  u16 status = 0;
  if (int rc = passthru_read("drive", path, drive_lun(drive), {0x12, 0, 0, 0, INQUIRY_BYTES, 0},
                             &inq, &status))
    return rc;
  std::vector<u8> page(64, 0);
  // The second byte, 1, is the EVPD bit, which turns INQUIRY into a request for the page named in
  // the next byte.
  if (int rc = passthru_read("drive", path, drive_lun(drive), {0x12, 1, SERIAL_PAGE, 0, 64, 0},
                             &page, &status))
    return rc;
  if (inq.size() < INQUIRY_BYTES || page.size() < 4) {
    std::fprintf(stderr, "zorvactl: drive: drive %u's identity is short\n", drive);
    return EXIT_FAILED;
  }
  id->vendor.assign(inq.begin() + 8, inq.begin() + 16);
  id->product.assign(inq.begin() + 16, inq.begin() + 32);
  id->revision.assign(inq.begin() + 32, inq.begin() + 36);
  // Byte 3 of the page is the length of the serial. It is capped at the bytes really held, at most
  // 60 of the 64 asked for, so a larger length can't run past the buffer.
  const size_t n = std::min<size_t>(page[3], page.size() - 4);
  id->serial.assign(page.begin() + 4, page.begin() + 4 + static_cast<long>(n));
  // resize both cuts and pads: an 8-character serial gets 12 NULs, a longer one than 20 is cut.
  // build_request copies exactly 20 bytes and relies on this.
  id->serial.resize(20, '\0');
  return 0;
}

// Writes exactly n characters, cutting a longer text and filling a shorter one with blanks. It
// does not check the end of b, so at + n must lie inside.
void put_text(std::vector<u8>& b, u32 at, const std::string& s, u32 n) {
  for (u32 i = 0; i < n; ++i) b[at + i] = i < s.size() ? static_cast<u8>(s[i]) : ' ';
}

// The record and the image after it, in whole segments.
std::vector<u8> build_request(const identity& id, const std::string& installs, u8 flags,
                              const std::vector<u8>& image) {
  // Rounds up to whole sectors: 70,000 bytes become 70,144. The narrowing to 32 bits relies on the
  // size limit that cmd_drive_firmware applies beforehand.
  const u32 padded =
      static_cast<u32>((image.size() + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES);
  std::vector<u8> data(image);
  data.resize(padded, 0);
  std::vector<std::vector<u8>> entries;
  // One script entry per chunk, the last one shorter if need be. A padded size of 70,144 gives
  // entries of 32,768, 32,768 and 4,608 bytes.
  for (u32 off = 0; off < padded; off += CHUNK_BYTES) {
    const u32 n = std::min(CHUNK_BYTES, padded - off);
    std::vector<u8> e(ENTRY_BYTES, 0);
    e[0] = 'S';
    e[1] = 120;  // seconds
    put16(&e[2], 1);
    e[4] = 0x02;
    // Offset and length pick this chunk out of the data. They are little-endian here, while the
    // command block below repeats them big-endian as SCSI requires.
    put32(&e[8], off);
    put32(&e[12], n);
    put16(&e[16], 3);     // attempts
    put16(&e[18], 1000);  // ms between them
    e[23] = 10;
    // WRITE BUFFER in mode 07h, download microcode with offsets, save and activate. Offset and
    // length take three bytes each: the second chunk has the offset 0x008000, sent as 00 80 00.
    const u8 cdb[10] = {0x3B,
                        0x07,
                        0,
                        static_cast<u8>(off >> 16),
                        static_cast<u8>(off >> 8),
                        static_cast<u8>(off),
                        static_cast<u8>(n >> 16),
                        static_cast<u8>(n >> 8),
                        static_cast<u8>(n),
                        0};
    std::copy(cdb, cdb + 10, e.begin() + 24);
    entries.push_back(e);
  }
  std::vector<u8> reset(ENTRY_BYTES, 0);
  reset[0] = 'C';
  put16(&reset[16], 1);
  reset[24] = 2;
  // The reset goes in after the loop so that it follows the last chunk. It is the extra entry in
  // the `chunks + 1` of the caller's size check.
  entries.push_back(reset);

  const u32 count = static_cast<u32>(entries.size());
  // The length covers the 112-byte image header and the script behind it, and the CRC at byte 32
  // is taken over the same range. Four entries give 112 + 160 = 272.
  const u32 image_length = 112 + count * ENTRY_BYTES;
  // The buffer starts as zeros, so fields not set below are zero, and so is the gap between the
  // script and the data at 4096.
  std::vector<u8> b(RECORD_BYTES + padded, 0);
  put32(&b[0], 0x436C4272);
  put32(&b[4], 48);
  // From here the header describes three areas, each by offset, length and CRC: the descriptor
  // (48, 44 bytes), the image header with the script (92, image_length) and the data (4096,
  // padded). The CRCs sit at bytes 20, 32 and 44.
  put32(&b[12], 48);
  put32(&b[16], 44);
  put32(&b[24], 92);
  put32(&b[28], image_length);
  put32(&b[36], RECORD_BYTES);
  put32(&b[40], padded);
  // The CRC includes the zero padding, because the length stored next to it is the padded one.
  put32(&b[44], crc32_of(data.data(), data.size()));
  put32(&b[48], 44);
  put32(&b[56], 0x01);
  put32(&b[92], 112);
  b[96] = flags;
  put_text(b, 136, installs, 4);
  put_text(b, 140, "0202", 4);
  put_text(b, 144, id.vendor, 8);
  put_text(b, 152, id.product, 16);
  put_text(b, 168, id.revision, 4);
  std::copy(id.serial.begin(), id.serial.begin() + 20, b.begin() + 172);
  // This offset counts from the start of the image header at 92, not from the start of the record,
  // and so leads to LIST_AT.
  put32(&b[192], 112);
  put32(&b[196], count);
  put32(&b[200], ENTRY_BYTES);
  // The caller has checked that the list ends before RECORD_BYTES; a longer one would be
  // overwritten by the data copied in below.
  for (u32 i = 0; i < count; ++i)
    std::copy(entries[i].begin(), entries[i].end(), b.begin() + LIST_AT + i * ENTRY_BYTES);
  put32(&b[20], crc32_of(&b[48], 44));
  put32(&b[32], crc32_of(&b[92], image_length));
  // This CRC must be computed last. It covers bytes 12 to 47, which hold the CRCs of the three
  // areas, and leaves out its own field at byte 8.
  put32(&b[8], crc32_of(&b[12], 36));
  std::copy(data.begin(), data.end(), b.begin() + RECORD_BYTES);
  return b;
}

// Bit 7 is masked off and the rest must match one state exactly, so a word with two state bits set
// reads as "none".
std::string state_name(u32 w) {
  switch (w & 0x7F) {
    case 0x01:
      return "stored";
    case 0x02:
      return "armed (runs at the controller's next start)";
    case 0x04:
      return "flashing";
    case 0x08:
      return "stopped by the host";
    case 0x10:
      return "completed";
    case 0x20:
      return "failed";
    case 0x40:
      return "held back";
    default:
      return "none";
  }
}

int show_status(const std::string& path, u32 drive, bool json) {
  std::vector<u8> r(SENSE_BYTES, 0);
  u16 status = 0;
  if (int rc =
          bmic_transfer("drive", path, bmic::cdb(OP_SENSE_STATUS, true, drive << 24, SENSE_BYTES),
                        true, &r, &status))
    return rc;
  // The highest byte read below is 91, at the end of the revision to install, so this check covers
  // each access.
  if (r.size() < 156) {
    std::fprintf(stderr, "zorvactl: drive: the update status reply is short\n");
    return EXIT_FAILED;
  }
  const u32 word = get32(&r[8]);
  const std::string had(r.begin() + 28, r.begin() + 32);
  const std::string installs(r.begin() + 88, r.begin() + 92);
  const bool failed = (word & 0x7F) == 0x20;
  if (json) {
    // get32(&r[4]) >> 24 is simply byte 7 of the reply.
    std::printf(
        "{\"drive\": %u, \"status_word\": %u, \"state\": %s, \"revision_before\": %s, "
        "\"installs\": %s, \"percent_of_drives_done\": %u",
        drive, word, json_string(state_name(word)).c_str(), json_string(had).c_str(),
        json_string(installs).c_str(), get32(&r[4]) >> 24);
    if (failed) std::printf(", \"sense\": [%u, %u, %u]", r[32 + 9], r[32 + 10], r[32 + 11]);
    std::printf("}\n");
  } else {
    std::printf("drive %u: firmware update %s\n", drive, state_name(word).c_str());
    std::printf("  installs revision %s", installs.c_str());
    // The earlier revision is shown once the update has completed or failed; in the other states
    // it is left out of the text, though the JSON always has it.
    if ((word & 0x7F) == 0x10 || failed) std::printf(" (the drive had %s)", had.c_str());
    std::printf("\n");
    if (failed)
      std::printf("  failed at entry offset %u: driver status %u, sense %02X/%02X/%02X\n",
                  r[32] | r[33] << 8, r[32 + 8], r[32 + 9], r[32 + 10], r[32 + 11]);
  }
  // Only "failed" changes the exit code. "none" and "held back" return 0, so a script has to look
  // at the state itself.
  return failed ? EXIT_FAILED : 0;
}

}  // namespace

// Everything that can be refused is checked before the first write: arguments, file size, the
// drive's identity and the user's consent. Then the request is stored segment by segment and armed
// as the final step.
int cmd_drive_firmware(const std::string& dir, const std::string& socket, const std::string& device,
                       u32 drive, const std::vector<std::string>& args, bool json) {
  const std::string command = "drive";
  std::string file, revision;
  bool yes = false, status_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--yes") {
      yes = true;
    } else if (a == "--status") {
      status_only = true;
    } else if (a == "--revision") {
      // The limit of 4 is the width of the revision field in the INQUIRY data and in the record.
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].size() > 4)
        return usage_error(command,
                           "--revision takes the revision the image installs (1 to 4 "
                           "characters, as INQUIRY reports it)");
      revision = args[++i];
    } else if (a[0] != '-' && file.empty()) {
      file = a;
    } else {
      return usage_error(command, a[0] == '-' ? "unknown option " + a : "unexpected argument " + a);
    }
  }
  if (status_only && !file.empty()) return usage_error(command, "firmware --status takes no FILE");
  if (!status_only && file.empty()) return usage_error(command, "firmware needs the image FILE");
  const std::string path = bmic_device_path(dir, socket, device);
  if (path.empty()) return EXIT_UNREACHABLE;
  // The status query ends here, before a file is opened or a question asked.
  if (status_only) return show_status(path, drive, json);

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zorvactl: drive: cannot read %s\n", file.c_str());
    return EXIT_FAILED;
  }
  const std::vector<u8> image((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  // 64-bit arithmetic keeps the rounding from wrapping for a huge file before the limit below is
  // applied.
  const u64 padded = (image.size() + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES;
  const u64 chunks = (padded + CHUNK_BYTES - 1) / CHUNK_BYTES;
  // The segment limit leaves 1,044,480 - 4,096 = 1,040,384 bytes for the image. That is 32 chunks
  // and 33 entries, ending at 204 + 1,320 = 1,524, so the segment limit is reached well before the
  // script list fills the record.
  if (image.empty() || RECORD_BYTES + padded > u64{SEGMENTS_MAX} * SEGMENT_BYTES ||
      LIST_AT + (chunks + 1) * ENTRY_BYTES > RECORD_BYTES) {
    std::fprintf(stderr,
                 "zorvactl: drive: %s is empty or larger than the update area takes (%u "
                 "bytes)\n",
                 file.c_str(), SEGMENTS_MAX * SEGMENT_BYTES - RECORD_BYTES);
    return EXIT_FAILED;
  }
  identity id;
  if (int rc = read_identity(path, drive, &id)) return rc;
  // Without --revision the record names the revision the drive already has, and ALLOW_SAME gets
  // set below.
  const std::string installs = revision.empty() ? id.revision : revision;
  u8 flags = 0;
  if (installs == id.revision) flags |= ALLOW_SAME;
  if (installs < id.revision) flags |= ALLOW_OLDER;
  const std::string question = "update drive " + std::to_string(drive) + " (" + id.product +
                               ") from revision " + id.revision + " to " + installs +
                               " at the controller's next start?";
  if (!confirmed(command, question, yes)) return EXIT_FAILED;

  const std::vector<u8> blob = build_request(id, installs, flags, image);
  // Segments count from 1, so this is both their number and the number of the last one. A padded
  // image of 70,144 bytes makes a blob of 74,240 and needs 19 segments, the last with 512 bytes of
  // data and zeros after them.
  const u32 last = static_cast<u32>((blob.size() + SEGMENT_BYTES - 1) / SEGMENT_BYTES);
  u16 status = 0;
  for (u32 n = 1; n <= last; ++n) {
    std::vector<u8> seg(SEGMENT_BYTES, 0);
    const size_t from = size_t{n - 1} * SEGMENT_BYTES;
    std::copy(blob.begin() + static_cast<long>(from),
              blob.begin() + static_cast<long>(std::min(blob.size(), from + SEGMENT_BYTES)),
              seg.begin());
    // For drive 5 and the first of 19 segments this is 0x05130100. The size check above keeps
    // `last` and `n` within a byte, so the fields can't run into each other.
    const u32 block = drive << 24 | last << 16 | n << 8;  // the drive in CDB byte 2
    // An error returns before the arming step, so this run doesn't arm a half-stored request.
    if (int rc = bmic_transfer(command.c_str(), path,
                               bmic::cdb(OP_WRITE_SEGMENT, false, block, SEGMENT_BYTES), false,
                               &seg, &status))
      return rc;
  }
  // Arming waits until every segment has been accepted.
  std::vector<u8> word(4, 0);
  put32(word.data(), ARMED);
  if (int rc = bmic_transfer(command.c_str(), path, bmic::cdb(OP_SET_STATUS, false, drive << 24, 4),
                             false, &word, &status))
    return rc;
  if (json)
    std::printf("{\"drive\": %u, \"installs\": %s, \"revision_now\": %s, \"state\": \"armed\"}\n",
                drive, json_string(installs).c_str(), json_string(id.revision).c_str());
  else
    std::printf(
        "drive %u: firmware update armed (%s -> %s); it runs at the controller's next "
        "start, see 'zorvactl drive %u firmware --status' after it\n",
        drive, id.revision.c_str(), installs.c_str(), drive);
  return 0;
}

}  // namespace zctl
