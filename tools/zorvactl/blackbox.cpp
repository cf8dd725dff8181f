// zorvactl blackbox dump: the controller's black-box stream, read through the management
// processor's sampling command (OVK_INIT with the black-box bit) section after section until the
// controller has nothing more to send, and decoded: descriptors, static and polled data records
// (by the field descriptors seen in the same dump), events and the console's text. Reading the
// stream takes it: a management processor reading it meanwhile misses what this dump took.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"

namespace zctl {

namespace {

constexpr u8 OP_OVK_INIT = 0x1A;
constexpr u32 BLACK_BOX = 1u << 22;
constexpr u16 REPLY = 12500;
// cmd_blackbox skips the 16 header bytes and up to four length-led sections to reach the black
// box's own, and section() refuses a length above SECTION_MAX.
constexpr u32 REPLY_HEADER = 16, SECTIONS_BEFORE = 4, SECTION_MAX = 4096;
// Bounds the dump when the controller keeps producing records as fast as they are read: after 256
// commands it ends as if the stream had run dry.
constexpr u32 MAX_COMMANDS = 256;
constexpr u32 SOURCE_STATIC = 92, REC_CONSOLE = 19;

// Little-endian, with no bounds check: the caller must know that at + 1 lies inside b. Bytes 34 12
// give 0x1234.
u16 le16(const std::vector<u8>& b, size_t at) {
  return static_cast<u16>(b[at] | b[at + 1] << 8);
}
// Each byte is widened to u32 before its shift, since a top byte of 0x80 or more shifted by 24 as
// an int would run into the sign bit.
u32 le32(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at]) | static_cast<u32>(b[at + 1]) << 8 |
         static_cast<u32>(b[at + 2]) << 16 | static_cast<u32>(b[at + 3]) << 24;
}

// One field of a record. No offset is kept: a field's place in the payload is the sum of the sizes
// described before it, so the order in the vector matters.
struct field_desc {
  u8 field, value_type, size;
  std::string name;
};
using key = std::pair<u8, u8>;  // class selector, record ID

// Ends at the first NUL, after n bytes or at the end of b, whichever comes first, so a name that
// fills its space needs no terminator.
std::string cut_text(const std::vector<u8>& b, size_t at, size_t n) {
  std::string s;
  for (size_t i = at; i < at + n && i < b.size() && b[i]; ++i) s += static_cast<char>(b[i]);
  return s;
}

// Replaces bytes one for one, so the length stays the same; escape sequences and bytes above 126
// in the controller's text do not reach the terminal.
std::string printable(const std::string& s) {
  std::string o;
  for (char c : s) o += (c == '\n' || c == '\t' || (c >= ' ' && c < 127)) ? c : '.';
  return o;
}

// Holds what the descriptors taught so far. A data record is decoded with the names and fields
// seen before it, so one dumper must serve the whole dump and take the records in stream order.
struct dumper {
  bool json;
  std::map<key, std::string> record_names;
  std::map<key, std::vector<field_desc>> fields;
  // Empty before the first JSON record and a comma from then on, so the array gets no trailing
  // comma.
  const char* sep = "";

  void begin_json_record() {
    std::printf("%s\n    ", sep);
    sep = ",";
  }

  void descriptor(const std::vector<u8>& b, size_t d) {
    const u8 kind = b[d], cls = b[d + 1], id = b[d + 2], field = b[d + 3];
    // The name takes the last 32 of the entry's 44 bytes (12 + 32 = 44), the stride section()
    // walks by.
    const std::string name = cut_text(b, d + 12, 32);
    if (kind == 0x86) record_names[{cls, id}] = name;
    if (kind == 0x8E) fields[{cls, id}].push_back({field, b[d + 8], b[d + 9], name});
    if (json) {
      begin_json_record();
      std::printf(
          "{\"type\": \"%s\", \"class\": %u, \"record\": %u, \"field\": %u, \"value_type\": %u, "
          "\"size\": %u, \"name\": %s}",
          kind == 0x86 ? "code_descriptor" : "field_descriptor", cls, id, field, b[d + 8],
          b[d + 9], json_string(name).c_str());
    } else {
      std::printf("%-10s 0x%02X/%-3u %-3s %s\n", kind == 0x86 ? "record" : "field", cls, id,
                  kind == 0x86 ? "" : std::to_string(field).c_str(), name.c_str());
    }
  }

