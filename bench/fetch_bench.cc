// tarnwick-bench-fetch: fetching a cached lookup list with Tarnwick, side by
// side with what a client would do without it, in one run. The program
// starts everything it needs: a private bus with tarnwick-server (activated),
// a throwaway PostgreSQL cluster (scripts/pg-test-cluster.sh) and a
// redis-server on 127.0.0.1 at a free port; all are stopped at the end.
//
// For lists of 10 .. 100,000 rows (name TEXT, id INTEGER), interleaved and
// repeated, each fetch ending with every row read by the client:
//   direct   ComboList over the direct connection, as the client library
//            makes it: a list fetched before is answered from the answer
//            it keeps mapped while the server's state page shows no change;
//            the caller holds its record set between fetches
//   direct-dropped  the same, the caller dropping each record set before
//            the next fetch
//   bus      the first through the bus daemon
//   direct-call  ComboList over the direct connection with that cache off
//            (TARNWICK_NO_LIST_CACHE=1): one D-Bus call per fetch
//   sqlite   the client querying SQLite itself (prepare, step, finalize)
//   pg       the client querying PostgreSQL itself (libpq, binary results)
//   redis    GET of the list stored as one blob, then parsing it
//   fd-echo  the exchange a call makes, in plain C: a 16-byte request and
//            an answer carrying a descriptor of a sealed memory file
//   socket-echo  the Unix-socket round trip of the floor, taken in the
//            round: a peer that has waited as long as the server has
//   fd-echo-read  that exchange carrying the list's own block, which the
//            client maps once and reuses as the client library does, then
//            every row read; mapped-read: every row of that block read again
//            with no exchange (the plain exchange's cached fetch)
// and the floors: a trivial call (Peer.Ping) on each connection and a Unix
// socket round trip to another process. Also: server memory per cached row
// at 1,000,000 rows, the cost of one AddComboList with 100 and with 10,000
// lists registered, and a burst of 10,000 registrations (one load pass).
//
// Many clients: 8 client processes each make the same number of uncached
// ComboList calls of a 100-row list, every row read, started together (over
// the same with 8 processes doing fd-echo-read against one plain C server
// process, and with 8 doing GET plus parsing against the one redis-server.
// Aggregate fetches per second and each server's CPU time: the median of
// 5 rounds of every method, interleaved.
//
// An application's start: from a client's first call to 20 lists of 100
// rows fetched and read. Tarnwick with no server running (the bus activates
// it), Tarnwick with its server running (a new client, new lists), a
// client opening a PostgreSQL connection and running the 20 queries, and
// one opening the SQLite file and running them.
//
// Usage: tarnwick-bench-fetch [--quick] [--out DIR] [--png FILE] [--only PART]
//   --quick  small sizes and few repetitions (a smoke run)
//   --out    where the CSV files go (fetch.csv, fetch-added.csv, fetch-many.csv,
//            fetch-start.csv; default: the current folder)
//   --png    where the plot goes (gnuplot; default: none)
//   --only   one part: fetch (the table and the plot), many, start, or rest
//            (registration and memory)
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/combo_db.h"
#include "tarnwick/recordset.h"
#include "tarnwick/session.h"
#include "tests/support/client_internals.h"
#include "platform/base/automation_error.h"
#include "platform/bus/errors.h"
#include "platform/ipc/memfd.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/private_bus.h"
#include "tests/support/processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- processes -----------------------------------------------------------

int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    ::close(s);
    throw std::runtime_error("no free port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// The scratch folder with everything the run starts; stopped and removed
// when it ends.
class Scratch {
 public:
  explicit Scratch(bool with_pg) {
    std::string tmpl = "/tmp/tarnwick-fetch-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
    dir_ = tmpl;
    // PostgreSQL may run as another user (as root: "postgres").
    std::filesystem::permissions(dir_, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    StartRedis();
    if (with_pg) pg_.emplace(path("pg"));
  }
  ~Scratch() {
    if (redis_pid_ > 0) {
      ::kill(redis_pid_, SIGTERM);
      ::waitpid(redis_pid_, nullptr, 0);
    }
    pg_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  const tarnwick::testing::PrivateBus& bus() const { return bus_; }
  int redis_port() const { return redis_port_; }
  pid_t redis_pid() const { return redis_pid_; }
  const std::string& pg(const char* key) const { return pg_->cluster().Get(key); }

 private:
  void StartRedis() {
    redis_port_ = FreeLoopbackPort();
    redis_pid_ = tarnwick::testing::SpawnProgram(
        {"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(redis_port_), "--save", "", "--appendonly",
         "no", "--dir", dir_, "--protected-mode", "yes"},
        tarnwick::testing::Quiet::kStdoutAndStderr);
    for (int i = 0; i < 100; ++i) {  // up to 10 s for it to answer
      redisContext* c = redisConnect("127.0.0.1", redis_port_);
      const bool up = c && !c->err;
      if (c) redisFree(c);
      if (up) return;
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("redis-server did not start");
  }

  std::string dir_;
  tarnwick::testing::PrivateBus bus_;
  pid_t redis_pid_ = 0;
  int redis_port_ = 0;
  std::optional<tarnwick::testing::ThrowawayPgCluster> pg_;
};

// ---- the alternatives ----------------------------------------------------

std::string NameOf(int i) { return "Item number " + std::to_string(i); }

// What every fetch ends with: each row's name bytes and id, as a combo box
// fill would take them.
struct Sink {
  std::size_t bytes = 0;
  std::int64_t ids = 0;
  std::int64_t rows = 0;
  void Row(std::string_view name, std::int64_t id) {
    bytes += name.size() + (name.empty() ? 0 : static_cast<unsigned char>(name[0]) & 1);
    ids += id;
    ++rows;
  }
};

struct PgCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct RedisCloser {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct SqliteCloser {
  void operator()(sqlite3* d) const { sqlite3_close(d); }
};

constexpr int kStartLists = 20;

// The table of start-up list k. (Built by appending: GCC 12 at -O3 warns
// falsely (-Wrestrict) about "s" + std::to_string(k) inlined here.)
std::string StartTable(int k) { return std::string("s").append(std::to_string(k)); }

void CreateData(const Scratch& s, const std::vector<int>& sizes, int big, PGconn* pg, redisContext* redis) {
  sqlite3* raw = nullptr;
  sqlite3_open(s.path("lists.db").c_str(), &raw);
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
  std::vector<int> all = sizes;
  if (big) all.push_back(big);
  for (int n : all) {
    const std::string t = "l" + std::to_string(n);
    sqlite3_exec(db.get(), ("CREATE TABLE " + t + "(name TEXT, id INTEGER)").c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db.get(),
                 ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(n) +
                  ") INSERT INTO " + t + " SELECT 'Item number ' || i, i FROM n")
                     .c_str(),
                 nullptr, nullptr, nullptr);
    if (pg && n != big) {
      const std::string sql = "CREATE TABLE " + t + "(name TEXT, id INTEGER); INSERT INTO " + t +
                              " SELECT 'Item number ' || i, i FROM generate_series(1," + std::to_string(n) +
                              ") i; GRANT SELECT ON " + t + " TO PUBLIC;";
      PGresult* r = PQexec(pg, sql.c_str());
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) throw std::runtime_error(PQerrorMessage(pg));
    }
    if (redis && n != big) {
      // The blob: for each row, a 4-byte length, the name, a 4-byte id.
      std::string blob;
      for (int i = 1; i <= n; ++i) {
        const std::string name = NameOf(i);
        const std::uint32_t len = static_cast<std::uint32_t>(name.size());
        const std::int32_t id = i;
        blob.append(reinterpret_cast<const char*>(&len), 4).append(name).append(reinterpret_cast<const char*>(&id), 4);
      }
      redisReply* r = static_cast<redisReply*>(redisCommand(redis, "SET %s %b", t.c_str(), blob.data(), blob.size()));
      if (!r) throw std::runtime_error("redis SET failed");
      freeReplyObject(r);
    }
  }
  // The lists of an application's start: 20 tables of 100 rows, in a file
  // of their own. An application's database does not carry the 10,000 views
  // of the registration burst below, whose schema every open of lists.db
  // parses (about 40 ms), for SQLite itself and Tarnwick's server alike.
  sqlite3* raw_start = nullptr;
  sqlite3_open(s.path("start.db").c_str(), &raw_start);
  std::unique_ptr<sqlite3, SqliteCloser> start(raw_start);
  sqlite3_exec(start.get(), "BEGIN", nullptr, nullptr, nullptr);
  for (int k = 0; k < kStartLists; ++k) {
    const std::string t = StartTable(k);
    sqlite3_exec(start.get(),
                 ("CREATE TABLE " + t + "(name TEXT, id INTEGER); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                  "i+1 FROM n WHERE i < 100) INSERT INTO " + t + " SELECT 'Item number ' || i, i FROM n")
                     .c_str(),
                 nullptr, nullptr, nullptr);
    if (pg) {
      PGresult* r = PQexec(pg, ("CREATE TABLE " + t + " AS SELECT name, id FROM l100; GRANT SELECT ON " + t +
                                " TO PUBLIC;")
                                   .c_str());
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) throw std::runtime_error(PQerrorMessage(pg));
    }
  }
  sqlite3_exec(start.get(), "COMMIT", nullptr, nullptr, nullptr);
  // Names for the registration burst: one view per list.
  for (int i = 0; i < 10000; ++i)
    sqlite3_exec(db.get(), ("CREATE VIEW r" + std::to_string(i) + " AS SELECT name, id FROM l10").c_str(), nullptr,
                 nullptr, nullptr);
  sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
}

void FetchSqlite(sqlite3* db, const std::string& table, Sink& sink) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, ("SELECT name, id FROM " + table).c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sink.Row(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))), sqlite3_column_int64(st, 1));
  }
  sqlite3_finalize(st);
}

