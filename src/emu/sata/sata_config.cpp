// Text forms of drive configurations and fault rules, for machine descriptions, the server's
// command line and tests: space-separated words, "key=value" or flags, values may be quoted.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "emu/sata/atapi_device.h"
#include "emu/sata/sata_drive.h"
#include "sata_internal.h"

namespace emu {
namespace {

struct word {
  std::string key, value;
  bool has_value = false;
};

bool split_words(const std::string& s, std::vector<word>* out, std::string* error) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    word w;
    while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != '\t') w.key += s[i++];
    if (i < s.size() && s[i] == '=') {
      w.has_value = true;
      ++i;
      if (i < s.size() && s[i] == '"') {
        const size_t end = s.find('"', i + 1);
        if (end == std::string::npos) {
          *error = "unterminated quote after " + w.key;
          return false;
        }
        w.value = s.substr(i + 1, end - i - 1);
        i = end + 1;
      } else {
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') w.value += s[i++];
      }
    }
    out->push_back(std::move(w));
  }
  return true;
}

bool parse_u64(const std::string& s, u64* v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long x = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || s[0] == '-') return false;
  *v = x;
  return true;
}

// Sizes in bytes with binary suffixes: 512, 64K, 100M, 2T.
bool parse_size(const std::string& s, u64* v) {
  if (s.empty()) return false;
  u64 mult = 1;
  std::string num = s;
  switch (s.back()) {
    case 'K':
    case 'k':
      mult = 1ull << 10;
      break;
    case 'M':
    case 'm':
      mult = 1ull << 20;
      break;
    case 'G':
    case 'g':
      mult = 1ull << 30;
      break;
    case 'T':
    case 't':
      mult = 1ull << 40;
      break;
    default:
      break;
  }
  if (mult != 1) num.pop_back();
  u64 n = 0;
  if (!parse_u64(num, &n) || n > ~0ull / mult) return false;
  *v = n * mult;
  return true;
}

bool parse_bool(const std::string& s, bool* v) {
  if (s == "on" || s == "1" || s == "yes" || s == "true") return *v = true, true;
  if (s == "off" || s == "0" || s == "no" || s == "false") return *v = false, true;
  return false;
}

template <class T>
bool parse_num(const std::string& s, T* v, u64 max) {
  u64 x = 0;
  if (!parse_u64(s, &x) || x > max) return false;
  *v = static_cast<T>(x);
  return true;
}

// "first" or "first+count" into the list.
bool parse_lba_range(const std::string& v, std::vector<std::pair<u64, u64>>* out) {
  const size_t plus = v.find('+');
  u64 first = 0, count = 1;
  if (!parse_u64(v.substr(0, plus), &first)) return false;
  if (plus != std::string::npos && (!parse_u64(v.substr(plus + 1), &count) || count == 0))
    return false;
  out->emplace_back(first, count);
  return true;
}

}  // namespace

namespace {

// The speed words: a profile and the figures that change its defaults, in any order.
struct timing_words {
  std::optional<sata_profile> profile;
  std::optional<u32> latency_us, mbps, iops, channels, seek_us;
  std::string first_figure;  // the first figure given, for the message when no profile is

