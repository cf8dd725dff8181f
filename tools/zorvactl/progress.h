// A volume's background work (a rebuild, an expansion, an initialisation, a surface scan) with its
// figures, as the controller's own replies give them: shared by show and wait (progress.cpp).
#pragma once

#include <string>

#include "config_buffer.h"
#include "unit_replies.h"

namespace zctl {

enum class work_kind { none, rebuild, expand, initialise, scan };

struct background_work {
  work_kind kind = work_kind::none;
  int percent = -1;      // the percentage done, -1 when the controller gives none
  bool counted = false;  // blocks_done and blocks_total are known
  u64 blocks_done = 0, blocks_total = 0;
  u64 blocks_left = 0;  // as the controller reports it
  u16 drive = 0;        // the drive a rebuild writes
};

// The work running on the unit, from its configuration, its status reply and its entry of the
// surface-analysis status (null when unread): a rebuild, an expansion, a parity initialisation,
// the surface analysis's first pass over a unit (initialising: its percentage while it runs, none
// while it waits for idle time; not counted when the controller's delay is 0, so never scans, nor
// while a new volume is held until the host first writes it) and
// its later passes (scanning: no figures, a pass walks the whole unit again and again).
background_work work_of(const bmic::unit_config& c, const bmic::unit_status_detail& st,
                        const bmic::surface_unit* surface);
// "REBUILDING", "EXPANDING", "INITIALISING", "SCANNING" ("" for none).
const char* work_label(work_kind k);
// The state a volume's line shows: its work with the percentage while one runs ("REBUILDING
// 37%"), else the controller's name of its state.
std::string state_with_work(const bmic::unit_status_detail& st, const background_work& w);
// The JSON value of a volume's "progress" key: null, or {"operation", "percent", "blocks_done",
// "blocks_total", "blocks_left"} (and "drive" for a rebuild); unknown figures are null.
std::string work_json(const background_work& w);

// One unit's configuration and status, read for show and wait.
int read_unit_work(const char* what, const std::string& path, u32 unit, bmic::unit_config* c,
                   bmic::unit_status_detail* st);
// The unit's entry of the surface-analysis status; *known false when the reply carries none (no
// configuration, a short reply).
int read_surface_unit(const char* what, const std::string& path, u32 unit,
                      bmic::surface_unit* out, bool* known);

}  // namespace zctl
