// FetchServer: an apartment's end of its client's fetch channel
// (platform/ipc/fetch_channel.h). It watches the server's end of the pair on
// the apartment's loop, reads each request and sends what `answer` says.
// A channel that breaks the wire format or the one-request-at-a-time rule,
// or whose client cannot take an answer, is closed here; the client then
// asks the bus.
//
// Ownership: owned by its Apartment; made, used and destroyed on the
// apartment's thread. The client's end is handed out once and kept by
// nobody here, so the server holds one descriptor per channel.
#pragma once

#include <functional>
#include <string_view>

#include "platform/ipc/fetch_channel.h"
#include "platform/loop/event_loop.h"

namespace tarnwick::server {

class FetchServer {
 public:
  // What to answer a request for list `name` of the object at `path`. Must
  // not throw; kAskTheBus for anything it cannot answer at once.
  using Answer = std::function<bus::FetchAnswer(std::string_view path, std::string_view name)>;

  // Makes the pair and watches the server's end. Throws AutomationError.
  FetchServer(EventLoop& loop, Answer answer);
  FetchServer(const FetchServer&) = delete;
  FetchServer& operator=(const FetchServer&) = delete;
  ~FetchServer();

  // The client's end, once; the caller hands it over and closes its copy.
  bus::UniqueFd TakeClientEnd() { return std::move(client_end_); }
  bool open() const { return static_cast<bool>(server_end_); }

 private:
  void OnReadable();
  void Close();

  EventLoop& loop_;
  Answer answer_;
  bus::UniqueFd server_end_;
  bus::UniqueFd client_end_;
  bus::FetchRequest request_;
};

}  // namespace tarnwick::server
