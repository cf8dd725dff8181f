// The diagnostic pass-through: the codes that answer at once (supported tests, results, version,
// bridge information, counters), the interfaces it forwards to, and the test queue that the
// background task works off. A queued list holds its host command open until every test in it
// has run; the host fetches the result records with a further request.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "firmware/diag/diag_tests.h"
#include "firmware/diag/unit_test.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_reset.h"
#include "firmware/hal/io_complete.h"
#include "firmware/io/sg_list.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"

namespace {

// Diagnostic codes.
constexpr u16 DIAG_DEVICE_API = 0x80;
constexpr u16 DIAG_CARRIER_API = 0x81;
constexpr u16 DIAG_CABLE_API = 0x82;
constexpr u16 DIAG_BACKPLANE_API = 0x83;
constexpr u16 DIAG_SUPPORTED_TESTS = 0xD0;
constexpr u16 DIAG_QUEUE_TESTS = 0xD1;
constexpr u16 DIAG_RESULTS_CODE = 0xD3;
constexpr u16 DIAG_I2C_ACCESS = 0xD4;
constexpr u16 DIAG_VERSION = 0xD7;
constexpr u16 DIAG_BRIDGE_INFO = 0xD8;
constexpr u16 DIAG_NOTHING = 0xD9;
constexpr u16 DIAG_CORRECTED_ECC = 0xEA;
constexpr u16 DIAG_MESSAGE_COUNTERS = 0xEB;

constexpr u8 EMBEDDED_DIAG_VERSION = 5;

// Test IDs.
constexpr u8 TEST_MEMORY = 1;
constexpr u8 TEST_CACHE = 2;
constexpr u8 TEST_DATA_RETENTION = 3;
constexpr u8 TEST_SAS = 8;
constexpr u8 TEST_SAS_PATTERN = 12;

constexpr u32 TEST_MASKS = 32;
constexpr u16 CACHE_TEST_MASK = 0x03E0;
constexpr u16 RETENTION_TEST_MASK = 0x0003;
constexpr u16 SAS_TEST_MASK = 0x0006;
constexpr u16 SAS_PATTERN_TEST_MASK = 0x001F;
constexpr u16 ENCLOSURE_LED_TEST_MASK = 0x0051;
constexpr u16 RETENTION_FILL = 1;

constexpr u32 ENTRY_BYTES = 8;
constexpr u32 BRIDGE_INFO_BYTES = 36;

struct diag_test_node {
  logical_request* request;
  u8* list;
  u32 list_length;
  u32 entries;  // announced by the request and held in the copied list
  diag_test_node* next;
};

diag_test_node* diag_tests_head = nullptr;
diag_test_node* diag_tests_tail = nullptr;
// Changed under mrv_lock; the background task's pass looks at it without the lock.
std::atomic<u32> diag_tests_running{0};

diag_result result_diag[DIAG_RESULTS];
u16 diag_result_index = 0;

u16 diag_code(const logical_request* L) {
  return static_cast<u16>(L->cdb[7] << 8 | L->cdb[8]);
}
u8 parameter_byte(const logical_request* L) { return L->cdb[9]; }

u32 data_transfer_length(const logical_request* L) { return diag_data_transfer_length(L); }
void send_to_host(logical_request* L, const void* data, u32 length) {
  diag_send_to_host(L, data, length);
}

void put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

void supported_tests(logical_request* L) {
  u16 masks[TEST_MASKS] = {};
  masks[TEST_CACHE] = CACHE_TEST_MASK;
  masks[TEST_DATA_RETENTION] = memory_module_now() == MEMORY_MODULE_OWN ? RETENTION_TEST_MASK : 0;
  masks[TEST_SAS] = SAS_TEST_MASK;
  masks[TEST_SAS_PATTERN] = SAS_PATTERN_TEST_MASK;
  masks[DIAG_TEST_ENCLOSURE_LED] = ENCLOSURE_LED_TEST_MASK;
  u8 reply[TEST_MASKS * 2];
  for (u32 i = 0; i < TEST_MASKS; ++i) {
    if (masks[i]) UART_Print(0, "TestID=0x%02X Supported Tests=0x%04X\n", i, masks[i]);
    put16(reply + 2 * i, masks[i]);
  }
  send_to_host(L, reply, sizeof reply);
}

void return_results(logical_request* L) {
  diag_result copy[DIAG_RESULTS];
  u16 count;
  {
    mrv_guard g;
    count = std::min<u16>(diag_result_index, DIAG_RESULTS);
    std::memcpy(copy, result_diag, sizeof(diag_result) * count);
    diag_result_index = 0;
  }
  UART_Print(0, "returning %u results\n", count);
  for (u16 i = 0; i < count; ++i) {
    if (copy[i].error_code)
      UART_Print(0, "Test ID=0x%02X, Subtest ID=0x%04X, Error Code=%u/0x%02X\n", copy[i].test_id,
                 copy[i].subtest_id, copy[i].error_code, copy[i].error_code);
    else
      UART_Print(0, "Test ID=0x%02X, Subtest ID=0x%04X, Error Code=No Error\n", copy[i].test_id,
                 copy[i].subtest_id);
  }
  send_to_host(L, copy, static_cast<u32>(sizeof(diag_result) * count));
}

void version(logical_request* L) {
  UART_Print(0, "EMBEDDED DIAG VERSION %02X %02X %02X\n", fw_rev_major, fw_rev_minor,
             EMBEDDED_DIAG_VERSION);
  const u8 reply[4] = {EMBEDDED_DIAG_VERSION, fw_rev_minor, fw_rev_major, 0};
  send_to_host(L, reply, sizeof reply);
}

// The first 36 bytes of the PCI Express capability structure: ID, a zero next pointer, then the
// capability, device and link registers; the slot and root registers are not kept (zero).
void bridge_info(logical_request* L) {
  hal_bridge_info b{};
  HAL_API_Bridge_GetInfo(&b);
  u8 reply[BRIDGE_INFO_BYTES] = {};
  reply[0] = b.pcie_cap_id;
  put16(reply + 2, b.pcie_capabilities);
  put32(reply + 4, b.device_capabilities);
  put16(reply + 8, b.device_control);
  put16(reply + 10, b.device_status);
  put32(reply + 12, b.link_capabilities);
  put16(reply + 16, b.link_control);
  put16(reply + 18, b.link_status);
  send_to_host(L, reply, sizeof reply);
}

void corrected_ecc(logical_request* L) {
  switch (parameter_byte(L)) {
    case 0: {
      const u32 n = __atomic_load_n(&corrected_ecc_messages, __ATOMIC_RELAXED);
      UART_Print(0, "Number of corrected ecc messages = %u\n", n);
      u8 reply[4];
      put32(reply, n);
      send_to_host(L, reply, sizeof reply);
      break;
    }
    case 1:
      UART_Print(0, "Resetting number of corrected ecc messages\n");
      __atomic_store_n(&corrected_ecc_messages, 0, __ATOMIC_RELAXED);
      break;
    default:
      L->status = LREQ_STATUS_INVALID;
      break;
  }
}

void message_counters(logical_request* L) {
  sob_counters c{};
  if (get_sob_message_counters(&c) != 0) {
    UART_Print(0, "Unable to retrieve counters\n");
    L->status = LREQ_STATUS_FAILED;
    return;
  }
  const u8 reply[3] = {c.alerts, c.errors, c.warnings};
  send_to_host(L, reply, sizeof reply);
}

// Completes a queued request from the background task, without mrv_lock.
void complete_request(logical_request* L) {
  mrv_drop_scope unlocked;
  logical_request_complete(L);
}

// The data-retention test's precondition, told when it is not met.
bool retention_requirements_met(u16 subtest) {
  if (memory_module_now() == MEMORY_MODULE_OWN &&
      (subtest != RETENTION_FILL || diag_data_retention_okay_to_test()))
    return true;
  UART_Print(0, "The requirements for the Data Retention Test are not met\n");
  UART_Print(0, "Please ensure a fully charged super-cap is attached\n");
  UART_Print(0, "  and flash memory is present");
  return false;
}

u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 le32(const u8* p) {
  return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24);
}

