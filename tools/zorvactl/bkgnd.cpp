// zorvactl bkgnd pause | resume: the host's pause of the controller's background work (rebuild,
// surface scan, media-error re-tests and the rest), BMIC BKGND_DISABLE and BKGND_ENABLE. A pause
// returns once the controller has stopped starting background steps; it lasts until resume (or the
// next start of the controller).
#include <cstdio>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"

namespace zctl {

namespace {
constexpr u8 OP_BKGND_DISABLE = 0x98;
constexpr u8 OP_BKGND_ENABLE = 0x99;
constexpr u32 HOLD_HOT_PLUG = 1;  // the pause's block: hot-plug events wait for the resume too
}  // namespace

int cmd_bkgnd(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json) {
  const std::string command = "bkgnd";
  if (args.empty()) return usage_error(command, "pause or resume is missing");
  const std::string& what = args[0];
  if (what != "pause" && what != "resume")
    return usage_error(command, "unknown subcommand " + what + " (pause or resume)");
  bool hold_hot_plug = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--hold-hotplug" && what == "pause")
      hold_hot_plug = true;
    else
      return unexpected_argument(command, args[i]);
  }
  const device_socket dev{dir, socket, device, {}};
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  const bool pause = what == "pause";
  std::vector<u8> none;
  u16 status = 0;
  const std::string label = command + " " + what;
  if (int rc = request_transfer(label.c_str(), dev.path(), std::vector<u8>(8, 0),
                                bmic::cdb(pause ? OP_BKGND_DISABLE : OP_BKGND_ENABLE, false,
                                          hold_hot_plug ? HOLD_HOT_PLUG : 0, 0),
                                pt::TYPE_COMMAND, pt::DIR_NONE, &none, &status))
    return rc;
  if (json)
    std::printf("{\"background\": \"%s\", \"hot_plug_held\": %s}\n", pause ? "paused" : "running",
                hold_hot_plug ? "true" : "false");
  else
    std::printf("background work %s%s\n", pause ? "paused" : "resumed",
                hold_hot_plug ? " (hot-plug events held)" : "");
  return 0;
}

}  // namespace zctl
