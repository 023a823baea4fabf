/*
 * Measures the body of a bus message and keeps a running count of the calls and bytes held for one
 * client. BodyBytes yields the figure that Take can be given; the same figure must go to Give
 * later, or the byte count drifts. Refusals are AutomationErrors, thrown by Take and built by
 * CallTooLarge.
 */
#include "server/call_budget.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/automation_error.h"
#include "platform/base/error_numbers.h"
#include "platform/bus/errors.h"
#include "server/dispatch_table.h"

namespace tarnwick::server {
namespace {

// Zero doubles as the answer "not a fixed type", which BodyBytes relies on to pick out arrays it
// can read whole. A boolean takes four bytes in D-Bus.
std::uint64_t FixedSize(char type) {
  switch (type) {
    case SD_BUS_TYPE_BYTE: return 1;
    case SD_BUS_TYPE_INT16:
    case SD_BUS_TYPE_UINT16: return 2;
    case SD_BUS_TYPE_BOOLEAN:
    case SD_BUS_TYPE_INT32:
    case SD_BUS_TYPE_UINT32:
    case SD_BUS_TYPE_UNIX_FD: return 4;
    case SD_BUS_TYPE_INT64:
    case SD_BUS_TYPE_UINT64:
    case SD_BUS_TYPE_DOUBLE: return 8;
    default: return 0;  // not fixed
  }
}

bool IsText(char type) {
  return type == SD_BUS_TYPE_STRING || type == SD_BUS_TYPE_OBJECT_PATH || type == SD_BUS_TYPE_SIGNATURE;
}

}  // namespace

void CallBudget::Take(std::uint64_t bytes) {
  if (calls_ >= limits_.calls)
    throw AutomationError(hresult::kQuotaExceeded, kDispatchSource,
                          "The client has too many calls waiting for its earlier ones: limit of queued calls per "
                          "client (" + std::to_string(limits_.calls) + ") reached (TARNWICK_MAX_QUEUED_CALLS); "
                          "wait for their answers and call again.");
  // Subtracting keeps the test from overflowing, and bytes_ never exceeds the limit here. With a
  // limit of 100 and 70 held, 30 fits and 31 is refused.
  if (bytes > limits_.bytes - bytes_)
    throw AutomationError(hresult::kQuotaExceeded, kDispatchSource,
                          "The client's calls waiting for its earlier ones are too large: limit of queued call "
                          "bytes per client (" + std::to_string(limits_.bytes) + ") reached "
                          "(TARNWICK_MAX_QUEUED_CALL_BYTES); wait for their answers and call again.");
  bytes_ += bytes;
  ++calls_;
}

void CallBudget::Give(std::uint64_t bytes) {
  // Clamped, so giving back more than is held ends at zero instead of wrapping round.
  bytes_ -= std::min(bytes_, bytes);
  if (calls_ > 0) --calls_;
}

std::uint64_t BodyBytes(sd_bus_message* m, std::uint64_t at_most) {
  bus::Check(sd_bus_message_rewind(m, 1), "reading a message");
  std::uint64_t total = 0;
  int depth = 0;
  while (total <= at_most) {
    char type = 0;
    const char* contents = nullptr;
    const int r = bus::Check(sd_bus_message_peek_type(m, &type, &contents), "reading a message");
    // Zero means the end of the current container, or of the body at depth 0.
    if (r == 0) {
      if (depth == 0) break;
      bus::Check(sd_bus_message_exit_container(m), "reading a message");
      --depth;
      continue;
    }
    // Descriptor arrays are entered element by element, since sd_bus_message_read_array does not
    // take them.
    if (type == SD_BUS_TYPE_ARRAY && contents && std::strlen(contents) == 1 && FixedSize(contents[0]) > 0 &&
        contents[0] != SD_BUS_TYPE_UNIX_FD) {
      const void* data = nullptr;
      size_t size = 0;
      bus::Check(sd_bus_message_read_array(m, contents[0], &data, &size), "reading a message");
      total += size;
    } else if (type == SD_BUS_TYPE_ARRAY || type == SD_BUS_TYPE_VARIANT || type == SD_BUS_TYPE_STRUCT ||
               type == SD_BUS_TYPE_DICT_ENTRY) {
      bus::Check(sd_bus_message_enter_container(m, type, contents), "reading a message");
      ++depth;
    } else if (IsText(type)) {
      const char* text = nullptr;
      bus::Check(sd_bus_message_read_basic(m, type, &text), "reading a message");
      // The loop condition keeps the subtraction from wrapping. With at_most 10 and total 4, at
      // most 7 characters are scanned; a text of 5 plus its terminator gives exactly 10.
      total += ::strnlen(text, at_most - total + 1) + 1;
    } else {
      // The largest fixed value is 8 bytes.
      alignas(8) unsigned char value[8];
      bus::Check(sd_bus_message_read_basic(m, type, value), "reading a message");
      total += FixedSize(type);
    }
  }
  // The loop may have stopped inside open containers; a complete rewind leaves them all.
  bus::Check(sd_bus_message_rewind(m, 1), "reading a message");
  return total;
}

// Unlike Take's refusals this is an invalid argument, as waiting would not make the call fit.
AutomationError CallTooLarge(std::uint64_t limit) {
  return AutomationError(hresult::kInvalidArg, kDispatchSource,
                         "The call is larger than any member takes: limit of call bytes (" + std::to_string(limit) +
                             ") reached (TARNWICK_MAX_CALL_BYTES).");
}

}  // namespace tarnwick::server