// Runs the entries of one list; false when the list was dropped with the request refused.
bool run_list(diag_test_node* n) {
  for (u32 i = 0; i < n->entries; ++i) {
    const u8* e = n->list + i * ENTRY_BYTES;
    zprintbuf("Diagnostic Test Command", e, ENTRY_BYTES);
    const u8 id = e[0];
    const u16 subtest = le16(e + 2);
    const u32 iterations = le32(e + 4);
    switch (id) {
      case TEST_MEMORY:
        UART_Print(0, "MEMORY TEST <TestID=0x%02X SubTestID=0x%04X Iter=%u>\n", id, subtest,
                   iterations);
        diag_execute_memory_test(subtest, iterations);
        break;
      case TEST_CACHE:
        UART_Print(0, "CACHE TEST <TestID=0x%02X SubTestID=0x%04X Iter=%u>\n", id, subtest,
                   iterations);
        if (!diag_execute_cache_test(subtest, iterations)) {
          n->request->status = LREQ_STATUS_INVALID;
          return false;
        }
        break;
      case TEST_DATA_RETENTION:
        UART_Print(0, "DATA RETENTION TEST <TestID=0x%02X SubTestID=0x%04X\n", id, subtest);
        if (!retention_requirements_met(subtest)) {
          n->request->status = LREQ_STATUS_INVALID;
          return false;
        }
        diag_execute_data_retention_test(subtest);
        break;
      case TEST_SAS:
        UART_Print(0, "SAS TEST <TestID= 0x%02X SubTestID=0x%04X Iter=%u>\n", id, subtest,
                   iterations);
        diag_execute_SAS_test(subtest, iterations);
        break;
      case TEST_SAS_PATTERN:
        UART_Print(0, "SAS PATTERN TEST <TestID= 0x%02X SubTestID=0x%04X Iter=%u>\n", id, subtest,
                   iterations);
        diag_execute_SAS_pattern_test(subtest, iterations);
        break;
      case DIAG_TEST_CONTROLLER_LED:
      {
        UART_Print(0, "CONTROLLER/SGPIO LED TEST <TestID=0x%02X SubTestID=0x%04X Iter=%u>\n", id,
                   subtest, iterations);
        // The test's one-byte result goes to the start of the host's buffer.
        const u8 outcome = static_cast<u8>(diag_execute_LED_test(subtest, iterations));
        diag_send_to_host(n->request, &outcome, 1);
        break;
      }
      case DIAG_TEST_ENCLOSURE_LED:
        UART_Print(0, "ENCLOSURE LED TEST <TestID=0x%02X SubTestID=0x%04X>\n", id, subtest);
        diag_execute_enclosure_LED_test(subtest);
        break;
      default:
        UART_Print(0, "Invalid TestID given by application\n");
        diag_result_begin(id, id);
        diag_result_end(DIAG_ERR_INVALID);
        n->request->status = LREQ_STATUS_INVALID;
        return false;
    }
  }
  return true;
}

