// Phy-to-connector map, stored board configuration, connector names, connector management and
// board power.
#include "firmware/board/board_config.h"

#include <bit>
#include <cstring>

#include "firmware/board/sensor.h"
#include "firmware/hal/hal_init.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

namespace {

constexpr char CONNECTOR_NAME_PREFIX = 'P';
constexpr char UNKNOWN_NAME_CHAR = '?';
constexpr u32 GPIO_HANDLE_DROP_FIRST = 0xFFFE;  // 0xFFFE and 0xFFFF are dropped

using zbytes::le16;
using zbytes::le32;

template <typename T>
T* table_alloc(u32 count) {
  if (count == 0) return nullptr;
  auto* t = static_cast<T*>(__mem_alloc(MEM_POOL_LPRAM, 1, static_cast<u32>(sizeof(T) * count)));
  if (t) std::memset(static_cast<void*>(t), 0, sizeof(T) * count);
  return t;
}

template <typename T>
void table_release(T*& table) {
  if (table) __mem_free(MEM_POOL_LPRAM, table);
  table = nullptr;
}

void release_all_map_tables(board_info* r) {
  table_release(r->phy_table);
  table_release(r->internal_connectors);
  table_release(r->external_connectors);
  table_release(r->sideband);
}

void name_from_short(char* name, const u8* short_name) {
  std::memset(name, 0, BOARD_CONNECTOR_NAME_SIZE);
  name[0] = CONNECTOR_NAME_PREFIX;
  name[1] = static_cast<char>(short_name[0]);
  name[2] = static_cast<char>(short_name[1]);
}

void install_sideband(board_info* r, u8 sgpio, u8 i2c, u8 cable) {
  table_release(r->sideband);
  r->sideband = table_alloc<u8>(BOARD_CONFIG_SIDEBAND_SIZE);
  if (!r->sideband) return;
  r->sideband[0] = sgpio;
  r->sideband[1] = i2c;
  r->sideband[2] = cable;
}

// Reads the static configuration fields from bytes 4..45 of a block, in their stored order.
void read_static_config(board_static_config* c, const u8* p) {
  std::memcpy(c->vendor, p, BOARD_VENDOR_TEXT_SIZE);
  std::memcpy(c->product, p + 8, BOARD_PRODUCT_TEXT_SIZE);
  c->max_non_da_devices = le32(p + 24);
  u8* const bytes[] = {&c->default_controller_mode,
                       &c->data_preservation_kind,
                       &c->encryption_supported,
                       &c->min_link_rate,
                       &c->max_link_rate,
                       &c->cpld_type,
                       &c->phy_count,
                       &c->onboard_expander_count,
                       &c->internal_connector_count,
                       &c->internal_signal_group_count,
                       &c->external_connector_count,
                       &c->extra_reserved_internal_boxes,
                       &c->gpio_count,
                       &c->sensor_count};
  static_assert(std::size(bytes) == BOARD_STATIC_CONFIG_STORED_SIZE - 28);
  for (u32 i = 0; i < std::size(bytes); ++i) *bytes[i] = p[28 + i];
}

void read_connector(board_connector* c, const u8* p, bool internal) {
  std::memcpy(c->name, p, BOARD_CONNECTOR_NAME_SIZE);
  c->l_phy_map = le32(p + 8);
  c->mode = p[12];
  c->onboard_expander_id = p[13];
  c->signal_group_id = internal ? p[14] : 0;
}

// A stored table section: count records of stored_size bytes each at the running offset.
struct section_reader {
  const u8* bytes;
  u32 length;
  u32 offset;
  // The section's bytes, or null when it does not fit in what was read.
  const u8* take(u32 size) {
    if (static_cast<u64>(offset) + size > length) return nullptr;
    const u8* p = bytes + offset;
    offset += size;
    return p;
  }
};

// Replaces a connector table with the stored section of count connectors; false when the
// section does not fit in what was read.
bool take_connectors(section_reader& in, board_connector*& table, u32 count, bool internal) {
  table_release(table);
  if (count == 0) return true;
  const u32 stored =
      internal ? BOARD_INTERNAL_CONNECTOR_STORED_SIZE : BOARD_EXTERNAL_CONNECTOR_STORED_SIZE;
  const u8* p = in.take(stored * count);
  if (!p) return false;
  table = table_alloc<board_connector>(count);
  for (u32 i = 0; i < count && table; ++i) read_connector(&table[i], p + stored * i, internal);
  return true;
}

s32 sum_power(s32* out, bool maximum) {
  *out = 0;
  s32 i = encl_sensor.sensor_lookup(SENSOR_KIND_POWER, SENSOR_LOCATION_ANY, 0, 0);
  if (i < 0) {
    if (!maximum) *out = -1;
    return -1;
  }
  while (i >= 0) {
    const s32 v = maximum ? encl_sensor.sensor_maximum(i) : encl_sensor.sensor_last_reading(i);
    if (!maximum && v == -1) {
      *out = -1;
      return -1;
    }
    *out += v;
    i = encl_sensor.sensor_lookup(SENSOR_KIND_POWER, SENSOR_LOCATION_ANY, 0, i + 1);
  }
  *out += static_cast<s32>(board_static_power());
  return 0;
}

}  // namespace

