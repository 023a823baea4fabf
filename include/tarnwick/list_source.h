// What a toolkit model needs to follow one lookup list on its own
// (tarnwick-client-qt6, tarnwick-client-glib): the list's registration, the
// model's options and the states it shows. Plain declarations; the models
// do the work.
#pragma once

#include <chrono>
#include <string>

#include "tarnwick/combo_db.h"

namespace tarnwick::client {

// One list as AddComboList registers it. The list is known by
// `tableorquery`.
using ListSpec = ListToAdd;

struct ListOptions {
  // The bus to reach the server on; empty: the session bus.
  std::string bus_address;
  // Talk over the bus only (no direct connection to the server).
  bool bus_only = false;
  // After the server is lost: make the object again, register and refill
  // once the server can be reached again. Off: stay lost (Refresh tries
  // once more).
  bool recover = true;
  // How long to wait between two attempts to reach a lost server.
  std::chrono::milliseconds retry_interval{500};
  // The longest one call waits for the server; the list stays loading
  // meanwhile, then shows the failure.
  std::chrono::milliseconds call_timeout{30000};
  // Order the rows by their display text (byte order of UTF-8, case
  // folded for ASCII), whatever order the query gives.
  bool sort_by_text = false;
};

// What a model shows. A model starts kLoading; kFailed carries the error's
// description; kLost means the server went away (and, with recovery on, is
// being looked for).
enum class ListState { kLoading, kFilled, kFailed, kLost };

}  // namespace tarnwick::client
