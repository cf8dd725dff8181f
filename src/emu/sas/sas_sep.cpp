// The enclosure processor: INQUIRY, the SES diagnostic pages (supported pages, configuration,
// enclosure status and control, element descriptors, additional element status, host mode) and
// the backplane NVRAM behind READ/WRITE BUFFER, and the drive carriers in its bays behind the
// carrier vendor commands.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emu/i2c/i2c.h"
#include "sas_internal.h"

namespace emu::sas {

namespace {

constexpr u8 PAGE_SUPPORTED = 0x00, PAGE_CONFIG = 0x01, PAGE_STATUS = 0x02,
             PAGE_DESCRIPTORS = 0x07, PAGE_ADDITIONAL = 0x0A, PAGE_HOST_MODE = 0x10;
constexpr u32 ENCL_DESC_LENGTH = 36;  // the enclosure descriptor after its first 4 bytes
constexpr u8 NVRAM_BUFFER_ID = 3;
constexpr u8 KEY_ILLEGAL = 0x05, KEY_HARDWARE = 0x04, KEY_DATA_PROTECT = 0x07;
constexpr u8 ASC_WRITE_PROTECTED = 0x27;
constexpr u8 ASC_SEP_CARRIER_FAILURE = 0x35;  // enclosure services failure (carrier commands)
constexpr u8 ASC_INVALID_OPCODE = 0x20, ASC_INVALID_CDB = 0x24, ASC_INVALID_PARAM = 0x26,
             ASC_PARAM_LENGTH = 0x1A;

void set_page_header(std::vector<u8>& p, u8 code, u32 generation) {
  p[0] = code;
  put_be(&p[2], p.size() - 4, 2);
  if (p.size() >= 8) put_be(&p[4], generation, 4);
}

std::vector<u8> supported_pages(const sep& s) {
  std::vector<u8> p = {PAGE_SUPPORTED, 0, 0, 0, PAGE_SUPPORTED, PAGE_CONFIG, PAGE_STATUS,
                       PAGE_DESCRIPTORS, PAGE_ADDITIONAL};
  if (s.c.host_mode_page) p.push_back(PAGE_HOST_MODE);
  put_be(&p[2], p.size() - 4, 2);
  return p;
}

std::vector<u8> config_page(const sep& s, const expander& x) {
  const std::vector<element_type> types = sep_types(s);
  std::vector<u8> p(8 + 4 + ENCL_DESC_LENGTH + 4 * types.size(), 0);
  u8* e = &p[8];
  e[0] = static_cast<u8>(((s.c.process_id & 7) << 4) | (s.c.process_count & 7));
  e[2] = static_cast<u8>(types.size());
  e[3] = ENCL_DESC_LENGTH;
  put_be(&e[4], x.c.enclosure_id, 8);
  put_text(&e[12], s.c.vendor, 8);
  put_text(&e[20], s.c.product, 16);
  put_text(&e[36], s.c.revision, 4);
  u8* t = e + 4 + ENCL_DESC_LENGTH;
  for (const element_type& et : types) {
    t[0] = et.type;
    t[1] = et.count;
    t += 4;
  }
  set_page_header(p, PAGE_CONFIG, s.generation);
  return p;
}

// A temperature sensor's status element: the reading (offset by 20) and the over-temperature
// state of the sensor's thresholds.
void temperature_element(const sep& s, u8 i, u8* e) {
  const u8 t = s.temperatures[i];
  const bool failure = t >= s.c.temp_failure_c, warning = !failure && t >= s.c.temp_warning_c;
  e[0] = failure ? 0x02 : warning ? 0x03 : 0x01;  // critical / non-critical / OK
  e[2] = static_cast<u8>(t + 20);
  e[3] = failure ? 0x08 : warning ? 0x04 : 0x00;  // OT FAILURE / OT WARNING
}

std::vector<u8> status_page(const sep& s, const expander& x) {
  const std::vector<element_type> types = sep_types(s);
  u32 elements = 0;
  for (const element_type& et : types) elements += 1u + et.count;
  std::vector<u8> p(8 + 4 * elements, 0);
  u8* e = &p[8];
  for (const element_type& et : types) {
    e[0] = 0x01;  // overall: OK
    e += 4;
    for (u8 i = 0; i < et.count; ++i, e += 4) {
      switch (et.type) {
        case ET_ARRAY_SLOT: {
          const disk* k = x.bays[i].get();
          // OK (with carriers: how the bay's carrier authenticated) / seated without a link
          // (unknown) / not installed
          const u8 present = s.carrier_auth.empty() ? 0x01 : s.carrier_auth[i];
          e[0] = k && k->present ? present : k && k->seated ? 0x06 : 0x05;
          std::memcpy(&e[1], &s.bay_control[3u * i], 3);
          break;
        }
        case ET_PSU:
          e[0] = s.psu_failed[i] ? 0x02 : 0x01;  // critical / OK
          e[3] = s.psu_failed[i] ? 0x40 : 0x20;  // FAIL / DC on
          break;
        case ET_FAN:
          e[0] = 0x01;
          e[3] = 0x03;
          break;
        case ET_TEMP:
          temperature_element(s, i, e);
          break;
        case ET_BOX_DISPLAY:
          e[0] = 0x01;
          e[2] = static_cast<u8>(s.display[0]);
          e[3] = static_cast<u8>(s.display[1]);
          break;
        case ET_DRIVE_TEMPS: {
          const disk* k = x.bays[i].get();
          e[0] = k && k->present ? 0x01 : 0x05;
          e[2] = k && k->present ? 35 + 20 : 0;
          break;
        }
        default:
          e[0] = 0x01;
          break;
      }
    }
  }
  set_page_header(p, PAGE_STATUS, s.generation);
  return p;
}

void add_descriptor(std::vector<u8>& p, const std::string& text) {
  const size_t at = p.size();
  p.resize(at + 4 + text.size(), 0);
  put_be(&p[at + 2], text.size(), 2);
  std::memcpy(&p[at + 4], text.data(), text.size());
}

// Texts: a fan's and a display's overall descriptor carry the firmware level at characters
// 4-7; every power supply and controller element does, the controllers a second one at 30-33.
std::vector<u8> descriptor_page(const sep& s) {
  std::vector<u8> p(8, 0);
  char rev[5] = {};
  std::snprintf(rev, sizeof rev, "%-4.4s", s.c.revision.c_str());
  for (const element_type& et : sep_types(s)) {
    switch (et.type) {
      case ET_FAN:
        add_descriptor(p, std::string(rev) + "FANS");
        for (u8 i = 0; i < et.count; ++i) add_descriptor(p, "");
        break;
      case ET_PSU:
      case ET_ESC:
        add_descriptor(p, "");
        for (u8 i = 0; i < et.count; ++i) {
          std::string text(et.type == ET_ESC ? 30 : 8, ' ');
          text.replace(0, 4, rev);
          if (et.type == ET_ESC) text.replace(26, 4, rev);
          add_descriptor(p, text);
        }
        break;
      default:
        add_descriptor(p, "");
        for (u8 i = 0; i < et.count; ++i) add_descriptor(p, "");
        break;
    }
  }
  set_page_header(p, PAGE_DESCRIPTORS, s.generation);
  return p;
}

std::vector<u8> additional_page(const sep& s, const expander& x) {
  std::vector<u8> p(8, 0);
  for (u8 i = 0; i < s.bays; ++i) {
    u8 d[36] = {};
    d[0] = 0x16;  // element index present, SAS
    d[1] = sizeof d - 2;
    d[2] = s.c.eiioe ? 1 : 0;
    d[3] = static_cast<u8>(s.c.eiioe ? i + 1 : i);
    d[4] = 1;  // phys
    d[5] = 0;  // descriptor type 0
    d[7] = static_cast<u8>(i + 1);  // the bay
    const disk* k = x.bays[i].get();
    u8* phy = &d[8];
    if (k && k->present) {
      phy[0] = 0x10;
      phy[3] = 0x08;
      put_be(&phy[4], x.c.sas_address, 8);
      put_be(&phy[12], k->c.sas_address, 8);
    }
    p.insert(p.end(), d, d + sizeof d);
  }
  set_page_header(p, PAGE_ADDITIONAL, s.generation);
  return p;
}

// The host-mode page: the tag "QXHostMode" at bytes 4-13, the mode at byte 14.
constexpr u32 SEP_HOST_MODE_TAG = 4, SEP_HOST_MODE_BYTE = 14, SEP_HOST_MODE_PAGE_SIZE = 16;

std::vector<u8> host_mode_page(const sep& s) {
  std::vector<u8> p(SEP_HOST_MODE_PAGE_SIZE, 0);
  std::memcpy(&p[SEP_HOST_MODE_TAG], "QXHostMode", 10);
  p[SEP_HOST_MODE_BYTE] = s.host_mode;
  // No generation code: the tag follows the 4-byte header.
  p[0] = PAGE_HOST_MODE;
  put_be(&p[2], p.size() - 4, 2);
  return p;
}

sas_scsi_result give(const std::vector<u8>& page, u8* data, u32 length) {
  sas_scsi_result r;
  r.transferred = std::min<u32>(length, static_cast<u32>(page.size()));
  if (r.transferred) std::memcpy(data, page.data(), r.transferred);
  return r;
}

// A control page: every element with SELECT set takes its fields, the others keep theirs.
sas_scsi_result take_control(sep& s, const u8* p, u32 length) {
  sas_scsi_result r;
  if (length < 8 || get_be(&p[2], 2) + 4 > length) {
    check_condition(&r, KEY_ILLEGAL, ASC_PARAM_LENGTH);
    return r;
  }
  const u32 end = static_cast<u32>(get_be(&p[2], 2)) + 4;
  u32 at = 8;
  for (const element_type& et : sep_types(s)) {
    at += 4;  // overall element
    for (u8 i = 0; i < et.count; ++i, at += 4) {
      if (at + 4 > end) goto done;
      const u8* e = &p[at];
      if (et.type == ET_ARRAY_SLOT) s.bay_selected[i] = (e[0] & 0x80) != 0;
      if (!(e[0] & 0x80)) continue;
      if (et.type == ET_ARRAY_SLOT) std::memcpy(&s.bay_control[3u * i], &e[1], 3);
      if (et.type == ET_BOX_DISPLAY) {
        s.display[0] = static_cast<char>(e[2]);
        s.display[1] = static_cast<char>(e[3]);
      }
    }
  }
done:
  ++s.control_pages;
  ++s.generation;
  return r;
}

sas_scsi_result inquiry(const sep& s, const u8* cdb, u8* data, u32 length) {
  sas_scsi_result r;
  if (cdb[1] & 1) {
    check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
    return r;
  }
  std::vector<u8> q(96, 0);
  q[0] = 0x0D;  // enclosure services device
  q[2] = 0x06;
  q[3] = 0x02;
  q[4] = static_cast<u8>(q.size() - 5);
  q[6] = 0x40;  // ENCSERV
  put_text(&q[8], s.c.vendor, 8);
  put_text(&q[16], s.c.product, 16);
  put_text(&q[32], s.c.revision, 4);
  if (s.c.sob) q[52] |= 0x01;  // serial output kept in buffers 0 and 1
  q[54] = s.c.inquiry_54;
  q[55] = s.c.inquiry_55;
  return give(q, data, std::min<u32>(length, static_cast<u32>(get_be(&cdb[3], 2))));
}

// READ BUFFER mode 2 of serial-output buffer 0 or 1: the buffer's text, zero-filled to
// SEP_SOB_BYTES (or the text alone, set short). Buffer 1 may be refused, and reads may be set to
// fail.
sas_scsi_result read_sob_buffer(sep& s, const u8* cdb, u8* data, u32 length) {
  sas_scsi_result r;
  const u8 id = cdb[2];
  ++s.sob_reads[id];
  const u32 offset = static_cast<u32>(get_be(&cdb[3], 3));
  const u32 alloc = std::min<u32>(length, static_cast<u32>(get_be(&cdb[6], 3)));
  if ((cdb[1] & 0x1F) != 2 || offset != 0 || (id == 1 && s.sob_refuse_buffer1)) {
    check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
    return r;
  }
  if (s.fail_next_sob_reads) {
    --s.fail_next_sob_reads;
    check_condition(&r, KEY_HARDWARE, ASC_SEP_CARRIER_FAILURE);
    return r;
  }
  std::vector<u8> b(SEP_SOB_BYTES, 0);
  std::memcpy(b.data(), s.sob_text[id].data(), std::min<size_t>(s.sob_text[id].size(), b.size()));
  if (s.sob_short) b.resize(std::min<size_t>(s.sob_text[id].size(), b.size()));
  return give(b, data, alloc);
}

sas_scsi_result read_buffer(sep& s, const u8* cdb, u8* data, u32 length) {
  if (s.c.sob && cdb[2] < 2) return read_sob_buffer(s, cdb, data, length);
  sas_scsi_result r;
  const u8 mode = cdb[1] & 0x1F;
  const u32 offset = static_cast<u32>(get_be(&cdb[3], 3));
  const u32 alloc = std::min<u32>(length, static_cast<u32>(get_be(&cdb[6], 3)));
  if (cdb[2] != NVRAM_BUFFER_ID || s.nvram.empty()) {
    check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
    return r;
  }
  if (mode == 3) {
    std::vector<u8> dsc(4, 0);
    dsc[0] = static_cast<u8>(s.c.nvram.boundary);
    put_be(&dsc[1], s.nvram.size(), 3);
    return give(dsc, data, alloc);
  }
  if ((mode == 1 || mode == 2) && offset <= s.nvram.size() && alloc <= s.nvram.size() - offset) {
    r.transferred = alloc;
    if (alloc) std::memcpy(data, &s.nvram[offset], alloc);
    return r;
  }
  check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
  return r;
}

sas_scsi_result write_buffer(sep& s, const u8* cdb, const u8* data, u32 length) {
  sas_scsi_result r;
  const u8 mode = cdb[1] & 0x1F;
  const u32 offset = static_cast<u32>(get_be(&cdb[3], 3));
  const u32 n = static_cast<u32>(get_be(&cdb[6], 3));
  if (cdb[2] != NVRAM_BUFFER_ID || (mode != 1 && mode != 2) || n > length ||
      offset > s.nvram.size() || n > s.nvram.size() - offset) {
    check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
    return r;
  }
  if (n) std::memcpy(&s.nvram[offset], data, n);
  r.transferred = n;
  return r;
}

// The carrier vendor commands (0x26 in, 0x27 out; byte 6 the operation): tray data (bay in
// byte 2, offset in byte 3, length in bytes 7-8), a register write (register in byte 3, value in
// byte 4) and the 16 registers. A write-protected tray refuses writes. The carrier of a bay is
// there while its drive is, linked or only seated.
constexpr u8 CARRIER_PUT_TRAY = 0x20, CARRIER_GET_TRAY = 0x21, CARRIER_WRITE_REG = 0x22,
             CARRIER_READ_REGS = 0x23, CARRIER_SEND_AUTH = 0x30, CARRIER_CHECK_AUTH = 0x31,
             CARRIER_READ_AUTH = 0x32, CARRIER_RESET = 0x24;
// What a carrier's restart clears: the activity test, the latched one-shots of its status, control
// 3 and the slot status.
constexpr u32 CARRIER_ACTIVITY_TEST = 5, CARRIER_STATUS = 6, CARRIER_CONTROL3 = 13,
              CARRIER_SLOT_STATUS = 14;
constexpr u8 CARRIER_STATUS_ONE_SHOTS = 0x18;
constexpr u8 OP_CARRIER_IN = 0x26, OP_CARRIER_OUT = 0x27;
constexpr u8 CARRIER_LOG_RECORD = 0x25;

// The box display's two characters as a number: digits, a blank counting 0; 0xFF otherwise.
u8 display_value(const std::string& shown) {
  u32 v = 0;
  for (u32 i = 0; i < 2; ++i) {
    const char c = i < shown.size() ? shown[i] : ' ';
    if (c != ' ' && (c < '0' || c > '9')) return 0xFF;
    v = v * 10 + (c == ' ' ? 0 : static_cast<u32>(c - '0'));
  }
  return static_cast<u8>(v);
}

// The enclosure log record (layout in sas_domain.h) from the SEP's present state: bay in byte
// 2, 32 bytes in.
sas_scsi_result enclosure_log_record(sep& s, const u8* cdb, u8* data, u32 length) {
  sas_scsi_result r;
  const u32 bay = cdb[2], n = static_cast<u32>(get_be(&cdb[7], 2));
  if (cdb[0] != OP_CARRIER_IN || s.trays.empty() || bay == 0 || bay > s.bays ||
      n != SEP_LOG_RECORD_BYTES || length < SEP_LOG_RECORD_BYTES) {
    check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
    return r;
  }
  if (s.fail_next_log_records) {
    --s.fail_next_log_records;
    check_condition(&r, KEY_HARDWARE, 0x35, 0x01);  // enclosure services failure
    return r;
  }
  u8 rec[SEP_LOG_RECORD_BYTES] = {};
  rec[0] = s.c.log_record_type;
  put_text(&rec[1], s.c.product, 16);
  put_text(&rec[17], s.c.revision, 4);
  rec[25] = static_cast<u8>((s.c.power_supplies ? 0x01 : 0) | (s.c.fans ? 0x02 : 0) |
                            (s.c.temp_sensors ? 0x04 : 0) | 0x08);
  if (s.c.fans) put_be(&rec[26], s.c.fan_speed, 2);
  u8 hottest = 0, coldest = 0xFF;
  for (u8 t : s.temperatures) hottest = std::max(hottest, t), coldest = std::min(coldest, t);
  rec[28] = hottest;
  if (!s.temperatures.empty()) {
    u8 bits = 0;
    if (coldest < s.c.cold_warning_c) bits |= 0x01;
    if (coldest < s.c.cold_failure_c) bits |= 0x02;
    if (hottest >= s.c.hot_warning_c) bits |= 0x04;
    if (hottest >= s.c.hot_failure_c) bits |= 0x08 | 0x10;
    if (bits) bits |= 0x20;
    rec[29] = bits;
  }
  u8 power = 0;
  for (bool failed : s.psu_failed) power |= failed ? 0x10 | 0x80 : 0x20;
  rec[30] = power;
  rec[31] = display_value(s.display);
  std::memcpy(data, rec, sizeof rec);
  r.transferred = sizeof rec;
  return r;
}

// The authentication values of the processor's carriers (bay 0 in the CDB): send takes the
// challenge and key index, read answers them with the response of the first carrier that
// authenticates (the challenge itself when none does, or before any was sent), check fails when
// a carrier with a drive in its bay did not authenticate.
sas_scsi_result carrier_auth_command(sep& s, const expander& x, const u8* cdb, u8* data,
                                     u32 length) {
  sas_scsi_result r;
  const bool in = cdb[0] == OP_CARRIER_IN;
  const u32 n = static_cast<u32>(get_be(&cdb[7], 2));
  switch (cdb[6]) {
    case CARRIER_SEND_AUTH:
      if (in || n != SEP_AUTH_SENT || length < SEP_AUTH_SENT) break;
      s.auth_sent.assign(data, data + SEP_AUTH_SENT);
      return r;
    case CARRIER_READ_AUTH: {
      if (!in || n != SEP_AUTH_VALUES || length < SEP_AUTH_VALUES) break;
      u8 v[SEP_AUTH_VALUES] = {};
      if (s.auth_sent.size() == SEP_AUTH_SENT) {
        std::memcpy(v, s.auth_sent.data(), SEP_AUTH_SENT);
        std::memcpy(v + SEP_AUTH_SENT, v, SEP_AUTH_CHALLENGE);
        for (u32 b = 0; b < s.bays; ++b) {
          if (s.carrier_auth[b] != SEP_CARRIER_AUTHENTIC) continue;
          i2c_carrier_response(i2c_carrier_maker_key, v, v[SEP_AUTH_CHALLENGE],
                               v + SEP_AUTH_SENT);
          break;
        }
      }
      std::memcpy(data, v, SEP_AUTH_VALUES);
      r.transferred = SEP_AUTH_VALUES;
      return r;
    }
    case CARRIER_CHECK_AUTH:
      if (!in || n != 0) break;
      ++s.auth_checks;
      for (u32 b = 0; b < s.bays; ++b) {
        const disk* k = b < x.bays.size() ? x.bays[b].get() : nullptr;
        if (k && k->present && s.carrier_auth[b] != SEP_CARRIER_AUTHENTIC) {
          check_condition(&r, KEY_HARDWARE, ASC_SEP_CARRIER_FAILURE);
          return r;
        }
      }
      return r;
    default:
      break;
  }
  check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
  return r;
}

// The reset of the processor's carriers (bay 0, no data): every carrier in its bay restarts.
sas_scsi_result carrier_reset(sep& s, const expander& x, const u8* cdb) {
  sas_scsi_result r;
  if (cdb[0] != OP_CARRIER_OUT || get_be(&cdb[7], 2) != 0) {
    check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
    return r;
  }
  ++s.carrier_resets;
  for (u32 b = 0; b < s.bays; ++b) {
    const disk* k = b < x.bays.size() ? x.bays[b].get() : nullptr;
    if (!k || (!k->present && !k->seated)) continue;
    u8* regs = &s.carrier_regs[SEP_CARRIER_REGS * b];
    regs[CARRIER_ACTIVITY_TEST] = 0;
    regs[CARRIER_STATUS] &= static_cast<u8>(~CARRIER_STATUS_ONE_SHOTS);
    regs[CARRIER_CONTROL3] = 0;
    regs[CARRIER_SLOT_STATUS] = 0;
  }
  return r;
}

sas_scsi_result carrier_command(sep& s, const expander& x, const u8* cdb, u8* data, u32 length) {
  if (cdb[6] == CARRIER_LOG_RECORD) return enclosure_log_record(s, cdb, data, length);
  sas_scsi_result r;
  if (!s.trays.empty() && cdb[2] == 0 &&
      (cdb[6] == CARRIER_SEND_AUTH || cdb[6] == CARRIER_CHECK_AUTH || cdb[6] == CARRIER_READ_AUTH))
    return carrier_auth_command(s, x, cdb, data, length);
  if (!s.trays.empty() && cdb[2] == 0 && cdb[6] == CARRIER_RESET) return carrier_reset(s, x, cdb);
  const u32 bay = cdb[2], at = cdb[3], n = static_cast<u32>(get_be(&cdb[7], 2));
  if (s.trays.empty() || bay == 0 || bay > s.bays) {
    check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
    return r;
  }
  // A carrier leaves its bay with its drive: an empty bay has none to answer.
  const disk* k = bay <= x.bays.size() ? x.bays[bay - 1].get() : nullptr;
  if (!k || (!k->present && !k->seated)) {
    check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
    return r;
  }
  u8* regs = &s.carrier_regs[SEP_CARRIER_REGS * (bay - 1)];
  u8* tray = &s.trays[SEP_TRAY_BYTES * (bay - 1)];
  const bool in = cdb[0] == OP_CARRIER_IN;
  const bool fits = at + n <= SEP_TRAY_BYTES && n <= length;
  switch (cdb[6]) {
    case CARRIER_GET_TRAY:
      if (!in || !fits) break;
      std::memcpy(data, tray + at, n);
      r.transferred = n;
      return r;
    case CARRIER_PUT_TRAY:
      if (in || !fits || n == 0) break;
      if (regs[SEP_CARRIER_PROTECT]) {
        check_condition(&r, KEY_DATA_PROTECT, ASC_WRITE_PROTECTED);
        return r;
      }
      std::memcpy(tray + at, data, n);
      r.transferred = n;
      return r;
    case CARRIER_WRITE_REG:
      if (in || at >= SEP_CARRIER_REGS) break;
      regs[at] = cdb[4];
      return r;
    case CARRIER_READ_REGS:
      if (!in || length < SEP_CARRIER_REGS) break;
      std::memcpy(data, regs, SEP_CARRIER_REGS);
      r.transferred = SEP_CARRIER_REGS;
      return r;
    default:
      break;
  }
  check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
  return r;
}

}  // namespace

std::vector<element_type> sep_types(const sep& s) {
  std::vector<element_type> t = {{ET_ARRAY_SLOT, s.bays}};
  if (s.c.power_supplies) t.push_back({ET_PSU, s.c.power_supplies});
  if (s.c.fans) t.push_back({ET_FAN, s.c.fans});
  if (s.c.temp_sensors) t.push_back({ET_TEMP, s.c.temp_sensors});
  t.push_back({ET_ESC, 1});
  t.push_back({ET_BOX_DISPLAY, 1});
  t.push_back({ET_DRIVE_TEMPS, s.bays});
  return t;
}

sas_scsi_result sep_command(sep& s, const expander& x, const u8* cdb, u8* data, u32 length) {
  sas_scsi_result r;
  if (s.forced_status) {
    r.status = s.forced_status;
    if (r.status == 2) check_condition(&r, KEY_HARDWARE, 0x44);
    return r;
  }
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
      return r;
    case 0x03: {  // REQUEST SENSE: nothing pending
      u8 sense[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
      const u32 n = std::min<u32>({length, cdb[4], static_cast<u32>(sizeof sense)});
      if (n) std::memcpy(data, sense, n);
      r.transferred = n;
      return r;
    }
    case 0x12:
      return inquiry(s, cdb, data, length);
    case 0x1C: {  // RECEIVE DIAGNOSTIC RESULTS
      if (s.fail_next_reads) {
        --s.fail_next_reads;
        ++s.failed_reads;
        check_condition(&r, KEY_HARDWARE, 0x35, 0x01);  // enclosure services failure
        return r;
      }
      const u32 alloc = std::min<u32>(length, static_cast<u32>(get_be(&cdb[3], 2)));
      switch (cdb[2]) {
        case PAGE_SUPPORTED: return give(supported_pages(s), data, alloc);
        case PAGE_CONFIG: return give(config_page(s, x), data, alloc);
        case PAGE_STATUS: return give(status_page(s, x), data, alloc);
        case PAGE_DESCRIPTORS: return give(descriptor_page(s), data, alloc);
        case PAGE_ADDITIONAL: return give(additional_page(s, x), data, alloc);
        case PAGE_HOST_MODE:
          if (s.c.host_mode_page) return give(host_mode_page(s), data, alloc);
          break;
        default: break;
      }
      check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
      return r;
    }
    case 0x1D: {  // SEND DIAGNOSTIC
      const u32 n = std::min<u32>(length, static_cast<u32>(get_be(&cdb[3], 2)));
      if (!(cdb[1] & 0x10) || n < 4) {
        check_condition(&r, KEY_ILLEGAL, ASC_INVALID_CDB);
        return r;
      }
      if (data[0] == PAGE_STATUS) return take_control(s, data, n);
      if (data[0] == PAGE_HOST_MODE && s.c.host_mode_page && n >= SEP_HOST_MODE_PAGE_SIZE &&
          std::memcmp(&data[SEP_HOST_MODE_TAG], "QXHostMode", 10) == 0) {
        s.host_mode = data[SEP_HOST_MODE_BYTE];
        return r;
      }
      check_condition(&r, KEY_ILLEGAL, ASC_INVALID_PARAM);
      return r;
    }
    case 0x3B:
      return write_buffer(s, cdb, data, length);
    case 0x3C:
      return read_buffer(s, cdb, data, length);
    case OP_CARRIER_IN:
    case OP_CARRIER_OUT:
      return carrier_command(s, x, cdb, data, length);
    default:
      check_condition(&r, KEY_ILLEGAL, ASC_INVALID_OPCODE);
      return r;
  }
}

}  // namespace emu::sas