void parse_phy_to_connector_map(board_info* r, const u8* map) {
  if (!r || !map) return;
  const u8 internal = map[PCM_INTERNAL_COUNT];
  const u8 external = map[PCM_EXTERNAL_COUNT];
  if (internal > BOARD_CONNECTORS_MAX || external > BOARD_CONNECTORS_MAX) return;
  r->cfg.internal_connector_count = internal;
  r->cfg.internal_signal_group_count = map[PCM_INTERNAL_GROUPS];
  r->cfg.external_connector_count = external;
  r->cfg.extra_reserved_internal_boxes = map[PCM_EXTRA_BOXES];

  u32 phys = 0;
  for (u32 i = 0; i < internal; ++i) phys += std::popcount(le32(map + PCM_INTERNAL_MASKS + 4 * i));
  r->max_da_devices = phys;
  for (u32 i = 0; i < external; ++i) phys += std::popcount(le32(map + PCM_EXTERNAL_MASKS + 4 * i));
  r->cfg.phy_count = static_cast<u8>(phys);

  release_all_map_tables(r);
  r->phy_table = table_alloc<u8>(phys);
  for (u32 i = 0; i < phys && r->phy_table; ++i) r->phy_table[i] = static_cast<u8>(i);
  r->internal_connectors = table_alloc<board_connector>(internal);
  for (u32 i = 0; i < internal && r->internal_connectors; ++i) {
    board_connector& c = r->internal_connectors[i];
    name_from_short(c.name, map + PCM_INTERNAL_NAMES + 2 * i);
    c.l_phy_map = le32(map + PCM_INTERNAL_MASKS + 4 * i);
    c.mode = r->cfg.default_controller_mode;
  }
  r->external_connectors = table_alloc<board_connector>(external);
  for (u32 i = 0; i < external && r->external_connectors; ++i) {
    board_connector& c = r->external_connectors[i];
    name_from_short(c.name, map + PCM_EXTERNAL_NAMES + 2 * i);
    c.l_phy_map = le32(map + PCM_EXTERNAL_MASKS + 4 * i);
    c.mode = r->cfg.default_controller_mode;
  }
  install_sideband(r, 0, I2C_SIDEBAND_QX, 2);
}

