#include "progress.h"

#include <algorithm>
#include <iterator>

#include "bmic_replies.h"
#include "ctlr_params.h"
#include "client.h"
#include "drive_list.h"

namespace zctl {

namespace {

constexpr int PERCENT_UNKNOWN = -1;

// Done and total of a walk over `total` blocks of which `left` remain.
void count(background_work* w, u64 total, u64 left) {
  if (total == 0) return;
  w->counted = true;
  w->blocks_total = total;
  w->blocks_done = total - std::min(left, total);
}

}  // namespace

background_work work_of(const bmic::unit_config& c, const bmic::unit_status_detail& st,
                        const bmic::surface_unit* surface) {
  background_work w;
  w.blocks_left = st.blocks_left;
  if (st.state == bmic::vstate::REBUILDING && st.rebuild_drive < bmic::UNIT_MAP_DEVICES &&
      st.bit(st.rebuilding, st.rebuild_drive)) {
    // A rebuild walks the target's data area: blocks_per_drive blocks from offset_to_data.
    w.kind = work_kind::rebuild;
    w.drive = st.rebuild_drive;
    w.percent = st.percent[st.rebuild_drive];
    count(&w, c.blocks_per_drive, st.blocks_left);
  } else if (st.state == bmic::vstate::EXPANDING) {
    // The reply gives what is left of the expansion, not its whole.
    w.kind = work_kind::expand;
  } else if (st.state == bmic::vstate::RPI_ONGOING || st.state == bmic::vstate::RPI_PENDING) {
    // Parity initialisation: what is left up to the end of the data area on the slowest member.
    w.kind = work_kind::initialise;
    count(&w, c.blocks_per_drive, st.blocks_left);
    if (w.counted) w.percent = static_cast<int>(w.blocks_done * 100 / w.blocks_total);
  } else if (surface && st.state == bmic::vstate::OK) {
    w.blocks_left = 0;  // the surface status gives a percentage only
    if (surface->initialising()) {
      w.kind = work_kind::initialise;
      w.percent = surface->percent;
    } else if (surface->scanned()) {
      w.kind = work_kind::scan;
    } else if (!surface->initialised() && !surface->held() && surface->delay != 0) {
      w.kind = work_kind::initialise;  // due: the pass starts once the host has been idle
    }
  }
  if (w.kind == work_kind::none) w.blocks_left = 0;
  if (w.percent > 100) w.percent = PERCENT_UNKNOWN;  // not a figure the reply can carry
  return w;
}

namespace {

// Each kind's word in the table and its operation's name in JSON (scripts read these: kept as
// they were first given).
struct work_names {
  work_kind kind;
  const char* label;
  const char* operation;
};
constexpr work_names kWorkNames[] = {{work_kind::none, "", ""},
                                     {work_kind::rebuild, "REBUILDING", "rebuild"},
                                     {work_kind::expand, "EXPANDING", "expand"},
                                     {work_kind::initialise, "INITIALISING", "initialize"},
                                     {work_kind::scan, "SCANNING", "scan"}};
static_assert(std::size(kWorkNames) == static_cast<size_t>(work_kind::scan) + 1);

const work_names& names_of(work_kind k) {
  for (const work_names& n : kWorkNames)
    if (n.kind == k) return n;
  return kWorkNames[0];
}

std::string number_or_null(bool known, u64 v) { return known ? std::to_string(v) : "null"; }

}  // namespace

const char* work_label(work_kind k) { return names_of(k).label; }

std::string state_with_work(const bmic::unit_status_detail& st, const background_work& w) {
  if (w.kind == work_kind::none) return bmic::volume_state_name(st.state);
  std::string s = work_label(w.kind);
  if (w.percent >= 0) {
    s += ' ';  // not " " + a temporary string: GCC 12 warns (-Wrestrict) on that, falsely
    s += std::to_string(w.percent) + "%";
  }
  return s;
}

std::string work_json(const background_work& w) {
  if (w.kind == work_kind::none) return "null";
  std::string o = "{\"operation\": " + json_string(names_of(w.kind).operation);
  if (w.kind == work_kind::rebuild) o += ", \"drive\": " + std::to_string(w.drive);
  o += ", \"percent\": " + number_or_null(w.percent >= 0, static_cast<u64>(w.percent));
  o += ", \"blocks_done\": " + number_or_null(w.counted, w.blocks_done);
  o += ", \"blocks_total\": " + number_or_null(w.counted, w.blocks_total);
  o += ", \"blocks_left\": " + std::to_string(w.blocks_left) + "}";
  return o;
}

int read_unit_work(const char* what, const std::string& path, u32 unit, bmic::unit_config* c,
                   bmic::unit_status_detail* st) {
  std::vector<u8> raw;
  if (int rc = read_controller_unit(what, path, unit, c)) return rc;
  if (!c->configured) return 0;
  if (int rc = read_reply(what, path, bmic::OP_SENSE_UNIT_STATUS, unit, bmic::UNIT_STATUS_SIZE,
                          &raw))
    return rc;
  if (!bmic::decode_unit_status_detail(raw, st)) {
    std::fprintf(stderr, "zorvactl: %s: a short unit status reply\n", what);
    return EXIT_FAILED;
  }
  return 0;
}

int read_surface_unit(const char* what, const std::string& path, u32 unit,
                      bmic::surface_unit* out, bool* known) {
  std::vector<u8> raw;
  if (int rc = read_reply(what, path, bmic::OP_SENSE_SURFACE, 0, bmic::SENSE_SURFACE_SIZE, &raw))
    return rc;
  *known = bmic::decode_surface_unit(raw, unit, out);
  return 0;
}

}  // namespace zctl
