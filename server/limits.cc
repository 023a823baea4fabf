/*
 * Builds the server's limits from the defaults in ServerLimits, overwriting a field for each
 * variable that holds a usable number. Variables come in through the caller's getenv and
 * complaints go out through its warn, so nothing here touches the process environment or stderr
 * directly.
 */
#include "server/limits.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace tarnwick::server {

ServerLimits ServerLimits::FromEnvironment(const std::function<const char*(const char*)>& getenv,
                                           const std::function<void(const std::string&)>& warn) {
  ServerLimits limits;
  const auto read = [&](const char* name, auto& field) {
    const char* text = getenv(name);
    // Unset and empty count the same: the default stays, without a warning.
    if (!text || !*text) return;
    const std::string_view v(text);
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be digits: "64K" parses as 64 but stops at the K, "-5" and " 5" fail at
    // their first character, and 18446744073709551616 (2^64) is out of range. "0" parses and is
    // refused by the last test.
    if (ec != std::errc() || ptr != v.data() + v.size() || n == 0) {
      warn(std::string(name) + " is not a positive whole number; the default stays");
      return;
    }
    field = static_cast<std::remove_reference_t<decltype(field)>>(n);
  };
  // Each variable stands alone: a refused value returns from the lambda only, and the reads after
  // it still run.
  read("TARNWICK_MAX_LIST_NAME_BYTES", limits.combo.max_name_bytes);
  read("TARNWICK_MAX_TEXT_BYTES", limits.combo.max_text_bytes);
  read("TARNWICK_MAX_OBJECT_BYTES", limits.combo.max_object_bytes);
  read("TARNWICK_MAX_SINKS", limits.combo.max_sinks);
  read("TARNWICK_MAX_LIST_ROWS", limits.block.max_rows);
  read("TARNWICK_MAX_LIST_BYTES", limits.block.max_bytes);
  read("TARNWICK_MAX_UNREAD_REPLIES", limits.unread.per_client);
  read("TARNWICK_MAX_UNREAD_REPLIES_TOTAL", limits.unread.total);
  read("TARNWICK_MAX_CALL_BYTES", limits.max_call_bytes);
  read("TARNWICK_MAX_PARTIAL_BYTES", limits.max_partial_bytes);
  read("TARNWICK_PARTIAL_MESSAGE_IDLE_MS", limits.partial_idle_ms);
  read("TARNWICK_MAX_QUEUED_CALL_BYTES", limits.queued.bytes);
  read("TARNWICK_MAX_QUEUED_CALLS", limits.queued.calls);
  read("TARNWICK_MAX_UNSENT_ANSWERS", limits.max_unsent_answers);
  read("TARNWICK_MAX_CLIENTS", limits.max_clients);
  read("TARNWICK_MAX_PENDING_HANDSHAKES", limits.max_pending_handshakes);
  read("TARNWICK_MAX_OBJECTS", limits.max_objects);
  read("TARNWICK_MAX_LISTS", limits.max_lists);
  read("TARNWICK_MAX_LOADERS", limits.max_loaders);
  read("TARNWICK_MAX_LOADERS_PER_DATABASE", limits.max_loaders_per_database);
  read("TARNWICK_LOADER_IDLE_MS", limits.loader_idle_ms);
  read("TARNWICK_LOADER_MEMORY_BYTES", limits.loader_memory_bytes);
  read("TARNWICK_MAX_WATCHERS", limits.max_watchers);
  read("TARNWICK_MAX_KEPT_RESULT_BYTES", limits.max_kept_result_bytes);
  return limits;
}

}  // namespace tarnwick::server