u8 valid_board_static_configuration(const board_info* r) {
  if (!r) return 0;
  const board_static_config& c = r->cfg;
  if (c.cpld_type > BOARD_CPLD_TYPE_MAX) {
    sob_debug("Invalid cpld type of 0x%X\n", c.cpld_type);
    return 0;
  }
  if (c.data_preservation_kind > BOARD_DATA_PRESERVATION_MAX) {
    sob_debug("Invalid data preservation type of 0x%X\n", c.data_preservation_kind);
    return 0;
  }
  if (c.default_controller_mode > BOARD_CONTROLLER_MODE_MAX) {
    sob_debug("Invalid default controller mode of 0x%X\n", c.default_controller_mode);
    return 0;
  }
  if (c.min_link_rate < BOARD_LINK_RATE_MIN || c.min_link_rate > BOARD_LINK_RATE_MAX) {
    sob_debug("Invalid min link rate of 0x%X\n", c.min_link_rate);
    return 0;
  }
  if (c.max_link_rate < BOARD_LINK_RATE_MIN || c.max_link_rate > BOARD_LINK_RATE_MAX) {
    sob_debug("Invalid max link rate of 0x%X\n", c.max_link_rate);
    return 0;
  }
  return 1;
}

s32 parse_board_configuration(board_info* r, const u8* bytes, u32 length, u8 header_only) {
  if (!r || !bytes || length < 4) return -1;
  if (bytes[0] != BOARD_CONFIG_SIGNATURE_0 || bytes[1] != BOARD_CONFIG_SIGNATURE_1) {
    sob_debug("Invalid signature present in board config\n");
    return -1;
  }
  if (bytes[2] != BOARD_CONFIG_VERSION) {
    sob_debug("Board config version is greater than supported\n");
    return -1;
  }
  if (length < BOARD_CONFIG_HEADER_SIZE) return -1;
  read_static_config(&r->cfg, bytes + BOARD_CONFIG_STATIC_OFFSET);
  if (header_only) return valid_board_static_configuration(r) ? 0 : -1;

  const board_static_config& c = r->cfg;
  // The stored counts size arrays that others index by connector: more than 8 a side is refused.
  if (c.internal_connector_count > BOARD_CONNECTORS_MAX ||
      c.external_connector_count > BOARD_CONNECTORS_MAX)
    return -1;
  section_reader in{bytes, length, BOARD_CONFIG_HEADER_SIZE};

  table_release(r->phy_table);
  if (c.phy_count) {
    const u8* p = in.take(c.phy_count);
    if (!p) return -1;
    r->phy_table = table_alloc<u8>(c.phy_count);
    if (r->phy_table) std::memcpy(r->phy_table, p, c.phy_count);
  }
  const u32 connectors = c.internal_connector_count + c.external_connector_count;
  table_release(r->sideband);
  if (connectors) {
    const u8* p = in.take(BOARD_CONFIG_SIDEBAND_SIZE);
    if (!p) return -1;
    install_sideband(r, p[0], p[1], p[2]);
  }
  if (!take_connectors(in, r->internal_connectors, c.internal_connector_count, true) ||
      !take_connectors(in, r->external_connectors, c.external_connector_count, false))
    return -1;
  table_release(r->onboard_expanders);
  if (c.onboard_expander_count) {
    const u8* p = in.take(BOARD_EXPANDER_STORED_SIZE * c.onboard_expander_count);
    if (!p) return -1;
    r->onboard_expanders = table_alloc<board_onboard_expander>(c.onboard_expander_count);
    for (u32 i = 0; i < c.onboard_expander_count && r->onboard_expanders; ++i) {
      const u8* e = p + BOARD_EXPANDER_STORED_SIZE * i;
      r->onboard_expanders[i].id = e[0];
      r->onboard_expanders[i].config = e[1];
      r->onboard_expanders[i].phy_map = le32(e + 2);
    }
  }
  table_release(r->gpio_map);
  if (c.gpio_count) {
    const u8* p = in.take(BOARD_CONFIG_GPIO_SIZE * c.gpio_count);
    if (!p) return -1;
    // One more entry than stored, for the end marker.
    r->gpio_map = table_alloc<board_gpio_entry>(c.gpio_count + 1u);
    u32 n = 0;
    for (u32 i = 0; i < c.gpio_count && r->gpio_map; ++i) {
      const u16 handle = le16(p + BOARD_CONFIG_GPIO_SIZE * i);
      if (handle >= GPIO_HANDLE_DROP_FIRST) continue;
      r->gpio_map[n++] = {handle, le16(p + BOARD_CONFIG_GPIO_SIZE * i + 2)};
    }
    if (r->gpio_map) r->gpio_map[n] = {BOARD_GPIO_MAP_END, 0};
  }
  table_release(r->sensors);
  if (c.sensor_count) {
    const u8* p = in.take(BOARD_SENSOR_DESCRIPTOR_SIZE * c.sensor_count);
    if (!p) return -1;
    r->sensors = table_alloc<board_sensor_descriptor>(c.sensor_count);
    if (r->sensors) std::memcpy(r->sensors, p, BOARD_SENSOR_DESCRIPTOR_SIZE * c.sensor_count);
  }

  r->max_da_devices = 0;
  for (u32 i = 0; i < c.internal_connector_count && r->internal_connectors; ++i)
    r->max_da_devices += std::popcount(r->internal_connectors[i].l_phy_map);

  if (!valid_board_static_configuration(r)) return -1;
  if (r->sideband) {
    if (r->sideband[0] > SGPIO_SIDEBAND_QX) {
      sob_debug("Invalid sgpio sideband of 0x%X\n", r->sideband[0]);
      return -1;
    }
    if (r->sideband[1] > I2C_SIDEBAND_QX) {
      sob_debug("Invalid i2c sideband of 0x%X\n", r->sideband[1]);
      return -1;
    }
    if (r->sideband[2] > 3) {
      sob_debug("Invalid managed cable interface of 0x%X\n", r->sideband[2]);
      return -1;
    }
  }
  for (u32 i = 0; i < c.internal_connector_count && r->internal_connectors; ++i)
    if (r->internal_connectors[i].mode > BOARD_CONTROLLER_MODE_MAX) {
      sob_debug("Invalid internal connector %u mode of 0x%X\n", i, r->internal_connectors[i].mode);
      return -1;
    }
  for (u32 i = 0; i < c.external_connector_count && r->external_connectors; ++i)
    if (r->external_connectors[i].mode > BOARD_CONTROLLER_MODE_MAX) {
      sob_debug("Invalid external connector %u mode of 0x%X\n", i, r->external_connectors[i].mode);
      return -1;
    }
  for (u32 i = 0; i < c.sensor_count && r->sensors; ++i) {
    if (r->sensors[i].bytes[0] > BOARD_SENSOR_TYPE_MAX) {
      sob_debug("Invalid sensor %u type of 0x%X\n", i, r->sensors[i].bytes[0]);
      return -1;
    }
    if (r->sensors[i].bytes[2] > BOARD_SENSOR_LOCATION_MAX) {
      sob_debug("Invalid sensor %u location of 0x%X\n", i, r->sensors[i].bytes[2]);
      return -1;
    }
  }
  return 0;
}

