// Least behaviour of the enclosure entry points hot plug calls (weak: the enclosure layer's
// definitions replace them): no bay maps, carriers or enclosure processors are handled; the box
// records' bay and I/O-module fields exist and stay empty until the enclosure scan fills them.
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/runtime/standin.h"

sas_enclosure_bays sas_enclosure_hot_plug[17]{};

ZORVA_STANDIN void i2c_update_enclosure_drive_presentmap(u32, u32) {}
ZORVA_STANDIN void save_dovetail_carrier_tray_data(u32, u32, u32) {}
ZORVA_STANDIN void save_dttd_all_drives() {}
ZORVA_STANDIN void ses_handle_sep_enclosure_hotplug(u32, u32) {}
ZORVA_STANDIN void Send_Timestamp_to_Enclosure(u32) {}
ZORVA_STANDIN void GetExpanderDiscoverParams(u32) {}
