// The console dump of the box records: the record field by field, the bays' hot-plug counters,
// the connector name and the alarm record.
#include "firmware/encl/box_console.h"

#include <cstddef>

#include "firmware/pal/encl_services.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"

namespace {

constexpr u32 DUMPED_BOXES = SAS_ENCLOSURE_RECORDS;  // boxes 0..15 and the seventeenth
constexpr u32 ALARM_RECORD_SIZE = 22;
constexpr int CONSOLE_ERROR = -1;

#define BOX_FIELD(name, count) \
  {#name, count, sizeof(SAS_ENCLOSURE_DATA::name) / (count), offsetof(SAS_ENCLOSURE_DATA, name), nullptr}
#define MODULE_FIELD(name, count) \
  {#name, count, sizeof(sas_io_module::name) / (count), offsetof(sas_io_module, name), nullptr}

const field_desc_record expander_err_info_fields[] = {
    {"index", 1, 4, offsetof(sas_exp_err_info, index), nullptr},
    {"flags", 1, 4, offsetof(sas_exp_err_info, flags), nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const field_desc_record enclosure_io_module_fields[] = {
    MODULE_FIELD(state, 1),
    MODULE_FIELD(parent_dev_index, 1),
    MODULE_FIELD(sep_index, 1),
    MODULE_FIELD(module_exp_dev_index, 8),
    {"exp_err_info", 8, sizeof(sas_exp_err_info), offsetof(sas_io_module, exp_err_info),
     expander_err_info_fields},
    {nullptr, 0, 0, 0, nullptr},
};

// The fields this system keeps, in the record's documented order.
const field_desc_record sas_enclosure_fields[] = {
    BOX_FIELD(present, 1),
    BOX_FIELD(external, 1),
    BOX_FIELD(bay_count, 1),
    BOX_FIELD(protocol, 1),
    BOX_FIELD(drive_present_map, 1),
    BOX_FIELD(drive_installed_map, 1),
    BOX_FIELD(bay_sensed_map, 1),
    BOX_FIELD(connector_name, 8),
    BOX_FIELD(num_seps, 1),
    BOX_FIELD(num_expanders, 1),
    BOX_FIELD(drive, 1),
    BOX_FIELD(box_on_port, 1),
    BOX_FIELD(first_bay_index, 1),
    BOX_FIELD(num_drive_entries, 1),
    BOX_FIELD(flags, 1),
    BOX_FIELD(exp_dev_index, 16),
    {"io_module", 2, sizeof(sas_io_module), offsetof(SAS_ENCLOSURE_DATA, io_module),
     enclosure_io_module_fields},
    BOX_FIELD(io_module_present_map, 1),
    BOX_FIELD(num_io_module, 1),
    BOX_FIELD(active_io_module, 1),
    BOX_FIELD(io_module_err_map, 1),
    BOX_FIELD(i2c_drive_bp_id, 1),
    BOX_FIELD(brisq_pic_application_firmware_version, 1),
    BOX_FIELD(brisq_pic_bootloader_firmware_version, 1),
    BOX_FIELD(brisq_pic_type, 1),
    BOX_FIELD(brisq_pic_in_bootloader, 1),
    BOX_FIELD(brisq_pic_product_string, 1),
    BOX_FIELD(i2c_box_phy_rate, 1),
    {nullptr, 0, 0, 0, nullptr},
};

#undef BOX_FIELD
#undef MODULE_FIELD

// The alarm record: three status bytes, then the counters at even offsets.
const field_desc_record sas_local_alarm_data_fields[] = {
    {"alarm_status", 1, 1, 0, nullptr},
    {"temp_status", 1, 1, 1, nullptr},
    {"valid_alarm_bits", 1, 1, 2, nullptr},
    {"alarm_count", 1, 2, 4, nullptr},
    {"specific_alarm_counts", 8, 2, 6, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

int cli_show_box_info(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: encl show <encl>\n");
    return CONSOLE_ERROR;
  }
  const char* word = argv[1];
  if (word[0] == 'a' && word[1] == 'l' && word[2] == 'l' && word[3] == '\0') {
    show_box_info_all();
    return 0;
  }
  const u64 box = cli_runtime.aton(word);
  show_box_info(box > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(box));
  return 0;
}

}  // namespace

void show_box_info(u32 box) {
  if (box >= DUMPED_BOXES) {
    UART_Print(0, "Invalid enclosure specified E%03u (MAX E%03u)\n", box, DUMPED_BOXES);
    return;
  }
  const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  UART_Print(0, "E%03u:\n", box);
  dump_data_struct(&b, sizeof b, sas_enclosure_fields, 0, 0);
  if (b.bay_hotplug_count)
    for (u32 i = 0; i < b.bay_count; ++i)
      UART_Print(0, "  bay_hotplug_cnt[%u]:%u\n", i, b.bay_hotplug_count[i]);
  UART_Print(0, "  connector_name: ");
  for (char c : b.connector_name) UART_Print(0, "%c", c);
  UART_Print(0, "\n");
  UART_Print(0, "  alarm_data:\n");
  if (b.alarm_data)
    dump_data_struct(b.alarm_data, ALARM_RECORD_SIZE, sas_local_alarm_data_fields, 1, 0);
  else
    UART_Print(0, "    NULL\n");
}

void show_box_info_all() {
  for (u32 b = 0; b < DUMPED_BOXES; ++b) {
    if (cli_runtime.cli_check_break_requested()) return;
    if (sas_enclosure[b].present) show_box_info(b);
  }
}

void encl_cli_init() {
  cli_runtime.cli_register("show", nullptr, "box_info", cli_show_box_info,
               "Show SAS_ENCLOSURE_DATA sas_enclosure");
}