void board_set_unknown_static_config(board_info* r) {
  r->cfg = {};
  copy_and_pad_string(r->cfg.vendor, "Unknown", BOARD_VENDOR_TEXT_SIZE);
  copy_and_pad_string(r->cfg.product, "Unknown", BOARD_PRODUCT_TEXT_SIZE);
}

void setup_board_configuration(board_info* r, u8 header_only) {
  if (!r) return;
  const u32 offset =
      get_bootnvram_bootloader_size() + board_get_platform_image_size() + BOARD_CONFIG_NV_GAP;
  u8 header[BOARD_CONFIG_HEADER_SIZE];
  const u32 asked = header_only ? BOARD_CONFIG_HEADER_SIZE : BOARD_CONFIG_READ_SIZE;
  u8* buffer = header_only ? header : static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, asked));
  const u32 got = buffer ? board_get_bootstrap_nv_data(buffer, offset, asked) : 0;
  if (got < asked || parse_board_configuration(r, buffer, asked, header_only) < 0) {
    sob_alert("Unable to process board configuration or invalid configuration\n\n");
    board_set_unknown_static_config(r);
  }
  if (!header_only && buffer) __mem_free(MEM_POOL_LPRAM, buffer);
}

namespace {

// Parses the stored block into a scratch record and hands it to `take`, which moves what it
// keeps into the board record; the rest of the scratch record is released.
s32 take_from_stored_block(board_info* r, void (*take)(board_info* r, board_info& stored)) {
  if (!r) return -1;
  const u32 offset =
      get_bootnvram_bootloader_size() + board_get_platform_image_size() + BOARD_CONFIG_NV_GAP;
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, BOARD_CONFIG_READ_SIZE));
  if (!buffer) return -1;
  board_info stored{};
  const bool read = board_get_bootstrap_nv_data(buffer, offset, BOARD_CONFIG_READ_SIZE) ==
                    BOARD_CONFIG_READ_SIZE;
  const s32 parsed = read ? parse_board_configuration(&stored, buffer, BOARD_CONFIG_READ_SIZE, 0) : -1;
  __mem_free(MEM_POOL_LPRAM, buffer);
  if (parsed == 0) take(r, stored);
  release_all_map_tables(&stored);
  table_release(stored.onboard_expanders);
  table_release(stored.gpio_map);
  table_release(stored.sensors);
  return parsed;
}

}  // namespace

