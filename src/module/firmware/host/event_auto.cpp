// The debug event generator: with the diagnostic option on, the background task's periodic check
// logs the next event of a fixed list of 42, with arguments drawn at random within each row's
// ranges, so that host tools can be tried on every kind of event without the faults behind them.
//
// Locking: runs on BKGND; its cursor is its own. _log_event takes the locks it needs.
#include <cstdlib>

#include "firmware/host/event_log.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtc.h"

u8 aev_index = 0;
u32 aev_not_first_time = 0;

namespace {

struct auto_event_row {
  u8 event_class, subclass, detail, pad;
  u16 range_a1, range_a2, range_a3;
  u16 a4, a5;
};

constexpr auto_event_row auto_event_list[] = {
    {2, 6, 12, 0, 0, 279, 1, 1, 0},    {2, 6, 13, 0, 0, 0, 0, 0, 0},
    {1, 0, 0, 0, 32, 2, 2, 0, 0},      {1, 0, 1, 0, 32, 2, 2, 0, 0},
    {1, 1, 0, 0, 2, 1, 1, 0, 0},       {1, 1, 1, 0, 2, 1, 1, 0, 0},
    {1, 2, 0, 0, 2, 1, 1, 0, 0},       {1, 2, 1, 0, 2, 1, 1, 0, 0},
    {1, 3, 0, 0, 2, 1, 1, 0, 0},       {1, 3, 1, 0, 2, 1, 1, 0, 0},
    {2, 2, 0, 0, 2, 1, 1, 0, 0},       {2, 2, 1, 0, 2, 1, 1, 0, 0},
    {2, 2, 2, 0, 2, 1, 1, 0, 0},       {2, 4, 0, 0, 2, 1, 1, 0, 0},
    {2, 4, 1, 0, 2, 1, 1, 0, 0},       {2, 5, 0, 0, 2, 255, 2, 0, 0},
    {3, 0, 0, 0, 2, 1, 1, 0, 0},       {3, 0, 1, 0, 2, 1, 1, 0, 0},
    {3, 0, 2, 0, 2, 1, 1, 0, 0},       {3, 1, 0, 0, 2, 1, 1, 0, 0},
    {3, 1, 2, 0, 2, 1, 1, 0, 0},       {3, 2, 0, 0, 2, 1, 1, 0, 0},
    {3, 2, 2, 0, 2, 1, 1, 0, 0},       {3, 3, 0, 0, 2, 1, 1, 0, 0},
    {3, 3, 1, 0, 2, 1, 1, 0, 0},       {3, 4, 0, 0, 2, 1, 1, 0, 0},
    {3, 4, 1, 0, 2, 1, 1, 0, 0},       {3, 4, 2, 0, 2, 1, 1, 0, 0},
    {4, 0, 0, 0, 32, 255, 2, 0, 0},    {4, 0, 1, 0, 32, 255, 2, 0, 0},
    {4, 1, 0, 0, 32, 255, 2, 0, 0},    {5, 0, 0, 0, 64, 13, 13, 0, 0},
    {5, 0, 1, 0, 1, 1, 1, 0, 0},       {5, 0, 2, 0, 64, 32, 32, 0, 0},
    {5, 0, 3, 0, 64, 32, 32, 0, 0},    {5, 1, 0, 0, 64, 1, 255, 0, 0},
    {5, 1, 1, 0, 64, 65535, 65535, 0, 0}, {5, 2, 1, 0, 0, 65535, 65535, 0, 0},
    {5, 2, 3, 0, 0, 65535, 65535, 0, 0}, {5, 2, 0, 0, 64, 1, 1, 0, 0},
    {1, 5, 0, 0, 32, 2, 2, 0, 0},      {1, 5, 1, 0, 32, 2, 2, 0, 0},
};
constexpr u32 AUTO_EVENT_ROWS = sizeof auto_event_list / sizeof auto_event_list[0];
static_assert(AUTO_EVENT_ROWS == 42);
static_assert(sizeof(auto_event_row) == 14);

constexpr u32 BOXES = 16;
constexpr u32 EXPANDERS_PER_BOX = 16;
constexpr u8 ROUTE_OUT = 2;

// A value below range; a range of 0 gives 0 (the rows whose a1 has no range: the phy rows, which
// search for their arguments, and the unit of the surface-scan rows, which is unit 0).
u32 random_below(u32 range) { return range ? static_cast<u32>(std::rand()) % range : 0; }

struct phy_found {
  u32 box, expander, phy, box_number, connector;
};

// The first OUT phy of an expander of a managed box, for the phy-disabled event.
bool find_out_phy(phy_found& f) {
  for (u32 box = 0; box < BOXES; ++box) {
    const SAS_ENCLOSURE_DATA& e = sas_enclosure[box];
    if (!e.present || e.protocol != BOX_PROTOCOL_SES) continue;
    for (u32 i = 0; i < EXPANDERS_PER_BOX; ++i) {
      const u32 x = e.exp_dev_index[i];
      if (x == 0 || x >= PAL_MAX_DEVICES) continue;
      const pal_exp_info* info = PALMGR.PALExpInfo[x];
      if (!info) continue;
      for (u32 phy = 0; phy < PAL_MAX_EXP_PHYS; ++phy) {
        if (info->routing[phy] != ROUTE_OUT) continue;
        f = {box, x, phy, e.box_on_port,
             static_cast<u32>(static_cast<u8>(e.connector_name[1])) << 8 |
                 static_cast<u8>(e.connector_name[2])};
        return true;
      }
    }
  }
  return false;
}

bool first_present_drive(u32& d) {
  for (d = 0; d < DRIVE_PARAMS_COUNT; ++d)
    if (drive_params[d].drive_present) return true;
  return false;
}

}  // namespace