  // Is `k` one of them? `ok` says whether its value parsed.
  bool take(const std::string& k, const std::string& v, bool* ok) {
    static const struct {
      const char* key;
      std::optional<u32> timing_words::*field;
      u32 max;
    } figures[] = {{"latency_us", &timing_words::latency_us, 10'000'000},
                   {"mbps", &timing_words::mbps, 100'000},
                   {"iops", &timing_words::iops, 10'000'000},
                   {"channels", &timing_words::channels, 64},
                   {"seek_us", &timing_words::seek_us, 1'000'000}};
    if (k == "profile") {
      static const struct {
        const char* name;
        sata_profile p;
      } names[] = {{"memory", sata_profile::memory},
                   {"ssd", sata_profile::ssd},
                   {"hdd", sata_profile::hdd},
                   {"custom", sata_profile::custom}};
      *ok = false;
      for (const auto& n : names)
        if (v == n.name) profile = n.p, *ok = true;
      return true;
    }
    for (const auto& f : figures) {
      if (k != f.key) continue;
      u32 x = 0;
      *ok = parse_num(v, &x, f.max);
      this->*f.field = x;
      if (first_figure.empty()) first_figure = k + "=" + v;
      return true;
    }
    return false;
  }

  bool apply(sata_drive_config* c, bool rpm_given, std::string* error) const {
    const sata_profile p = profile.value_or(sata_profile::memory);
    if (p == sata_profile::memory) {
      if (!first_figure.empty()) {
        *error = "drive setting " + first_figure + " needs profile=ssd, hdd or custom";
        return false;
      }
      if (profile) c->timing = sata_profile_defaults(p);
      return true;
    }
    sata_timing t = sata_profile_defaults(p);
    if (latency_us) t.latency_us = *latency_us;
    if (mbps) t.mbps = *mbps;
    if (iops) t.iops = *iops;
    if (channels) t.channels = *channels;
    if (seek_us) t.seek_us = *seek_us;
    if (channels && *channels == 0) {
      *error = "drive setting channels=0: at least one channel";
      return false;
    }
    if (p == sata_profile::ssd && !rpm_given) c->rotation_rate = 1;  // IDENTIFY: solid state
    if (p == sata_profile::hdd && (c->rotation_rate < 2 || c->rotation_rate == 0xFFFF)) {
      *error = "drive setting profile=hdd: a disk turns (rpm=7200, not a solid-state drive)";
      return false;
    }
    if (p == sata_profile::hdd && !t.mbps) {
      *error = "drive setting profile=hdd: a disk has a media rate (mbps=1 or more)";
      return false;
    }
    c->timing = t;
    return true;
  }
};

}  // namespace

bool sata_parse_config(const std::string& text, sata_drive_config* c, std::string* error) {
  std::vector<word> words;
  if (!split_words(text, &words, error)) return false;
  u64 size_bytes = 0;
  timing_words speed;
  bool rpm_given = false;
  for (const word& w : words) {
    const std::string& k = w.key;
    const std::string& v = w.value;
    bool ok = true;
    if (w.has_value && speed.take(k, v, &ok)) {
      if (!ok) {
        *error = "bad drive setting: " + k + "=" + v +
                 (k == "profile" ? " (memory, ssd, hdd or custom)" : "");
        return false;
      }
      continue;
    }
    if (w.has_value && sata::take_health_setting(k, v, c, &ok)) {
      if (!ok) {
        *error = "bad drive setting: " + k + "=" + v;
        return false;
      }
      continue;
    }
    if (k == "rpm") rpm_given = true;
    if (k == "ssd" && !w.has_value)
      c->rotation_rate = 1, rpm_given = true;
    else if (k == "4kn" && !w.has_value)
      c->logical_sector_size = c->physical_sector_size = 4096;
    else if (k == "512e" && !w.has_value)
      c->logical_sector_size = 512, c->physical_sector_size = 4096;
    else if (k == "memory" && !w.has_value)
      c->image_path.clear();
    else if (!w.has_value)
      ok = false;
    else if (k == "size")
      ok = parse_size(v, &size_bytes) && size_bytes > 0;
    else if (k == "sectors")
      ok = parse_u64(v, &c->capacity_sectors) && c->capacity_sectors > 0;
    else if (k == "image")
      c->image_path = v;
    else if (k == "model")
      ok = v.size() <= 40, c->model = v;
    else if (k == "serial")
      ok = v.size() <= 20, c->serial = v;
    else if (k == "fw")
      ok = v.size() <= 8, c->firmware = v;
    else if (k == "wwn")
      ok = parse_u64(v, &c->wwn);
    else if (k == "rpm")
      ok = parse_num(v, &c->rotation_rate, 0xFFFE);
    else if (k == "form")
      ok = parse_num(v, &c->form_factor, 15);
    else if (k == "ncq")
      ok = parse_num(v, &c->ncq_depth, 32);
    else if (k == "wc")
      ok = parse_bool(v, &c->write_cache);
    else if (k == "host_stall_us")
      ok = parse_num(v, &c->host_stall_us, 10'000'000u);
    else if (k == "wc_sectors")
      ok = parse_num(v, &c->write_cache_sectors, 1u << 24);
    else if (k == "read_log_dma")
      ok = parse_bool(v, &c->read_log_dma);
    else if (k == "smart")
      ok = parse_bool(v, &c->smart);
    else if (k == "sct")
      ok = parse_bool(v, &c->sct);
    else if (k == "sanitize")
      ok = parse_bool(v, &c->sanitize);
    else if (k == "sanitize_fail")
      ok = parse_bool(v, &c->sanitize_fails);
    else if (k == "sanitize_ms")
      ok = parse_num(v, &c->sanitize_ms, 0xFFFFFFFFu);
    else if (k == "temp")
      ok = parse_num(v, &c->temperature_c, 127);
    else if (k == "temp_limit")
      ok = parse_num(v, &c->temperature_limit_c, 127);
    else if (k == "hours")
      ok = parse_num(v, &c->power_on_hours, 0xFFFFFFFFu);
    else if (k == "wear")
      ok = parse_num(v, &c->ssd_percent_used, 0xFFFF);
    else if (k == "vendor_d0")
      ok = parse_num(v, &c->vendor_feature_byte, 0xFF);
    else if (k == "sector") {
      ok = parse_num(v, &c->logical_sector_size, 4096);
      if (ok && c->logical_sector_size != 512 && c->logical_sector_size != 4096) {
        *error = "drive setting sector=" + v + ": the logical sector size is 512 or 4096";
        return false;
      }
      if (ok && c->physical_sector_size < c->logical_sector_size)
        c->physical_sector_size = c->logical_sector_size;
    } else if (k == "physical")
      ok = parse_num(v, &c->physical_sector_size, 32768);
    else if (k == "wr_uncor")
      ok = parse_bool(v, &c->honours_write_uncorrectable);
    else if (k == "unreadable")
      ok = parse_lba_range(v, &c->unreadable);
    else {
      *error = "unknown drive setting: " + k;
      return false;
    }
    if (!ok) {
      *error = "bad drive setting: " + k + (w.has_value ? "=" + v : "");
      return false;
    }
  }
  const u32 ps = c->physical_sector_size;
  if (ps < c->logical_sector_size || (ps & (ps - 1))) {
    *error = "drive setting physical=" + std::to_string(ps) +
             ": a power of two, at least the logical sector size (" +
             std::to_string(c->logical_sector_size) + ")";
    return false;
  }
  if (size_bytes) {
    // A size that is no whole number of sectors is a typo (size=100 for size=100G), not a drive.
    if (size_bytes % c->logical_sector_size) {
      *error = "drive setting size=" + std::to_string(size_bytes) + " is not a whole number of " +
               std::to_string(c->logical_sector_size) + "-byte sectors (a unit is K, M, G or T)";
      return false;
    }
    c->capacity_sectors = size_bytes / c->logical_sector_size;
  }
  return speed.apply(c, rpm_given, error);
}

bool sata_parse_fault(const std::string& text, sata_fault_rule* r, std::string* error) {
  std::vector<word> words;
  if (!split_words(text, &words, error)) return false;
  if (words.empty() || words[0].has_value) {
    *error = "a fault starts with its kind";
    return false;
  }
  static const struct {
    const char* name;
    sata_fault_kind kind;
  } kinds[] = {{"unc", sata_fault_kind::media_error},    {"idnf", sata_fault_kind::id_not_found},
               {"wfault", sata_fault_kind::write_fault}, {"hang", sata_fault_kind::hang},
               {"slow", sata_fault_kind::slow},          {"icrc", sata_fault_kind::icrc},
               {"linkdrop", sata_fault_kind::link_drop}, {"abort", sata_fault_kind::abort},
               {"notready", sata_fault_kind::not_ready}, {"busy", sata_fault_kind::busy}};
  bool found = false;
  for (const auto& k : kinds)
    if (words[0].key == k.name) r->kind = k.kind, found = true;
  if (!found) {
    *error = "unknown fault kind: " + words[0].key;
    return false;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    const word& w = words[i];
    bool ok = true;
    if (w.key == "once" && !w.has_value) {
      r->once = true;
    } else if (w.key == "op" && w.has_value) {
      ok = parse_num(w.value, &r->opcode, 0xFF);
    } else if (w.key == "delay" && w.has_value) {
      ok = parse_num(w.value, &r->delay_ms, 0xFFFFFFFFu);
    } else if (w.key == "us" && w.has_value) {
      ok = parse_num(w.value, &r->delay_us, 0xFFFFFFFFu);
    } else if (w.key == "serial" && !w.has_value) {
      r->serial = true;
    } else if (w.key == "lba" && w.has_value) {
      // "first", "first+count" or "first-last"
      const size_t plus = w.value.find('+'), dash = w.value.find('-');
      u64 a = 0, b = 0;
      if (plus != std::string::npos) {
        ok = parse_u64(w.value.substr(0, plus), &a) && parse_u64(w.value.substr(plus + 1), &b) && b;
        r->lba_first = a, r->lba_count = b;
      } else if (dash != std::string::npos) {
        ok = parse_u64(w.value.substr(0, dash), &a) && parse_u64(w.value.substr(dash + 1), &b) &&
             b >= a;
        r->lba_first = a, r->lba_count = b - a + 1;
      } else {
        ok = parse_u64(w.value, &a);
        r->lba_first = a, r->lba_count = 1;
      }
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "bad fault setting: " + w.key + (w.has_value ? "=" + w.value : "");
      return false;
    }
  }
  return true;
}

bool atapi_parse_config(const std::string& text, atapi_config* c, std::string* error) {
  std::vector<word> words;
  if (!split_words(text, &words, error)) return false;
  for (const word& w : words) {
    bool ok = true;
    if (w.key == "cd" && !w.has_value)
      c->peripheral_type = 5;
    else if (w.key == "tape" && !w.has_value)
      c->peripheral_type = 1;
    else if (w.key == "empty" && !w.has_value)
      c->medium_present = false;
    else if (!w.has_value)
      ok = false;
    else if (w.key == "vendor")
      ok = w.value.size() <= 8, c->vendor = w.value;
    else if (w.key == "model")
      ok = w.value.size() <= 40, c->model = w.value;
    else if (w.key == "serial")
      ok = w.value.size() <= 20, c->serial = w.value;
    else if (w.key == "fw")
      ok = w.value.size() <= 8, c->firmware = w.value;
    else
      ok = false;
    if (!ok) {
      *error = "bad ATAPI setting: " + w.key + (w.has_value ? "=" + w.value : "");
      return false;
    }
  }
  return true;
}

}  // namespace emu