  // A payload decoded by its record's fields, as far as they were described and fit.
  void fields_of(const key& k, const std::vector<u8>& p) {
    auto it = fields.find(k);
    if (it == fields.end()) {
      // An undescribed record shows its payload as hex in the text output; in JSON the object just
      // has no "fields" member.
      if (!json) std::printf("    %s\n", hex(p).c_str());
      return;
    }
    size_t at = 0;
    const char* fsep = "";
    if (json) std::printf(", \"fields\": {");
    for (const field_desc& f : it->second) {
      // Later fields cannot be placed once one does not fit, so decoding stops here. With sizes 4,
      // 2 and 8 on a 10-byte payload, the fields at 0 and 4 are shown and the third (6 + 8 = 14)
      // is not.
      if (f.size == 0 || at + f.size > p.size()) break;
      // The high four bits choose the form: 2 is a little-endian number, 1 is text, the rest is
      // hex. A number wider than 8 bytes does not fit v and is shown as hex too.
      const u8 kind = f.value_type >> 4;
      std::string value;
      if (kind == 2 && f.size <= 8) {
        u64 v = 0;
        for (u32 i = 0; i < f.size; ++i) v |= static_cast<u64>(p[at + i]) << (8 * i);
        value = std::to_string(v);
      } else if (kind == 1) {
        value = json_string(printable(cut_text(p, at, f.size)));
      } else {
        value = json_string(hex(std::vector<u8>(p.begin() + static_cast<long>(at),
                                                p.begin() + static_cast<long>(at + f.size))));
      }
      if (json)
        std::printf("%s%s: %s", fsep, json_string(f.name).c_str(), value.c_str());
      else
        std::printf("    %-40s %s\n", f.name.c_str(), value.c_str());
      fsep = ", ";
      at += f.size;
    }
    if (json) std::printf("}");
  }

  void data(const std::vector<u8>& b, size_t r, u32 size) {
    const u32 length = le32(b, r + 16), source = le32(b, r + 20), id = le32(b, r + 24);
    if (68 + length > size) return;
    const std::vector<u8> p(b.begin() + static_cast<long>(r + 68),
                            b.begin() + static_cast<long>(r + 68 + length));
    // Two classes are told apart here: a first byte other than 0x30 is looked up under 0x08.
    const u8 cls = b[r + 1] == 0x30 ? 0x30 : 0x08;
    // An event's payload is the 0xFF mark, a two-byte descriptor number and then the text, hence
    // the three bytes required before le16 reads at 1.
    const bool event = cls == 0x30 && source != SOURCE_STATIC && id >= 11 && id <= 13 &&
                       !p.empty() && p[0] == 0xFF && p.size() >= 3;
    const bool console = cls == 0x30 && id == REC_CONSOLE && source != SOURCE_STATIC;
    if (event) {
      const std::string text = printable(cut_text(p, 3, p.size() - 3));
      if (json) {
        begin_json_record();
        std::printf("{\"type\": \"event\", \"severity\": %u, \"descriptor\": %u, \"text\": %s}",
                    id, le16(p, 1), json_string(text).c_str());
      } else {
        std::printf("event      %-9s #%-4u %s\n",
                    id == 11 ? "critical" : id == 12 ? "warning" : "info", le16(p, 1),
                    text.c_str());
      }
      return;
    }
    if (console) {
      const std::string text = printable(cut_text(p, 0, p.size()));
      if (json) {
        begin_json_record();
        std::printf("{\"type\": \"console\", \"text\": %s}", json_string(text).c_str());
      } else {
        // Console text often brings its own line end; one is added only when it is missing, so the
        // next record starts on a fresh line.
        std::printf("console    %s%s", text.c_str(),
                    !text.empty() && text.back() == '\n' ? "" : "\n");
      }
      return;
    }
    const key k{cls, static_cast<u8>(id)};
    // Asks count first, because operator[] alone would add an empty name for an unknown record.
    const std::string name = record_names.count(k) ? record_names[k] : "";
    if (json) {
      begin_json_record();
      std::printf(
          "{\"type\": \"data\", \"source\": \"%s\", \"class\": %u, \"record\": %u, \"name\": %s, "
          "\"length\": %u",
          source == SOURCE_STATIC ? "static" : "polled", cls, id, json_string(name).c_str(),
          length);
      // The record's JSON object is still open here: fields_of adds its member to it, and the
      // brace follows.
      fields_of(k, p);
      std::printf("}");
    } else {
      std::printf("data       0x%02X/%-3u %s (%s, %u bytes)\n", cls, id, name.c_str(),
                  source == SOURCE_STATIC ? "static" : "polled", length);
      fields_of(k, p);
    }
  }

