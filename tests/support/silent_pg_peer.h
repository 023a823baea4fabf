// SilentPgPeer: a PostgreSQL server that stops reading. It listens on a
// Unix socket (DIR/.s.PGSQL.PORT), completes a client's start-up (trust
// login), answers its first `answered` simple queries with one
// CommandComplete per statement and ReadyForQuery, and from then on never
// reads again: a client that sends more than the socket holds blocks in
// its send. For tests of a database that hangs a load past every limit.
//
// Ownership: the object owns the socket, the connections and a thread that
// serves them; the destructor closes everything and joins the thread.
// Every wait of the thread ends when the object goes.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace tarnwick::testing {

class SilentPgPeer {
 public:
  SilentPgPeer(std::string dir, int port, int answered);
  SilentPgPeer(const SilentPgPeer&) = delete;
  SilentPgPeer& operator=(const SilentPgPeer&) = delete;
  ~SilentPgPeer();

  // A connection string for the PostgreSQL provider that reaches it.
  std::string ConnectionString() const;
  // Connections that reached the silent state.
  int silenced() const { return silenced_.load(); }

 private:
  void Serve();
  void ServeOne(int fd);

  std::string dir_;
  int port_;
  int answered_;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd: readable once the object goes
  std::atomic<int> silenced_{0};
  std::thread thread_;
};

}  // namespace tarnwick::testing
