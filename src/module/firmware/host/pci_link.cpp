// The host PCI Express link: the report printed when speed, width or de-emphasis changed, the
// usable host bandwidth it derives, and the "pci" console commands.
#include <atomic>

#include "firmware/hal/hal_init.h"
#include "firmware/host/direct_access.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/print.h"

namespace {

constexpr u16 LINK_SPEED_MASK = 0x000F;
constexpr u16 LINK_WIDTH_MASK = 0x03F0;
constexpr u32 LINK_WIDTH_SHIFT = 4;

struct link_rate {
  u32 speed;      // Link Status speed code
  u32 gts_whole;  // the printed rate, whole and fraction
  u32 gts_fraction;
  u32 raw_MBs;   // per lane
  u32 data_MBs;  // per lane
};
constexpr link_rate link_rates[] = {
    {1, 2, 500, 250, 200},
    {2, 5, 0, 500, 400},
    {3, 8, 0, 985, 790},
};
constexpr link_rate unknown_rate = {0, 0, 0, 0, 0};

const link_rate& rate_of(u32 speed) {
  for (const link_rate& r : link_rates)
    if (r.speed == speed) return r;
  return unknown_rate;
}

// The reference table of the console: generation, link MT/s, raw MB/s, data MiB/s, data MB/s.
struct generation_row {
  u32 link_MTs, raw_MBs, data_MiBs, data_MBs;
};
constexpr generation_row generations[] = {
    {2500, 250, 190, 200},
    {5000, 500, 380, 400},
    {8000, 985, 750, 790},
    {16000, 1970, 1500, 1580},
};

std::atomic<u32> pci_bandwidth_MBs{0};
// The link last reported (0 at load).
u8 last_de_emphasis = 0;
u8 last_speed = 0;
u8 last_width = 0;

struct link_state {
  u32 revision, width, speed, de_emphasis;
};

link_state read_link() {
  hal_bridge_info info{};
  HAL_API_Bridge_GetInfo(&info);
  return {info.revision, static_cast<u32>((info.link_status & LINK_WIDTH_MASK) >> LINK_WIDTH_SHIFT),
          static_cast<u32>(info.link_status & LINK_SPEED_MASK),
          static_cast<u32>(HAL_API_Bridge_GetDeEmphasis() & 1u)};
}

}  // namespace

u32 pci_bandwidth_get_MBs() { return pci_bandwidth_MBs.load(std::memory_order_relaxed); }

void show_pci_settings(u32 revision, u32 lanes, u32 speed, u32 de_emphasis) {
  const link_rate& r = rate_of(speed);
  UART_Print(0, "PCI device rev=0x%x lanes=%u rate=", revision, lanes);
  if (r.speed == 0) UART_Print(0, "unknown (%u) ", speed);
  UART_Print(0, "%u.%u GT/s (%u MB/sec) ", r.gts_whole, r.gts_fraction, lanes * r.raw_MBs);
  UART_Print(0, (de_emphasis & 1u) ? "de-emphasis=-3.5dB\n" : "de-emphasis=-6.0dB\n");
  const u32 bandwidth = lanes * r.data_MBs;
  pci_bandwidth_MBs.store(bandwidth, std::memory_order_relaxed);
  UART_Print(0, "pci_bandwidth_MBs = %d\n", static_cast<int>(bandwidth));
}

void pci_bandwidth_show() {
  const link_state l = read_link();
  if (l.de_emphasis == last_de_emphasis && l.speed == last_speed && l.width == last_width) return;
  show_pci_settings(l.revision, l.width, l.speed, l.de_emphasis);
  SetInitPCIParams(l.speed, l.de_emphasis);
  last_de_emphasis = static_cast<u8>(l.de_emphasis);
  last_speed = static_cast<u8>(l.speed);
  last_width = static_cast<u8>(l.width);
}

int cli_show_pci_settings(int, char**) {
  const link_state l = read_link();
  show_pci_settings(l.revision, l.width, l.speed, l.de_emphasis);
  return 0;
}

int cli_show_pci_speed_table(int, char**) {
  UART_Print(0, "Gen | Link (MT/s) | Raw (MB/s) | Data (MiB/s) | Data (MB/s)\n");
  UART_Print(0, "-----------------------------------------------------------\n");
  u32 gen = 1;
  for (const generation_row& g : generations)
    UART_Print(0, "%u   | %11u | %10u | %12u | %11u\n", gen++, g.link_MTs, g.raw_MBs, g.data_MiBs,
               g.data_MBs);
  return 0;
}

void pci_bandwidth_init() {
  // Each start reports the link afresh.
  pci_bandwidth_MBs.store(0, std::memory_order_relaxed);
  last_de_emphasis = last_speed = last_width = 0;
  cli_runtime.cli_register("pci", nullptr, "show", cli_show_pci_settings, "Show the PCI settings");
  cli_runtime.cli_register("pci", nullptr, "show_speed_table", cli_show_pci_speed_table,
                           "Show a table of the PCIe speeds");
}