diag_test_node* take_head() {
  mrv_guard g;
  diag_test_node* n = diag_tests_head;
  if (n) {
    diag_tests_head = n->next;
    if (!diag_tests_head) diag_tests_tail = nullptr;
  } else {
    diag_tests_running.store(0);
  }
  return n;
}

void free_node(diag_test_node* n) {
  if (n->list) __mem_free(MEM_POOL_LPRAM, n->list);
  __mem_free(MEM_POOL_LPRAM, n);
}

}  // namespace

// The total length of the host command's data buffer.
u32 diag_data_transfer_length(const logical_request* L) {
  u64 sum = 0;
  for (u32 i = 0; i < L->sg_count && L->sg; ++i) sum += L->sg[i].length;
  return static_cast<u32>(std::min<u64>(sum, 0xFFFFFFFFu));
}

// Replies never run past the host's buffer: the copy stops at the list's end.
void diag_send_to_host(logical_request* L, const void* data, u32 length) {
  const u32 n = std::min(length, diag_data_transfer_length(L));
  if (n == 0) return;
  (void)MEM_SGHostCopy(L, reinterpret_cast<u64>(data), n, 0, SGCOPY_TO_HOST | SGCOPY_BRIDGE,
                       nullptr);
}

// ---- result records ---------------------------------------------------------------------------

diag_result* diag_current_result() {
  mrv_guard g;
  return diag_result_index < DIAG_RESULTS ? &result_diag[diag_result_index] : nullptr;
}

// A full table records nothing more until the host fetched it: the first sixteen outcomes are
// kept, later ones are dropped with a console line.
void diag_result_begin(u8 test_id, u16 subtest_id) {
  mrv_guard g;
  if (diag_result_index >= DIAG_RESULTS) {
    UART_Print(0, "Diagnostic results table full: result of Test ID=0x%02X dropped\n", test_id);
    return;
  }
  diag_result& r = result_diag[diag_result_index];
  r = {};
  r.test_id = test_id;
  r.subtest_id = subtest_id;
}

void diag_result_details(u32 detail1, u32 detail2) {
  mrv_guard g;
  if (diag_result_index >= DIAG_RESULTS) return;
  result_diag[diag_result_index].detail1 = detail1;
  result_diag[diag_result_index].detail2 = detail2;
}