  // One section: false when it held nothing.
  bool section(const std::vector<u8>& b, size_t at) {
    if (at + 4 > b.size()) return false;
    const u32 used = le32(b, at);
    // The length counts its own four bytes, so 4 means an empty section, and that ends the dump.
    if (used <= 4 || used > SECTION_MAX || at + used > b.size()) return false;
    size_t p = at + 4;
    while (p + 8 <= at + used) {
      // The stored size leaves out the record's first four bytes: 64 stands for a record of 68.
      const u32 size = le16(b, p + 2) + 4u, type = le32(b, p + 4);
      // Without a sound size the next record cannot be found, so the rest of the section is
      // dropped; the records already printed stand and the dump goes on.
      if (b[p] != 1 || size < 8 || p + size > at + used) break;
      if (type == 17 && size >= 20) {
        // Entries of 44 bytes follow a 20-byte head: a record of 108 bytes holds two (20 + 88),
        // and a partial entry at the end is ignored.
        for (size_t d = p + 20; d + 44 <= p + size; d += 44) descriptor(b, d);
      } else if (type == 18 && size >= 68) {
        data(b, p, size);
      }
      p += size;
    }
    return true;
  }
};

}  // namespace

int cmd_blackbox(const std::string& dir, const std::string& socket, const std::string& device,
                 const std::vector<std::string>& args, bool json) {
  const std::string command = "blackbox";
  if (args.empty() || args[0] != "dump")
    return usage_error(command, args.empty() ? "dump is missing" : "unknown subcommand " + args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json")
      json = true;
    else
      return unexpected_argument(command, args[i]);
  }
  const device_socket dev{dir, socket, device, {}};
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  // Lives outside the loop, so descriptors from one reply still name the data records of later
  // ones.
  dumper d{json, {}, {}, ""};
  if (json) std::printf("{\"records\": [");
  for (u32 n = 0; n < MAX_COMMANDS; ++n) {
    std::vector<u8> reply(REPLY, 0);
    u16 status = 0;
    if (int rc = bmic_transfer("blackbox dump", dev.path(),
                               bmic::cdb(OP_OVK_INIT, true, BLACK_BOX, REPLY), true, &reply,
                               &status)) {
      // The array is closed on failure as well, so the records already printed remain valid JSON;
      // the exit code tells of the failure.
      if (json) std::printf("\n]}\n");
      return rc;
    }
    // The sections before the black box's, each led by its length.
    size_t at = REPLY_HEADER;
    // Section lengths 8, 4, 4 and 100 lead from 16 to 132. A length under 4 stops the walk on that
    // spot, where section() reads the same length, finds nothing and so ends the dump.
    for (u32 s = 0; s < SECTIONS_BEFORE && at + 4 <= reply.size(); ++s) {
      const u32 length = le32(reply, at);
      if (length < 4) break;
      at += length;
    }
    if (!d.section(reply, at)) break;
  }
  if (json) std::printf("\n]}\n");
  return 0;
}

}  // namespace zctl