void FetchPg(PGconn* pg, const std::string& table, Sink& sink) {
  PGresult* r = PQexecParams(pg, ("SELECT name, id FROM " + table).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    const std::string e = PQerrorMessage(pg);
    PQclear(r);
    throw std::runtime_error(e);
  }
  const int n = PQntuples(r);
  for (int i = 0; i < n; ++i) {
    std::uint32_t be = 0;
    std::memcpy(&be, PQgetvalue(r, i, 1), 4);
    sink.Row(std::string_view(PQgetvalue(r, i, 0), static_cast<std::size_t>(PQgetlength(r, i, 0))),
             static_cast<std::int32_t>(ntohl(be)));
  }
  PQclear(r);
}

void FetchRedis(redisContext* c, const std::string& key, Sink& sink) {
  redisReply* r = static_cast<redisReply*>(redisCommand(c, "GET %s", key.c_str()));
  if (!r || r->type != REDIS_REPLY_STRING) throw std::runtime_error("redis GET failed");
  const char* p = r->str;
  const char* end = r->str + r->len;
  while (end - p >= 8) {
    std::uint32_t len = 0;
    std::int32_t id = 0;
    std::memcpy(&len, p, 4);
    if (static_cast<std::size_t>(end - p) < 8u + len) break;
    std::memcpy(&id, p + 4 + len, 4);
    sink.Row(std::string_view(p + 4, len), id);
    p += 8 + len;
  }
  freeReplyObject(r);
}

void ReadRecordset(tarnwick::client::Recordset& rs, Sink& sink) {
  tarnwick::RecordCursor c = tarnwick::testing::CursorOf(rs);
  for (c.MoveFirst(); !c.IsEOF(); c.MoveNext()) {
    const tarnwick::Variant name = c.Value(std::size_t{0});
    const tarnwick::Variant id = c.Value(std::size_t{1});
    sink.Row(name.AsBytes(), id.AsInt64());
  }
}