void diag_result_end(u8 error_code) {
  mrv_guard g;
  if (diag_result_index >= DIAG_RESULTS) return;
  result_diag[diag_result_index].error_code = error_code;
  ++diag_result_index;
}

void zprintbuf(const char* title, const void* bytes, u32 length) {
  const auto* b = static_cast<const u8*>(bytes);
  UART_Print(0, "<%s>\n", title);
  for (u32 at = 0; at < length; at += 16) {
    char line[16 * 3 + 16 + 8 + 1];
    int w = std::snprintf(line, sizeof line, "%04X: ", at);
    const u32 n = std::min<u32>(16, length - at);
    for (u32 i = 0; i < 16; ++i)
      w += i < n ? std::snprintf(line + w, sizeof line - static_cast<size_t>(w), "%02X ", b[at + i])
                 : std::snprintf(line + w, sizeof line - static_cast<size_t>(w), "   ");
    for (u32 i = 0; i < n; ++i) {
      const u8 c = b[at + i];
      line[w++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    line[w] = 0;
    UART_Print(0, "%s\n", line);
  }
}

// ---- the queue ----------------------------------------------------------------------------------

// Copies the announced entries that the host's buffer holds: never more than the buffer, never
// more entries than announced.
void add_diag_test_to_queue(logical_request* L) {
  auto* n = static_cast<diag_test_node*>(__mem_alloc(MEM_POOL_LPRAM, 1, sizeof(diag_test_node)));
  *n = {};
  n->request = L;
  const u32 announced = parameter_byte(L);
  const u32 length = std::min(announced * ENTRY_BYTES, data_transfer_length(L));
  n->entries = length / ENTRY_BYTES;
  if (n->entries < announced)
    UART_Print(0, "Diagnostic test list: %u entries announced, %u in the buffer\n", announced,
               n->entries);
  if (length) {
    n->list = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, length));
    n->list_length = length;
    std::memset(n->list, 0, length);
    (void)MEM_SGHostCopy(L, reinterpret_cast<u64>(n->list), length, 0, SGCOPY_BRIDGE, nullptr);
  }
  mrv_guard g;
  if (diag_tests_tail)
    diag_tests_tail->next = n;
  else
    diag_tests_head = n;
  diag_tests_tail = n;
  diag_tests_running.store(1);
}

void process_diag_tests() {
  if (diag_tests_running.load() == 0) return;
  while (diag_test_node* n = take_head()) {
    if (n->entries) (void)run_list(n);
    logical_request* L = n->request;
    free_node(n);
    complete_request(L);
  }
}

// ---- the dispatcher -------------------------------------------------------------------------------

u32 diag_main(logical_request* L) {
  const u16 code = diag_code(L);
  switch (code) {
    case DIAG_DEVICE_API:
      DiagDeviceApi(L);
      break;
    case DIAG_SUPPORTED_TESTS:
      supported_tests(L);
      break;
    case DIAG_QUEUE_TESTS:
      add_diag_test_to_queue(L);
      return 0;
    case DIAG_RESULTS_CODE:
      return_results(L);
      break;
    case DIAG_VERSION:
      version(L);
      break;
    case DIAG_BRIDGE_INFO:
      bridge_info(L);
      break;
    case DIAG_NOTHING:
      break;
    case DIAG_CORRECTED_ECC:
      corrected_ecc(L);
      break;
    case DIAG_MESSAGE_COUNTERS:
      message_counters(L);
      break;
    case DIAG_I2C_ACCESS:
      DiagReadWriteI2C(L);
      break;
    case DIAG_CARRIER_API:
      DiagDovetailCarrierAPI(L);
      break;
    case DIAG_BACKPLANE_API:
      DiagBrisqBackplaneAPI(L);
      break;
    case DIAG_CABLE_API:
      DiagManagedCableAPI(L);
      break;
    default:
      UART_Print(0, "INVALID DIAGS CODE: 0x%02X\n", code);
      L->status = LREQ_STATUS_INVALID;
      break;
  }
  return 1;
}

void diag_tests_reset() {
  // A fresh load: nothing is queued (the pools and requests of an earlier load are gone with it).
  diag_tests_head = diag_tests_tail = nullptr;
  diag_tests_running.store(0);
  std::memset(result_diag, 0, sizeof result_diag);
  diag_result_index = 0;
  diag_retention_reset();
  diag_carrier_reset();
  unit_test_reset();
  diag_cable_reset();
  diag_led_reset();
}
