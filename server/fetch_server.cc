#include "server/fetch_server.h"

namespace tarnwick::server {

FetchServer::FetchServer(EventLoop& loop, Answer answer) : loop_(loop), answer_(std::move(answer)) {
  auto [server_end, client_end] = bus::NewFetchChannel();
  server_end_ = std::move(server_end);
  client_end_ = std::move(client_end);
  loop_.WatchFd(server_end_.get(), EventLoop::kReadable, [this](int) { OnReadable(); });
}

FetchServer::~FetchServer() { Close(); }

void FetchServer::Close() {
  if (!server_end_) return;
  loop_.UnwatchFd(server_end_.get());
  server_end_.reset();
}

void FetchServer::OnReadable() {
  // One request per turn: other events of the loop are not kept waiting
  // by a client that sends many (it may not, and is closed when it does).
  switch (bus::ReadFetchRequest(server_end_.get(), request_)) {
    case bus::FetchRead::kNothing:
      return;
    case bus::FetchRead::kBroken:
      Close();
      return;
    case bus::FetchRead::kRequest:
      break;
  }
  const bus::FetchAnswer answer = answer_(request_.path, request_.name);
  if (!bus::SendFetchAnswer(server_end_.get(), answer)) Close();
}

}  // namespace tarnwick::server
