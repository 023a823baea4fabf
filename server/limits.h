// The server's limits on what a client may make it hold, in one place: their
// defaults and the environment variables that change them (read once, at
// start). docs/reliability.md lists them.
//
//   TARNWICK_MAX_LIST_NAME_BYTES   a list's name (its table or query)   64 KiB
//   TARNWICK_MAX_TEXT_BYTES        each other text of a registration    64 KiB
//   TARNWICK_MAX_LIST_ROWS         rows of one list                     10,000,000
//   TARNWICK_MAX_LIST_BYTES        bytes of one list's block            1 GiB
//   TARNWICK_MAX_OBJECT_BYTES      all lists of one object together     2 GiB
//   TARNWICK_MAX_SINKS             sinks advised on one object          64
//   TARNWICK_MAX_UNREAD_REPLIES    answers carrying a descriptor that   128
//                                  one client has not read yet
//   TARNWICK_MAX_UNREAD_REPLIES_TOTAL  the same, all clients together  768
//   TARNWICK_MAX_CALL_BYTES        one call of a client                1 MiB
//   TARNWICK_MAX_PARTIAL_BYTES     large messages (over 64 KiB) that   64 MiB
//                                  direct clients are part way through
//                                  sending, all of them together
//   TARNWICK_PARTIAL_MESSAGE_IDLE_MS  how long a message part way      5,000
//                                  through may wait for its next byte
//   TARNWICK_MAX_QUEUED_CALL_BYTES bytes of one bus client's calls     16 MiB
//                                  waiting for its apartment
//   TARNWICK_MAX_QUEUED_CALLS      the same, in calls                  1,024
//   TARNWICK_MAX_UNSENT_ANSWERS    messages a direct connection has    1,024
//                                  not taken from the server yet
//   TARNWICK_MAX_CLIENTS           clients (apartments) at once         256
//   TARNWICK_MAX_PENDING_HANDSHAKES  direct connections not yet through
//                                  their handshake                     16
//   TARNWICK_MAX_OBJECTS           objects of one client                1,000
//   TARNWICK_MAX_LISTS             lists of one client, all its objects 10,000
//                                  together
//   TARNWICK_MAX_LOADERS           database loader processes in all     64
//   TARNWICK_MAX_LOADERS_PER_DATABASE  loaders of one database          4
//   TARNWICK_LOADER_IDLE_MS        how long an idle loader is kept      5,000
//   TARNWICK_LOADER_MEMORY_BYTES   how far a loader's address space     4 GiB
//                                  may grow (RLIMIT_AS)
//   TARNWICK_MAX_WATCHERS          databases watched for changes at     64
//                                  once (each a watching loader, or a
//                                  timer)
//   TARNWICK_MAX_KEPT_RESULT_BYTES finished results kept for reuse      64 MiB
//
// A value is a positive whole number; anything else keeps the default (and
// the server says so on stderr).
#pragma once

#include <functional>
#include <string>

#include "combo/ADComboDB.h"
#include "platform/loader/loader_pool.h"
#include "platform/records/record_block_builder.h"
#include "server/call_budget.h"
#include "server/unread_replies.h"

namespace tarnwick::server {

struct ServerLimits {
  // A program advises a sink or two per object; each sink is one awaited
  // call per event, so thousands would make every pass a flood of calls.
  ComboLimits combo{
      .max_name_bytes = 64 * 1024, .max_text_bytes = 64 * 1024, .max_object_bytes = 2ull << 30, .max_sinks = 64};
  BlockLimits block{.max_rows = 10'000'000, .max_bytes = 1ull << 30};
  // Below the common soft descriptor limit of a session bus daemon (1,024)
  // for all clients together, and far above what a client that reads as it
  // goes ever has unread (a few).
  UnreadReplies::Limits unread{.per_client = 128, .total = 768};
  // A form's calls are a few kilobytes each and wait for their answers;
  // 16 MiB and a thousand calls are far beyond any program's, and bound
  // what a client that sends without waiting makes the server hold while
  // its apartment is busy.
  CallBudget::Limits queued{.bytes = 16ull << 20, .calls = 1024};
  // The largest call a member takes within the text limits (AddComboList:
  // five texts, 320 KiB) with room to spare; a larger one is refused before
  // the router copies it.
  std::uint64_t max_call_bytes = 1ull << 20;
  // A direct client's message is held by the server while it arrives; a
  // real one arrives in microseconds. These bound what clients that stop
  // part way through make the server hold: 64 calls at the size limit at
  // once (smaller messages are not held back), and for a few seconds.
  std::uint64_t max_partial_bytes = 64ull << 20;
  std::uint64_t partial_idle_ms = 5000;
  // A direct client that reads as it goes takes every answer as it comes
  // (the socket holds a few hundred kilobytes more); one that stops reading
  // would leave answers piling up in the server. The largest answers are a
  // few kilobytes (introspection, texts within the text limit).
  std::uint64_t max_unsent_answers = 1024;
  // Each client is a thread with its own connection and descriptors.
  std::uint64_t max_clients = 256;
  std::uint64_t max_pending_handshakes = 16;
  std::uint64_t max_objects = 1000;
  // A form registers tens of lists; a loaded list holds a descriptor in the
  // server, and 10,000 are 2% of the usual hard descriptor limit (524,288,
  // systemd's default), so one client cannot take the table from the rest.
  std::uint64_t max_lists = 10'000;
  // The database loaders (their program is found by the server).
  // Enough for a quarter of the clients to load at once; idle ones end.
  std::uint64_t max_loaders = 64;
  std::uint64_t max_loaders_per_database = 4;
  std::uint64_t loader_idle_ms = 5000;
  std::uint64_t loader_memory_bytes = 4ull << 30;
  // A form's lists usually come from one or two databases; each watched
  // one is a process (and for PostgreSQL a connection) of its own.
  std::uint64_t max_watchers = 64;
  // Finished results kept for later requests while proven current.
  std::uint64_t max_kept_result_bytes = 64ull << 20;

  // The defaults, changed by the variables above; `warn` hears of values
  // that cannot be used.
  static ServerLimits FromEnvironment(const std::function<const char*(const char*)>& getenv,
                                      const std::function<void(const std::string&)>& warn);
};

}  // namespace tarnwick::server