// A Unix-socket echo in another process: the floor of any local IPC.
class EchoPeer {
 public:
  EchoPeer() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sv[0]);
      char b[64];
      for (;;) {
        const ssize_t n = ::read(sv[1], b, sizeof b);
        if (n <= 0 || ::write(sv[1], b, static_cast<std::size_t>(n)) != n) ::_exit(0);
      }
    }
    ::close(sv[1]);
    fd_ = sv[0];
  }
  ~EchoPeer() {
    ::close(fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  void RoundTrip() {
    char b[16] = "ping";
    if (::write(fd_, b, 16) != 16 || ::read(fd_, b, 16) != 16) throw std::runtime_error("echo failed");
  }

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

// One message of `size` bytes at `data` with room for one descriptor.
struct FdMessage {
  FdMessage(char* data, std::size_t size) : iov{data, size} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
  iovec iov;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

// Sends the `size` bytes at `data` with `file`'s descriptor; false when the
// other side has gone.
bool SendWithDescriptor(int socket, char* data, std::size_t size, int file) {
  FdMessage out(data, size);
  cmsghdr* c = CMSG_FIRSTHDR(&out.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &file, sizeof file);
  return ::sendmsg(socket, &out.msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// The client's half of the exchange: the 16-byte request in `b` out, 16
// bytes back into `b` with a descriptor, which the caller then owns.
int ExchangeForDescriptor(int socket, char (&b)[16]) {
  if (::write(socket, b, 16) != 16) throw std::runtime_error("fd exchange failed");
  FdMessage in(b, sizeof b);
  if (::recvmsg(socket, &in.msg, MSG_CMSG_CLOEXEC) != 16) throw std::runtime_error("fd exchange failed");
  cmsghdr* c = CMSG_FIRSTHDR(&in.msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) throw std::runtime_error("fd exchange brought no descriptor");
  int file = -1;
  std::memcpy(&file, CMSG_DATA(c), sizeof file);
  return file;
}

// The same exchange as a ComboList that makes its call, in plain C: a
// request out, an answer back carrying a descriptor of a sealed memory
// file, which the client checks (fstat) and closes. What any client and
// server pay to hand over a record-set file, with no framing at all.
class FdEchoPeer {
 public:
  FdEchoPeer() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sv[0]);
      const int file = ::memfd_create("floor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (file < 0 || ::ftruncate(file, 4096) < 0) ::_exit(1);
      char b[64];
      for (;;) {
        const ssize_t n = ::read(sv[1], b, sizeof b);
        if (n <= 0) ::_exit(0);
        if (!SendWithDescriptor(sv[1], b, static_cast<std::size_t>(n), file)) ::_exit(0);
      }
    }
    ::close(sv[1]);
    fd_ = sv[0];
  }
  ~FdEchoPeer() {
    ::close(fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  void RoundTrip() {
    char b[16] = "ping";
    const int file = ExchangeForDescriptor(fd_, b);
    struct stat st {};
    if (::fstat(file, &st) < 0 || st.st_size != 4096) throw std::runtime_error("fd echo: wrong file");
    ::close(file);
  }

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

// The same exchange carrying a real list: a plain C server in another
// process holds each list's record-set block in a sealed memory file (a
// copy of the bytes Tarnwick's server hands out) and answers a 16-byte
// request naming the list with 16 bytes and that file's descriptor, as
// FdEchoPeer does: one read and one sendmsg per fetch. With several
// connections it waits in poll for whichever asks, as redis-server waits in
// epoll, or, with `thread_each`, gives each connection a thread of its own
// that reads at once, as Tarnwick gives each client an apartment; with one
// connection it reads at once, as FdEchoPeer. The client ends are
// `connection(i)`; the server ends when every copy of them is closed.
class BlockEchoServer {
 public:
  BlockEchoServer(const std::vector<std::span<const std::byte>>& blocks, int connections, bool thread_each = false) {
    std::vector<tarnwick::bus::UniqueFd> files;
    for (std::size_t i = 0; i < blocks.size(); ++i)
      files.push_back(tarnwick::bus::CreateSealedMemfd("plain-list-" + std::to_string(i), blocks[i]));
    std::vector<int> server_ends;
    for (int i = 0; i < connections; ++i) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) throw std::runtime_error("socketpair");
      client_ends_.emplace_back(sv[0]);
      server_ends.push_back(sv[1]);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      for (auto& end : client_ends_) end.reset();  // or no connection would ever end
      if (thread_each) {
        std::vector<std::thread> threads;
        for (int end : server_ends) threads.emplace_back([&files, end] { Serve(files, {end}); });
        for (auto& t : threads) t.join();
        ::_exit(0);
      }
      Serve(files, server_ends);
      ::_exit(0);
    }
    for (int end : server_ends) ::close(end);
  }
  ~BlockEchoServer() {
    client_ends_.clear();
    ::waitpid(pid_, nullptr, 0);
  }
  BlockEchoServer(const BlockEchoServer&) = delete;
  BlockEchoServer& operator=(const BlockEchoServer&) = delete;

  pid_t pid() const { return pid_; }
  int connection(int i) const { return client_ends_.at(static_cast<std::size_t>(i)).get(); }

 private:
  // Answers on `ends` until every one of them has closed.
  static void Serve(const std::vector<tarnwick::bus::UniqueFd>& files, const std::vector<int>& ends) {
    // Each answer carries its block's size beside the descriptor, as a
    // ComboList answer does (its slice's offset is 0 here).
    std::vector<std::uint64_t> sizes;
    for (const auto& f : files) {
      struct stat st {};
      if (::fstat(f.get(), &st) < 0) ::_exit(1);
      sizes.push_back(static_cast<std::uint64_t>(st.st_size));
    }
    std::vector<pollfd> watched;
    for (int end : ends) watched.push_back({end, POLLIN, 0});
    std::size_t open = watched.size();
    char b[64];
    while (open > 0) {
      if (watched.size() > 1 && ::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        ::_exit(1);
      }
      for (auto& w : watched) {
        if (w.fd < 0 || (watched.size() > 1 && w.revents == 0)) continue;
        const ssize_t n = ::read(w.fd, b, sizeof b);
        std::uint32_t list = 0;
        if (n >= 4) std::memcpy(&list, b, 4);
        if (n < 4 || list >= files.size()) {  // the client has gone (or asks for nothing we have)
          ::close(w.fd);
          w.fd = -1;
          --open;
          continue;
        }
        if (n < 16) ::_exit(1);
        std::memcpy(b + 8, &sizes[list], 8);
        if (!SendWithDescriptor(w.fd, b, static_cast<std::size_t>(n), files[list].get())) ::_exit(1);
      }
    }
  }

  std::vector<tarnwick::bus::UniqueFd> client_ends_;
  pid_t pid_ = 0;
};

// The client of a BlockEchoServer connection. With the descriptor that came
// back it does what the client library does with a reply's
// (client/combo_db.cc): RecordsetCache::Open, which maps and validates a file
// not seen before and otherwise reuses the mapping while any record set of
// it is held, then closes the descriptor. The caller reads the rows.
class BlockEchoClient {
 public:
  explicit BlockEchoClient(int connection) : fd_(connection) {}
  std::shared_ptr<tarnwick::client::Recordset> Fetch(std::uint32_t list) {
    char b[16] = {};
    std::memcpy(b, &list, 4);
    const tarnwick::bus::UniqueFd file(ExchangeForDescriptor(fd_, b));
    std::uint64_t size = 0;
    std::memcpy(&size, b + 8, 8);
    return files_.Open({file.get(), 0, size});
  }

 private:
  int fd_;
  tarnwick::client::RecordsetCache files_;
};

// ---- measuring -----------------------------------------------------------

struct Series {
  std::vector<double> us;
  double Quantile(double q) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return 0;
    const std::size_t i = std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())));
    return us[i];
  }
};