void auto_generate_event() {
  if (!aev_not_first_time) {
    std::srand(HAL_API_Timer_ReadLPTimer());
    aev_not_first_time = 1;
  }
  if (aev_index >= AUTO_EVENT_ROWS) aev_index = 0;
  const auto_event_row& r = auto_event_list[aev_index];
  u64 a1 = random_below(r.range_a1);
  u64 a2 = random_below(r.range_a2);
  u32 a3 = random_below(r.range_a3);
  u32 a4 = r.a4, a5 = r.a5;
  bool log = true;
  logical_request* borrowed = nullptr;
  if (r.event_class == 2 && r.subclass == 6) {
    if (r.detail == 12) {
      phy_found f{};
      log = find_out_phy(f);
      a1 = f.box;
      a2 = f.expander;
      a3 = f.phy;
      a4 = f.box_number;
      a5 = f.connector;
    } else if (r.detail == 13) {
      u32 d = 0;
      log = first_present_drive(d);
      a1 = d;
      a2 = a3 = a4 = a5 = 0;
    } else {
      log = false;
    }
  } else if (r.event_class == 5 && r.subclass == 1) {
    // The fatal-error and rebuild events of the list name a request: a borrowed one stands in.
    borrowed = alloc_logical_request();
    if (borrowed) {
      reinterpret_cast<u8*>(borrowed)[LREQ_PDRIVE_OFFSET] = static_cast<u8>(a2);
      borrowed->command = static_cast<u8>(std::rand());
      borrowed->block = static_cast<u32>(std::rand()) ^ (static_cast<u32>(std::rand()) << 16);
      borrowed->block_count = static_cast<u16>(std::rand());
      a2 = reinterpret_cast<u64>(borrowed);
    }
  }
  if (log) _log_event(r.event_class, r.subclass, r.detail, a1, a2, a3, a4, a5);
  if (borrowed) free_logical_request(borrowed);
  aev_index = static_cast<u8>((aev_index + 1) % AUTO_EVENT_ROWS);
}

void auto_generate_event_reset() {
  aev_index = 0;
  aev_not_first_time = 0;
}