s32 take_stored_sensor_list(board_info* r) {
  return take_from_stored_block(r, [](board_info* record, board_info& stored) {
    table_release(record->sensors);
    record->sensors = stored.sensors;
    record->cfg.sensor_count = stored.sensors ? stored.cfg.sensor_count : 0;
    stored.sensors = nullptr;
  });
}

s32 take_stored_external_connectors(board_info* r) {
  return take_from_stored_block(r, [](board_info* record, board_info& stored) {
    table_release(record->external_connectors);
    record->external_connectors = stored.external_connectors;
    record->cfg.external_connector_count =
        stored.external_connectors ? stored.cfg.external_connector_count : 0;
    stored.external_connectors = nullptr;
  });
}

void board_connector_name_to_qx_format(char* destination, const char* name) {
  if (!destination) return;
  destination[0] = name ? name[1] : UNKNOWN_NAME_CHAR;
  destination[1] = name ? name[2] : UNKNOWN_NAME_CHAR;
}

void board_convert_qx_connector_format(char* destination, const char* short_name) {
  if (!destination) return;
  std::memset(destination, 0, BOARD_CONNECTOR_NAME_SIZE);
  destination[0] = CONNECTOR_NAME_PREFIX;
  if (short_name) {
    destination[1] = short_name[0];
    destination[2] = short_name[1];
  }
}

void initialize_connector_mgmt_protocol() {
  const u32 internal = board_get_internal_connector_count();
  for (u32 x = 0; x < board_get_external_connector_count(); ++x)
    HAL_API_SetConnectorMgmtProtocol(internal + x, CONNECTOR_MGMT_I2C);
  u32 protocol;
  const u8 sgpio = board_get_sgpio_sideband_type();
  if (sgpio == SGPIO_SIDEBAND_IBPI || sgpio == SGPIO_SIDEBAND_QX)
    protocol = CONNECTOR_MGMT_SGPIO;
  else if (board_get_i2c_sideband_type() == I2C_SIDEBAND_QX)
    protocol = CONNECTOR_MGMT_I2C;
  else
    return;
  for (u32 i = 0; i < internal; ++i) HAL_API_SetConnectorMgmtProtocol(i, protocol);
}

s32 board_total_power(s32* total) {
  s32 scratch;
  return sum_power(total ? total : &scratch, false);
}

s32 board_total_power_maximum(s32* total) {
  s32 scratch;
  return sum_power(total ? total : &scratch, true);
}

s32 board_total_power_threshold(s32* threshold) {
  if (threshold) *threshold = -1;
  return -1;
}