double TimeUs(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// CPU time (user + system) a process has used so far, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)  // fields 14 and 15: utime, stime
    if (i >= 14) ticks += std::stod(f);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// N client processes, each preparing (it is told its number, 0 .. N-1) and
// then running `fetch_all` (which returns after its fixed number of fetches)
// once all of them are ready; the wall time from the common start to the
// last one done.
struct ManyResult {
  double wall_ms = 0;
  double server_cpu_ms = 0;
};
ManyResult RunClients(int clients, pid_t server, const std::function<void(int)>& prepare,
                      const std::function<void()>& fetch_all) {
  tarnwick::testing::ReportPipe report;
  int go[2];
  if (::pipe(go) < 0) throw std::runtime_error("pipe");
  std::vector<std::unique_ptr<tarnwick::testing::ChildProcess>> children;
  for (int i = 0; i < clients; ++i)
    children.push_back(std::make_unique<tarnwick::testing::ChildProcess>([&, i] {
      ::close(go[1]);
      prepare(i);
      report.Write("ready");
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      fetch_all();
      report.Write("done");
      return 0;
    }));
  ::close(go[0]);
  report.CloseWriteEnd();
  auto expect = [&](const char* what) {
    for (int i = 0; i < clients; ++i) {
      const auto line = report.ReadLine(std::chrono::minutes(5));
      if (line != what) {
        ::close(go[1]);
        throw std::runtime_error(std::string("a client did not report ") + what);
      }
    }
  };
  expect("ready");
  const double cpu0 = CpuMs(server);
  const auto t0 = Clock::now();
  ::close(go[1]);  // every client sees the end of the pipe at once
  expect("done");
  ManyResult r;
  r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.server_cpu_ms = CpuMs(server) - cpu0;
  for (auto& c : children)
    if (c->Wait(std::chrono::seconds(30)) != 0) throw std::runtime_error("a client failed");
  return r;
}

// The process's own (anonymous) resident memory. Record-set files are
// counted once, by their size: their pages are shared memory, which VmRSS
// shows only for the part the server happens to have touched.
long RssKb(pid_t pid) { return tarnwick::testing::StatusKiB(pid, "RssAnon"); }

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  bool quick = false;
  std::string out_dir = ".";
  std::string png;
  std::string only;  // one part: fetch, many, start or rest
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--out" && i + 1 < argc) out_dir = argv[++i];
    else if (a == "--png" && i + 1 < argc) png = argv[++i];
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::cerr << "usage: tarnwick-bench-fetch [--quick] [--out DIR] [--png FILE] [--only fetch|many|start|rest]\n";
      return 2;
    }
  }
  try {
    const std::vector<int> sizes = quick ? std::vector<int>{10, 100, 1000} : std::vector<int>{10, 100, 1000, 10000, 100000};
    const int big = quick ? 0 : 1'000'000;
    Scratch s(/*with_pg=*/true);

    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* admin_values[] = {s.pg("TARNWICK_PG_SOCKET_DIR").c_str(), s.pg("TARNWICK_PG_PORT").c_str(),
                                  s.pg("TARNWICK_PG_DATABASE").c_str(), s.pg("TARNWICK_PG_ADMIN").c_str(),
                                  s.pg("TARNWICK_PG_PASSWORD").c_str(), nullptr};
    std::unique_ptr<PGconn, PgCloser> pg_admin(PQconnectdbParams(keys, admin_values, 0));
    if (PQstatus(pg_admin.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(pg_admin.get()));
    std::unique_ptr<redisContext, RedisCloser> redis(redisConnect("127.0.0.1", s.redis_port()));
    if (!redis || redis->err) throw std::runtime_error("cannot connect to redis-server");
    CreateData(s, sizes, big, pg_admin.get(), redis.get());
    const char* user_values[] = {admin_values[0], admin_values[1], admin_values[2], s.pg("TARNWICK_PG_USER").c_str(),
                                 admin_values[4], nullptr};
    std::unique_ptr<PGconn, PgCloser> pg(PQconnectdbParams(keys, user_values, 0));
    if (PQstatus(pg.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(pg.get()));
    sqlite3* raw_db = nullptr;
    sqlite3_open_v2(s.path("lists.db").c_str(), &raw_db, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, SqliteCloser> sqlite(raw_db);

    const std::string cs = "Data Source=" + s.path("lists.db");
    auto direct_session = client::Session::ConnectTo(s.bus().address(), {.direct = true});
    auto bus_session = client::Session::ConnectTo(s.bus().address(), {.direct = false});
    auto call_session = client::Session::ConnectTo(s.bus().address(), {.direct = true, .cache_lists = false});
    // Its own object: its answers are dropped, the other's held.
    auto dropped_session = client::Session::ConnectTo(s.bus().address(), {.direct = true});
    auto direct_dropped = dropped_session.CreateObject();
    auto direct = direct_session.CreateObject();
    auto over_bus = bus_session.CreateObject();
    auto direct_call = call_session.CreateObject();
    if (!direct->Direct() || over_bus->Direct() || !direct_call->Direct())
      throw std::runtime_error("transports are not as asked");
    // The plain exchange's lists: the same blocks as the server's, copied.
    std::vector<std::vector<std::byte>> blocks;
    for (auto* db : {direct.get(), over_bus.get(), direct_call.get(), direct_dropped.get()}) {
      db->Init(0);
      for (int n : sizes) db->AddComboList(cs, "l" + std::to_string(n), "name", "id");
      for (int n : sizes) {
        const auto rs = db->ComboList("l" + std::to_string(n));  // loaded, files written once
        if (db == direct_call.get()) blocks.emplace_back(testing::MappingOf(*rs)->bytes().begin(), testing::MappingOf(*rs)->bytes().end());
      }
    }
    const auto list_number = [&](int n) {
      return static_cast<std::uint32_t>(std::find(sizes.begin(), sizes.end(), n) - sizes.begin());
    };

    // Methods in a fixed order; each fetch is checked for its row count.
    // "fd-echo" is the plain exchange of FdEchoPeer taken in the same place
    // of each round as direct-call, so that it finds its peer as idle.
    // "mapped-read" reads every row of the block the plain exchange brought
    // last, again, with no exchange, and "fd-echo-read" is that exchange
    // carrying the list's own block (BlockEchoServer), then every row read:
    // the plain exchange's cached and uncached fetch, in the order of direct
    // (the hit) and direct-call. They close the round, after Redis, so that
    // neither comes right after a Tarnwick call.
    // "direct-dropped" is a cache hit on an object of its own whose record
    // sets nobody holds: the answer the library keeps.
    // "socket-echo" is the floor's round trip taken right after fd-echo: the
    // floor itself is measured back to back, with a peer that never sleeps
    // long; in the round, every peer has waited a whole round, as the
    // server's thread has between two direct-call fetches.
    const std::vector<std::string> methods = {"direct", "bus",         "direct-call", "fd-echo",     "socket-echo",
                                              "sqlite", "pg",          "redis",       "mapped-read", "fd-echo-read",
                                              "direct-dropped"};
    const std::vector<std::string> floors = {"floor: direct Ping", "floor: bus Ping", "floor: unix socket",
                                             "floor: unix socket + fd"};
    EchoPeer echo;
    FdEchoPeer fd_echo;
    std::vector<std::span<const std::byte>> block_spans(blocks.begin(), blocks.end());
    BlockEchoServer plain_server(block_spans, 1);
    BlockEchoClient plain(plain_server.connection(0));
    std::map<std::pair<std::string, int>, Series> results;
    // Held between fetches as a client holds its combo's record set: the
    // next fetch of the same list reuses the mapping.
    std::map<std::pair<std::string, int>, std::shared_ptr<client::Recordset>> held;
    auto fetch = [&](const std::string& m, int n) {
      const std::string t = "l" + std::to_string(n);
      Sink sink;
      const double us = TimeUs([&] {
        if (m == "direct" || m == "bus" || m == "direct-call") {
          auto& rs = held[{m, n}];
          auto& db = m == "direct" ? direct : m == "bus" ? over_bus : direct_call;
          rs = db->ComboList(t);
          ReadRecordset(*rs, sink);
        } else if (m == "direct-dropped") {
          ReadRecordset(*direct_dropped->ComboList(t), sink);
        } else if (m == "fd-echo") {
          fd_echo.RoundTrip();
          sink.rows = n;
        } else if (m == "socket-echo") {
          echo.RoundTrip();
          sink.rows = n;
        } else if (m == "fd-echo-read") {
          auto& rs = held[{m, n}];
          rs = plain.Fetch(list_number(n));
          ReadRecordset(*rs, sink);
        } else if (m == "mapped-read") {
          auto& plain_held = held[{"fd-echo-read", n}];
          if (!plain_held) plain_held = plain.Fetch(list_number(n));  // the first round maps it
          const auto rs = client::Recordset::Impl::Make(testing::MappingOf(*plain_held), testing::RowsOf(*plain_held));
          ReadRecordset(*rs, sink);
        } else if (m == "sqlite") {
          FetchSqlite(sqlite.get(), t, sink);
        } else if (m == "pg") {
          FetchPg(pg.get(), t, sink);
        } else {
          FetchRedis(redis.get(), t, sink);
        }
      });
      if (sink.rows != n) throw std::runtime_error(m + " read " + std::to_string(sink.rows) + " rows of " + t);
      results[{m, n}].us.push_back(us);
    };
    auto ping = [&](bus::BusConnection& conn, const char* dest) {
      auto call = bus::NewMethodCall(conn.get(), dest, "/", "org.freedesktop.DBus.Peer", "Ping");
      conn.Call(call, 10s);
    };
    const auto part = [&](const char* name) { return only.empty() || only == name; };
    const int floor_reps = !part("fetch") ? 0 : quick ? 50 : 2000;
    for (int r = 0; r < floor_reps; ++r) {
      results[{floors[0], 0}].us.push_back(TimeUs([&] { ping(testing::ConnectionOf(*direct), ""); }));
      results[{floors[1], 0}].us.push_back(TimeUs([&] { ping(testing::ConnectionOf(*over_bus), over_bus->Server().c_str()); }));
      results[{floors[2], 0}].us.push_back(TimeUs([&] { echo.RoundTrip(); }));
      results[{floors[3], 0}].us.push_back(TimeUs([&] { fd_echo.RoundTrip(); }));
    }
    for (int n : part("fetch") ? sizes : std::vector<int>{}) {
      const int reps = quick ? 20 : n <= 1000 ? 1000 : n <= 10000 ? 200 : 40;
      for (int r = 0; r < reps + 2; ++r)
        for (const auto& m : methods) {
          fetch(m, n);
          if (r < 2) results[{m, n}].us.clear();  // warm-up rounds
        }
    }
    held.clear();

    // ---- report ------------------------------------------------------------
    std::filesystem::create_directories(out_dir);
    if (part("fetch")) {
      const std::string csv_path = out_dir + "/fetch.csv";
      std::ofstream csv(csv_path);
      csv << "rows,method,median_us,p99_us,samples\n";
      std::printf("\nFloors (median / p99, us)\n");
      std::map<std::string, double> floor_median;
      for (const auto& f : floors) {
        Series& ser = results[{f, 0}];
        floor_median[f] = ser.Quantile(0.5);
        std::printf("  %-22s %9.1f %9.1f\n", f.c_str(), ser.Quantile(0.5), ser.Quantile(0.99));
        csv << 0 << "," << f << "," << ser.Quantile(0.5) << "," << ser.Quantile(0.99) << "," << ser.us.size() << "\n";
      }
      std::printf("\nFetch with every row read: median (p99) in us; ratio = median / best alternative's median\n");
      std::printf("%8s", "rows");
      for (const auto& m : methods) std::printf(" %22s", m.c_str());
      // call/(echo+hit): the call against a round trip taken in the round
      // plus reading the rows in place, the least any uncached fetch costs.
      std::printf(" %10s %10s %10s %12s %19s %16s %12s %17s\n", "direct x", "bus x", "call x", "call/socket",
                  "call/socket-echo", "call/(echo+hit)", "call/fd-echo", "call/fd-echo-read");
      for (int n : sizes) {
        double best_alt = 1e300;
        for (const char* alt : {"sqlite", "pg", "redis"}) best_alt = std::min(best_alt, results[{alt, n}].Quantile(0.5));
        std::printf("%8d", n);
        for (const auto& m : methods) {
          Series& ser = results[{m, n}];
          char cell[64];
          std::snprintf(cell, sizeof cell, "%.1f (%.1f)", ser.Quantile(0.5), ser.Quantile(0.99));
          std::printf(" %22s", cell);
          csv << n << "," << m << "," << ser.Quantile(0.5) << "," << ser.Quantile(0.99) << "," << ser.us.size() << "\n";
        }
        const double d = results[{"direct", n}].Quantile(0.5), b = results[{"bus", n}].Quantile(0.5);
        const double c = results[{"direct-call", n}].Quantile(0.5);
        const double echo = results[{"socket-echo", n}].Quantile(0.5);
        std::printf(" %9.2fx %9.2fx %9.2fx %11.2fx %18.2fx %15.2fx %11.2fx %16.2fx\n", d / best_alt, b / best_alt,
                    c / best_alt, c / floor_median[floors[2]], c / echo, c / (echo + d),
                    c / results[{"fd-echo", n}].Quantile(0.5), c / results[{"fd-echo-read", n}].Quantile(0.5));
      }
      // What the call adds to reading the rows in place, at each size; beside
      // it what the plain exchange adds to reading the same rows in place.
      std::printf("\nUncached minus cached fetch (medians, us; x = / the socket floor %.1f us):\n",
                  floor_median[floors[2]]);
      std::printf("%8s %30s %30s\n", "rows", "direct-call - direct (hit)", "fd-echo-read - mapped-read");
      std::ofstream added_csv(out_dir + "/fetch-added.csv");
      added_csv << "rows,difference,us,per_socket_floor\n";
      for (int n : sizes) {
        const double added =
            results[{"direct-call", n}].Quantile(0.5) - results[{"direct", n}].Quantile(0.5);
        const double plain_added =
            results[{"fd-echo-read", n}].Quantile(0.5) - results[{"mapped-read", n}].Quantile(0.5);
        const double f = floor_median[floors[2]];
        std::printf("%8d %22.1f (%5.2fx) %22.1f (%5.2fx)\n", n, added, added / f, plain_added, plain_added / f);
        added_csv << n << ",direct-call - direct," << added << "," << added / f << "\n";
        added_csv << n << ",fd-echo-read - mapped-read," << plain_added << ","
                  << plain_added / floor_median[floors[2]] << "\n";
      }
      std::printf("target: at %d rows direct-call - direct <= 2x the socket floor\n", sizes.back());
      csv.close();
      std::printf("\nCSV: %s\n", csv_path.c_str());
    }

    // ---- many clients at once ------------------------------------------------
    if (part("many")) {
      const int clients = 8;
      const int calls = quick ? 100 : 2000;
      // Each child's own connection; set in the child, after the fork.
      std::optional<client::Session> child_session;
      std::unique_ptr<client::ComboDB> child_db;
      std::shared_ptr<client::Recordset> child_held;
      std::unique_ptr<redisContext, RedisCloser> child_redis;
      auto check = [](const Sink& sink, int n) {
        if (sink.rows != n) throw std::runtime_error("a client read a wrong number of rows");
      };
      const auto tarnwick_clients = [&] {
        return RunClients(
            clients, s.bus().ServerPid(),
            [&](int) {
              child_session.emplace(client::Session::ConnectTo(
                  s.bus().address(), {.direct = true, .cache_lists = false}));
              child_db = child_session->CreateObject();
              child_db->Init(0);
              child_db->AddComboList(cs, "l100", "name", "id");
              child_held = child_db->ComboList("l100");
            },
            [&] {
              for (int i = 0; i < calls; ++i) {
                Sink sink;
                child_held = child_db->ComboList("l100");
                ReadRecordset(*child_held, sink);
                check(sink, 100);
              }
            });
      };
      // The plain exchange: one server process, a connection per client,
      // the 100-row list's own block; each client holds its previous record
      // set and reads every row, as the Tarnwick clients do.
      const auto plain_clients = [&](bool thread_each) {
        const auto& block = blocks.at(list_number(100));
        BlockEchoServer many_server({std::span<const std::byte>(block)}, clients, thread_each);
        std::optional<BlockEchoClient> child_plain;
        return RunClients(
            clients, many_server.pid(),
            [&](int i) {
              child_plain.emplace(many_server.connection(i));
              child_held = child_plain->Fetch(0);
            },
            [&] {
              for (int i = 0; i < calls; ++i) {
                Sink sink;
                child_held = child_plain->Fetch(0);
                ReadRecordset(*child_held, sink);
                check(sink, 100);
              }
            });
      };
      const auto redis_clients = [&] {
        return RunClients(
          clients, s.redis_pid(),
          [&](int) {
            child_redis.reset(redisConnect("127.0.0.1", s.redis_port()));
            if (!child_redis || child_redis->err) throw std::runtime_error("cannot connect to redis-server");
          },
          [&] {
            for (int i = 0; i < calls; ++i) {
              Sink sink;
              FetchRedis(child_redis.get(), "l100", sink);
              check(sink, 100);
            }
          });
      };
      // One round of 8 clients is a fraction of a second on a shared
      // machine: rounds of every method, interleaved, and each method's
      // median round (by wall time; its server CPU from the same round).
      const int rounds = quick ? 1 : 5;
      std::vector<ManyResult> tw_rounds, plain_rounds, plain_thread_rounds, redis_rounds;
      for (int r = 0; r < rounds; ++r) {
        tw_rounds.push_back(tarnwick_clients());
        plain_rounds.push_back(plain_clients(false));
        plain_thread_rounds.push_back(plain_clients(true));
        redis_rounds.push_back(redis_clients());
      }
      const auto median_round = [](std::vector<ManyResult> v) {
        std::sort(v.begin(), v.end(), [](const ManyResult& a, const ManyResult& b) { return a.wall_ms < b.wall_ms; });
        return v[v.size() / 2];
      };
      const ManyResult tw = median_round(tw_rounds), plain_many = median_round(plain_rounds), plain_threads = median_round(plain_thread_rounds),
                       rd = median_round(redis_rounds);
      const double total = static_cast<double>(clients) * calls;
      std::printf("\nMany clients: %d processes x %d fetches of 100 rows each, every row read, started together"
                  " (median of %d rounds)\n",
                  clients, calls, rounds);
      struct ManyRow {
        const char* label;  // in the table
        const char* method;  // in the CSV
        const ManyResult& r;
      };
      const ManyRow rows[] = {{"tarnwick direct-call (cache off)", "tarnwick-direct-call", tw},
                              {"fd-echo-read (plain C, one thread)", "fd-echo-read", plain_many},
                              {"fd-echo-read (plain C, thread each)", "fd-echo-read-thread-each", plain_threads},
                              {"redis GET + parse", "redis", rd}};
      std::printf("  %-36s %10s %12s %16s %14s\n", "", "wall (ms)", "fetches/s", "server CPU (ms)", "CPU us/fetch");
      std::ofstream many(out_dir + "/fetch-many.csv");
      many << "method,clients,fetches_per_client,wall_ms,fetches_per_s,server_cpu_ms,server_cpu_us_per_fetch\n";
      for (const ManyRow& row : rows) {
        const ManyResult& r = row.r;
        std::printf("  %-36s %10.1f %12.0f %16.1f %14.1f\n", row.label, r.wall_ms, total / r.wall_ms * 1000,
                    r.server_cpu_ms, r.server_cpu_ms * 1000 / total);
        many << row.method << "," << clients << "," << calls << "," << r.wall_ms << "," << total / r.wall_ms * 1000
             << "," << r.server_cpu_ms << "," << r.server_cpu_ms * 1000 / total << "\n";
      }
      std::printf("  fetches per second: tarnwick / redis %.2fx; fd-echo-read / redis %.2fx (one thread), %.2fx (thread "
                  "each)\n",
                  rd.wall_ms / tw.wall_ms, rd.wall_ms / plain_many.wall_ms,
                  rd.wall_ms / plain_threads.wall_ms);
    }

    // ---- an application's start ----------------------------------------------
    if (part("start")) {
      // A second bus whose server is started by the first call of each run.
      tarnwick::testing::PrivateBus cold_bus;
      const std::string start_cs = "Data Source=" + s.path("start.db");
      auto tarnwick_start = [&](const std::string& address, Sink& sink) {
        auto session = client::Session::ConnectTo(address);
        auto db = session.CreateObject();
        db->Init(0);
        // Registered in one round trip, as an application that knows its
        // lists up front does.
        std::vector<client::ListToAdd> lists;
        for (int k = 0; k < kStartLists; ++k) lists.push_back({start_cs, StartTable(k), "name", "id", ""});
        db->AddComboLists(lists);
        for (int k = 0; k < kStartLists; ++k) {
          auto rs = db->ComboList(StartTable(k));
          if (!rs) throw std::runtime_error("no start-up list");
          ReadRecordset(*rs, sink);
        }
        return std::make_pair(std::move(session), std::move(db));
      };
      const std::vector<std::string> starts = {"tarnwick, server started by the call", "tarnwick, server running",
                                               "postgresql", "sqlite"};
      std::map<std::string, Series> start_ms;
      const int start_reps = quick ? 3 : 15;
      for (int r = 0; r < start_reps + 1; ++r) {
        for (const auto& m : starts) {
          Sink sink;
          double ms = 0;
          if (m == starts[0]) {
            // No server: the previous run's has ended.
            if (const pid_t old = cold_bus.ServerPid(); old > 0 && !tarnwick::testing::PrivateBus::WaitForExit(old))
              throw std::runtime_error("the previous server did not end");
            const auto t0 = Clock::now();
            auto app = tarnwick_start(cold_bus.address(), sink);
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            app.second->Release();
          } else if (m == starts[1]) {
            const auto t0 = Clock::now();
            auto app = tarnwick_start(s.bus().address(), sink);
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            app.second->Release();
          } else if (m == starts[2]) {
            const auto t0 = Clock::now();
            std::unique_ptr<PGconn, PgCloser> conn(PQconnectdbParams(keys, user_values, 0));
            if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
            for (int k = 0; k < kStartLists; ++k) FetchPg(conn.get(), StartTable(k), sink);
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          } else {
            const auto t0 = Clock::now();
            sqlite3* raw = nullptr;
            if (sqlite3_open_v2(s.path("start.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
              throw std::runtime_error("cannot open the SQLite file");
            std::unique_ptr<sqlite3, SqliteCloser> db(raw);
            for (int k = 0; k < kStartLists; ++k) FetchSqlite(db.get(), StartTable(k), sink);
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          }
          if (sink.rows != 100 * kStartLists) throw std::runtime_error(m + ": wrong number of rows at start");
          if (r > 0) start_ms[m].us.push_back(ms);  // the first round warms the file cache
        }
      }
      const double pg_median = start_ms[starts[2]].Quantile(0.5);
      std::printf("\nAn application's start: first call to %d lists of 100 rows fetched and read (ms, %d runs)\n",
                  kStartLists, start_reps);
      std::printf("  %-38s %9s %9s %9s %12s\n", "", "median", "min", "max", "/ postgresql");
      std::ofstream start_csv(out_dir + "/fetch-start.csv");
      start_csv << "method,median_ms,min_ms,max_ms,runs\n";
      for (const auto& m : starts) {
        Series& ser = start_ms[m];
        std::printf("  %-38s %9.2f %9.2f %9.2f %11.2fx\n", m.c_str(), ser.Quantile(0.5), ser.Quantile(0),
                    ser.Quantile(1), ser.Quantile(0.5) / pg_median);
        start_csv << '"' << m << "\"," << ser.Quantile(0.5) << "," << ser.Quantile(0) << "," << ser.Quantile(1)
                  << "," << ser.us.size() << "\n";
      }
      std::printf("  target: tarnwick with its server started by the call <= 1.5x postgresql\n");
    }

    // ---- registration and one load pass --------------------------------------
    if (part("rest")) {
      // A client of its own: the burst's 10,000 lists are as many as one
      // client may hold (TARNWICK_MAX_LISTS), and this run's client holds
      // the fetch lists already.
      auto reg_session = client::Session::ConnectTo(s.bus().address(), {.direct = true});
      auto reg = reg_session.CreateObject();
      reg->Init(0);
      int data_ready = 0, ready = 0;
      reg->OnDataSourceReady([&](const std::string&) { ++data_ready; });
      reg->OnReady([&] { ++ready; });
      const int total = quick ? 1000 : 10000;
      const int sample = 50;
      Series at_small, at_large;
      for (int i = 0; i < total; ++i) {
        const std::string q = "r" + std::to_string(i);
        const double us = TimeUs([&] { reg->AddComboList(cs, q, "name", "id"); });
        if (i >= 100 && i < 100 + sample) at_small.us.push_back(us);
        if (i >= total - sample) at_large.us.push_back(us);
      }
      reg_session.RunUntil([&] { return ready > 0; }, 120s);
      // Anything more would arrive now: give it a moment to show.
      reg_session.RunUntil([] { return false; }, 1000ms);
      const double small = at_small.Quantile(0.5), large = at_large.Quantile(0.5);
      std::printf("\nAddComboList: %.1f us with ~100 lists, %.1f us with ~%d lists (ratio %.2fx, target <= 1.5)\n",
                  small, large, total, large / small);
      std::printf("Burst of %d registrations: %d DataSourceReady, %d Ready (one pass: %s)\n", total, data_ready, ready,
                  data_ready == total && ready == 1 ? "yes" : "NO");
      reg->Release();
    }

    // ---- server memory at 1,000,000 rows -------------------------------------
    if (big && part("rest")) {
      const pid_t server = s.bus().ServerPid();
      auto mem = direct_session.CreateObject();
      mem->Init(0);
      // The server at rest first: what the registration burst's client held
      // goes back once it is idle, and must not count against this list.
      direct_session.RunUntil([] { return false; }, 1500ms);
      const long before = RssKb(server);
      mem->AddComboList(cs, "l" + std::to_string(big), "name", "id");
      auto rs = mem->ComboList("l" + std::to_string(big));
      // The cached list at rest: the server hands free memory back once idle.
      direct_session.RunUntil([] { return false; }, 1500ms);
      const long after = RssKb(server);
      double raw_bytes = 0;
      for (int i = 1; i <= big; ++i) raw_bytes += static_cast<double>(NameOf(i).size()) + 4.0;
      const double file = static_cast<double>(testing::RowsOf(*rs)->bytes().size());
      std::printf("\nServer memory at %d rows: anonymous RSS +%.1f MB, record-set file %.1f MB; raw rows %.1f MB\n", big,
                  (after - before) / 1024.0, file / 1048576.0, raw_bytes / 1048576.0);
      std::printf("  per row: RSS %.1f B + file %.1f B = %.1f B against %.1f raw bytes (%.2fx, target <= 1.5x)\n",
                  (after - before) * 1024.0 / big, file / big, ((after - before) * 1024.0 + file) / big,
                  raw_bytes / big, ((after - before) * 1024.0 + file) / raw_bytes);
      rs.reset();
      mem->Release();
    }
    direct->Release();
    over_bus->Release();
    direct_call->Release();
    direct_dropped->Release();

    if (!png.empty() && part("fetch")) {
      // Three panels (median, p99, ratios), one line per method joining its
      // sizes; the socket floor as a line across all sizes. The data go inline, one
      // block per method, so that each line joins only its own points.
      // The plain C exchanges are dash-dotted; each method keeps its colour
      // and point from run to run.
      struct Style {
        const char* title;
        const char* colour;
        int point;
        int dash;
      };
      const std::map<std::string, Style> styles = {
          {"direct", {"direct: cache hit (no call)", "#7b2cbf", 7, 1}},
          {"bus", {"bus: cache hit (no call)", "#009e73", 5, 1}},
          {"direct-dropped", {"direct: cache hit, record set dropped", "#cc79a7", 3, 1}},
          {"direct-call", {"direct-call: uncached, one call", "#56b4e9", 9, 1}},
          {"sqlite", {"SQLite in process", "#c9a800", 4, 1}},
          {"pg", {"PostgreSQL (libpq)", "#0072b2", 6, 1}},
          {"redis", {"Redis GET + parse", "#d55e00", 8, 1}},
          {"fd-echo", {"plain C: request, answer with a descriptor", "#e69f00", 1, 4}},
          {"socket-echo", {"plain C: Unix-socket round trip, in the round", "#000000", 2, 4}},
          {"fd-echo-read", {"plain C: that exchange carrying the list, rows read", "#8b4513", 13, 4}},
          {"mapped-read", {"plain C: rows of the block it holds, no exchange", "#808080", 11, 4}}};
      const std::string gp = out_dir + "/fetch.gp";
      std::ofstream g(gp);
      for (std::size_t i = 0; i < methods.size(); ++i) {
        g << "$m" << i << " << EOD\n";
        for (int n : sizes)
          g << n << " " << results[{methods[i], n}].Quantile(0.5) << " " << results[{methods[i], n}].Quantile(0.99)
            << "\n";
        g << "EOD\n";
      }
      Series& sock = results[{floors[2], 0}];
      // The third panel: the uncached call and the cache hits against the
      // best of SQLite, PostgreSQL and Redis, and the call against the
      // socket floor; below 1 the call wins.
      g << "$ratios << EOD\n";
      for (int n : sizes) {
        double best_alt = 1e300;
        for (const char* alt : {"sqlite", "pg", "redis"}) best_alt = std::min(best_alt, results[{alt, n}].Quantile(0.5));
        const double call = results[{"direct-call", n}].Quantile(0.5);
        g << n << " " << call / best_alt << " " << call / sock.Quantile(0.5) << " "
          << results[{"direct", n}].Quantile(0.5) / best_alt << " "
          << results[{"direct-dropped", n}].Quantile(0.5) / best_alt << "\n";
      }
      g << "EOD\n";
      cpu_set_t affinity;
      CPU_ZERO(&affinity);
      const int cpus = ::sched_getaffinity(0, sizeof affinity, &affinity) == 0 ? CPU_COUNT(&affinity) : 0;
      g << "set terminal pngcairo size 1250,1500 font ',11'\nset output '" << png << "'\n"
        << "set logscale xy\nset grid\nset xrange [7:150000]\n"
        << "set xtics ('10' 10, '100' 100, '1,000' 1000, '10,000' 10000, '100,000' 100000)\n"
        << "set key outside right top box\nset lmargin 12\n"
        << "set multiplot layout 3,1 title 'Fetching a lookup list, " << cpus << " CPU" << (cpus == 1 ? "" : "s")
        << " (process affinity)'\n";
      for (int panel = 0; panel < 2; ++panel) {
        g << "set title '" << (panel == 0 ? "Median" : "p99")
          << " time per fetch, every row read'\nset ylabel '" << (panel == 0 ? "median" : "p99")
          << " per fetch (us)'\nset xlabel 'rows in the list'\n";
        g << "plot ";
        for (std::size_t i = 0; i < methods.size(); ++i) {
          const Style& st = styles.at(methods[i]);
          g << "$m" << i << " using 1:" << (panel == 0 ? 2 : 3) << " with linespoints lw 2 pt " << st.point << " dt "
            << st.dash << " lc rgb '" << st.colour << "' title '" << st.title << "', ";
        }
        g << (panel == 0 ? sock.Quantile(0.5) : sock.Quantile(0.99))
          << " with lines dt 2 lw 2 lc rgb 'black' title 'Unix-socket round trip, back to back (floor)'\n";
      }
      g << "set title 'Ratios of medians (below 1: Tarnwick is faster)'\nset ylabel 'ratio'\n"
        << "plot $ratios using 1:2 with linespoints lw 2 pt 9 lc rgb '#56b4e9' title 'call / best alternative', "
        << "$ratios using 1:3 with linespoints lw 2 pt 9 dt 4 lc rgb '#56b4e9' title 'call / socket floor', "
        << "$ratios using 1:4 with linespoints lw 2 pt 7 lc rgb '#7b2cbf' title 'cache hit / best alternative', "
        << "$ratios using 1:5 with linespoints lw 2 pt 3 lc rgb '#cc79a7' title 'hit, set dropped / best alternative', "
        << "1 with lines dt 2 lw 2 lc rgb 'black' title 'equal'\n";
      g << "unset multiplot\n";
      g.close();
      if (tarnwick::testing::RunProgram({"gnuplot", gp}, tarnwick::testing::Quiet::kStdoutAndStderr) != 0) std::cerr << "gnuplot failed; the CSV is there\n";
      else std::printf("Plot: %s\n", png.c_str());
    }
    return 0;
  } catch (const AutomationError& e) {
    std::cerr << "error " << e.HexNumber() << " " << e.source() << ": " << e.description() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
