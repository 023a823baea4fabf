#include "platform/loader/early_reads.h"

#include <set>
#include <utility>
#include <vector>

namespace tarnwick::loader {

// One client's waits: its passes wait here for its reads.
struct EarlyReads::Waiters {
  std::uint64_t client = 0;
  std::condition_variable changed;  // one of the client's reads changed, or Wake
};

struct EarlyReads::Read {
  enum class Stage { kQueued, kRunning, kDone, kDropped };
  std::shared_ptr<Waiters> waiters;  // its client's
  std::string database;
  std::string connection_string;
  std::string statement;
  bool anew = false;  // Connection::SetReadAnew for it
  Stage stage = Stage::kQueued;
  std::list<std::shared_ptr<Read>>::iterator at;  // in its client's queue while queued
  std::shared_ptr<Connection> connection;          // while running
  std::shared_ptr<const RecordBlock> rows;
  std::exception_ptr error;
  bool login_failed = false;
  bool logged_in = false;  // its connection is open (before its statement runs)
  std::chrono::steady_clock::time_point finished;

  std::uint64_t client() const { return waiters->client; }
};

struct EarlyReads::Core {
  using Queue = std::list<std::shared_ptr<Read>>;
  struct Database {
    std::map<std::uint64_t, Queue> queues;         // by client; none empty
    std::map<std::uint64_t, std::size_t> reading;  // by client: its reads running now; none 0
    std::size_t busy = 0;                          // its reads running now, of all clients
    std::set<const Read*> awaited;                 // reads a pass waits for
    std::uint64_t last = 0;                        // the client whose read was taken last
    std::size_t threads = 0;                       // threads serving it
    bool idle() const { return queues.empty() && threads == 0; }
    // A thread serving it is about to take its next read.
    bool free() const { return threads > busy; }
  };
  struct Thread {
    std::thread thread;
    std::shared_ptr<Read> read;  // its read under way
    bool finished = false;
  };

  Connect connect;
  std::size_t per_database = 0;
  std::size_t max_threads = 0;
  mutable std::mutex mutex;
  std::map<std::string, Database> databases;
  std::map<std::uint64_t, std::shared_ptr<Waiters>> clients;
  std::uint64_t next_client = 1;
  std::list<Thread> threads;
  std::size_t live_threads = 0;
  std::size_t running = 0;
  bool ending = false;

  // Under `mutex`: a thread for `database` if the bounds allow one.
  void StartThreadLocked(const std::string& database, Database& db) {
    if (db.threads >= per_database || live_threads >= max_threads) return;
    ++db.threads;
    ++live_threads;
    auto at = threads.emplace(threads.end());
    at->thread = std::thread([this, database, at] { Serve(database, at); });
  }

  // Under `mutex`: a database with queued reads and room for a thread.
  Database* NextDatabaseLocked(std::string& name) {
    for (auto& [key, db] : databases)
      if (!db.queues.empty() && db.threads < per_database) {
        name = key;
        return &db;
      }
    return nullptr;
  }

  // Under `mutex`: the next read of `db`, from the client after the one
  // served last (round robin).
  static std::shared_ptr<Read> PopLocked(Database& db) {
    auto it = db.queues.upper_bound(db.last);
    if (it == db.queues.end()) it = db.queues.begin();
    db.last = it->first;
    std::shared_ptr<Read> read = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) db.queues.erase(it);
    return read;
  }

  // Under `mutex`: takes a queued `read` out of its queue.
  void UnqueueLocked(Read& read) {
    auto it = databases.find(read.database);
    if (it == databases.end()) return;
    Database& db = it->second;
    auto queue = db.queues.find(read.client());
    if (queue != db.queues.end()) {
      queue->second.erase(read.at);
      if (queue->second.empty()) db.queues.erase(queue);
    }
    if (db.idle()) databases.erase(it);
  }

  // One thread: reads `database`'s queues, over one connection kept open
  // between its reads, then serves another database that waits for a
  // thread, if any.
  void Serve(std::string database, std::list<Thread>::iterator self) {
    std::shared_ptr<Connection> connection;
    std::string opened_on;
    std::unique_lock lock(mutex);
    for (;;) {
      Database* db = &databases[database];
      if (ending || db->queues.empty()) {
        // This database is served: another that waits for a thread, or the end.
        --db->threads;
        if (db->idle()) databases.erase(database);
        db = ending ? nullptr : NextDatabaseLocked(database);
        if (!db) break;
        ++db->threads;
        connection.reset();
        opened_on.clear();
      }
      const std::shared_ptr<Read> read = PopLocked(*db);
      const std::uint64_t client = read->client();
      read->stage = Read::Stage::kRunning;
      ++db->reading[client];
      ++db->busy;
      ++running;
      // Passes that waited for a free thread to take their reads: this was
      // the last, and it took another's.
      if (!db->free())
        for (const Read* waited : db->awaited)
          if (waited->waiters != read->waiters) waited->waiters->changed.notify_all();
      const bool open = connection && opened_on == read->connection_string;
      if (!open) connection = connect();
      read->connection = connection;
      read->logged_in = open;
      self->read = read;
      lock.unlock();

      std::shared_ptr<const RecordBlock> rows;
      std::exception_ptr error;
      bool login_failed = false;
      try {
        if (!open) {
          opened_on.clear();
          try {
            connection->Open(read->connection_string, "", "", adConnectUnspecified);
          } catch (...) {
            login_failed = true;
            throw;
          }
          opened_on = read->connection_string;
          const std::lock_guard logged(mutex);
          read->logged_in = true;
          read->waiters->changed.notify_all();
        }
        connection->SetReadAnew(read->anew);
        rows = connection->Execute(read->statement);
      } catch (...) {
        error = std::current_exception();
      }

      lock.lock();
      --running;
      // The entry stays while this thread serves it.
      --db->busy;
      if (--db->reading[client] == 0) db->reading.erase(client);
      read->connection.reset();
      self->read.reset();
      if (read->stage == Read::Stage::kRunning) {
        read->stage = Read::Stage::kDone;
        read->finished = std::chrono::steady_clock::now();
        read->rows = std::move(rows);
        read->error = error;
        read->login_failed = login_failed;
      } else {
        // Dropped meanwhile: its connection was interrupted for good.
        opened_on.clear();
        connection.reset();
      }
      if (login_failed) {
        opened_on.clear();
        connection.reset();
      }
      read->waiters->changed.notify_all();
    }
    --live_threads;
    self->finished = true;
    lock.unlock();
    // Its connection ends here, off the lock.
  }

  // Under `mutex`: whether a queued `read` will be taken soon: a thread is
  // reading another read of its client and database (threads take a
  // client's reads in order, and come back to it within a turn), or one of
  // the database's threads is about to take a read.
  bool ComingLocked(const Read& read) const {
    auto it = databases.find(read.database);
    return it != databases.end() && (it->second.free() || it->second.reading.contains(read.client()));
  }
  // Under `mutex`, for the wait of a pass for `read`, queued: the threads
  // tell its client when the last free thread of its database takes
  // another client's read (the read is then no longer coming).
  class Awaiting {
   public:
    Awaiting(Core& core, const Read& read) : core_(core), read_(read) {
      if (Database* db = Find()) db->awaited.insert(&read_);
    }
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;
    ~Awaiting() {
      if (Database* db = Find()) db->awaited.erase(&read_);
    }

   private:
    Database* Find() {
      auto it = core_.databases.find(read_.database);
      return it == core_.databases.end() ? nullptr : &it->second;
    }
    Core& core_;
    const Read& read_;
  };
  // Under `mutex`: takes a read that no thread will begin soon out of its
  // queue, for its caller to read itself.
  bool TakeOutLocked(Read& read) {
    if (read.stage != Read::Stage::kQueued || ComingLocked(read)) return false;
    UnqueueLocked(read);
    read.stage = Read::Stage::kDropped;
    return true;
  }

  // Under `mutex`: the threads that have finished, to be joined off it.
  std::vector<std::thread> FinishedLocked() {
    std::vector<std::thread> out;
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->finished) {
        out.push_back(std::move(it->thread));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Under `mutex`: marks `read` dropped; the connection to interrupt, off
  // the lock, when it runs.
  std::shared_ptr<Connection> DropLocked(Read& read) {
    std::shared_ptr<Connection> running_on;
    switch (read.stage) {
      case Read::Stage::kQueued:
        UnqueueLocked(read);
        break;
      case Read::Stage::kRunning:
        running_on = read.connection;
        break;
      case Read::Stage::kDone:
      case Read::Stage::kDropped:
        break;
    }
    read.stage = Read::Stage::kDropped;
    read.rows.reset();
    read.error = nullptr;
    return running_on;
  }

  void Drop(Read& read) {
    std::shared_ptr<Connection> running_on;
    {
      const std::lock_guard lock(mutex);
      running_on = DropLocked(read);
    }
    if (running_on) running_on->Interrupt();
  }

  // Every read of `client` dropped; the client forgotten.
  void DropClient(std::uint64_t client) {
    std::vector<std::shared_ptr<Read>> dropped;
    std::vector<std::shared_ptr<Connection>> running_on;
    {
      const std::lock_guard lock(mutex);
      clients.erase(client);
      for (auto& [key, db] : databases)
        if (auto it = db.queues.find(client); it != db.queues.end())
          dropped.insert(dropped.end(), it->second.begin(), it->second.end());
      for (const Thread& t : threads)
        if (t.read && t.read->client() == client) dropped.push_back(t.read);
      for (const auto& read : dropped)
        if (auto connection = DropLocked(*read)) running_on.push_back(std::move(connection));
    }
    for (const auto& connection : running_on) connection->Interrupt();
  }
};

class EarlyReads::Handle final : public EarlyRead {
 public:
  Handle(std::shared_ptr<Core> core, std::shared_ptr<Read> read) : core_(std::move(core)), read_(std::move(read)) {}
  ~Handle() override { core_->Drop(*read_); }
  const std::shared_ptr<Core>& core() const { return core_; }
  const std::shared_ptr<Read>& read() const { return read_; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Read> read_;
};

EarlyReads::EarlyReads(Connect connect, std::size_t per_database, std::size_t workers)
    : core_(std::make_shared<Core>()) {
  core_->connect = std::move(connect);
  core_->per_database = per_database;
  core_->max_threads = workers;
}

EarlyReads::~EarlyReads() {
  std::vector<std::shared_ptr<Connection>> running;
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(core_->mutex);
    core_->ending = true;
    for (auto& [key, db] : core_->databases) {
      for (auto& [client, queue] : db.queues)
        for (auto& read : queue) read->stage = Read::Stage::kDropped;
      db.queues.clear();
    }
    // The entries stay until every thread is joined: each marks its own.
    for (Core::Thread& t : core_->threads) {
      threads.push_back(std::move(t.thread));
      if (t.read && t.read->connection) running.push_back(t.read->connection);
    }
    for (auto& [id, waiters] : core_->clients) waiters->changed.notify_all();
  }
  for (const auto& connection : running) connection->Interrupt();
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
  const std::lock_guard lock(core_->mutex);
  core_->threads.clear();
}

EarlyReads::Client::Client(EarlyReads& reads) : core_(reads.core_), waiters_(std::make_shared<Waiters>()) {
  const std::lock_guard lock(core_->mutex);
  waiters_->client = core_->next_client++;
  core_->clients.emplace(waiters_->client, waiters_);
}

EarlyReads::Client::~Client() { core_->DropClient(waiters_->client); }

std::shared_ptr<EarlyRead> EarlyReads::Client::Begin(std::string database, std::string connection_string,
                                                     std::string statement, bool anew) {
  if (core_->per_database == 0 || core_->max_threads == 0) return nullptr;
  auto read = std::make_shared<Read>();
  read->waiters = waiters_;
  read->database = std::move(database);
  read->connection_string = std::move(connection_string);
  read->statement = std::move(statement);
  read->anew = anew;
  auto handle = std::make_shared<Handle>(core_, read);
  std::vector<std::thread> finished;
  {
    const std::lock_guard lock(core_->mutex);
    if (core_->ending) return nullptr;
    finished = core_->FinishedLocked();
    Core::Database& db = core_->databases[read->database];
    Core::Queue& queue = db.queues[waiters_->client];
    read->at = queue.insert(queue.end(), read);
    core_->StartThreadLocked(read->database, db);
  }
  for (std::thread& t : finished) t.join();
  return handle;
}

EarlyReads::Login EarlyReads::AwaitLogin(const std::shared_ptr<EarlyRead>& taken, std::string_view connection_string,
                                         const std::function<bool()>& cancelled) {
  const auto* handle = dynamic_cast<const Handle*>(taken.get());
  if (!handle || handle->core() != core_) return Login::kUnknown;
  Read& read = *handle->read();
  if (read.connection_string != connection_string) return Login::kUnknown;
  std::unique_lock lock(core_->mutex);
  const Core::Awaiting awaiting(*core_, read);
  read.waiters->changed.wait(lock, [&] {
    const bool coming = read.stage == Read::Stage::kRunning ||
                        (read.stage == Read::Stage::kQueued && core_->ComingLocked(read));
    return !coming || read.logged_in || cancelled();
  });
  if (read.logged_in) return Login::kOpened;
  if (read.stage != Read::Stage::kDone) return Login::kUnknown;
  if (read.login_failed) std::rethrow_exception(read.error);
  return Login::kOpened;
}

std::shared_ptr<const RecordBlock> EarlyReads::Await(const std::shared_ptr<EarlyRead>& taken,
                                                     std::string_view database, std::string_view statement,
                                                     std::chrono::steady_clock::time_point errors_since,
                                                     const std::function<bool()>& cancelled) {
  const auto* handle = dynamic_cast<const Handle*>(taken.get());
  if (!handle || handle->core() != core_) return nullptr;
  Read& read = *handle->read();
  if (read.database != database || read.statement != statement) return nullptr;
  std::unique_lock lock(core_->mutex);
  // A queued read is waited for while its client's reads of its database
  // are being read (it is next in their order); otherwise it is the
  // caller's to read, at once.
  const Core::Awaiting awaiting(*core_, read);
  read.waiters->changed.wait(lock, [&] {
    return read.stage == Read::Stage::kDone || read.stage == Read::Stage::kDropped ||
           (read.stage == Read::Stage::kQueued && !core_->ComingLocked(read)) || cancelled();
  });
  if (core_->TakeOutLocked(read)) return nullptr;
  if (read.stage != Read::Stage::kDone || read.login_failed) return nullptr;
  if (read.error && read.finished < errors_since) return nullptr;
  if (read.error) std::rethrow_exception(read.error);
  return read.rows;
}

void EarlyReads::Wake() {
  const std::lock_guard lock(core_->mutex);
  for (auto& [id, waiters] : core_->clients) waiters->changed.notify_all();
}

EarlyReads::Counts EarlyReads::counts() const {
  const std::lock_guard lock(core_->mutex);
  Counts c;
  for (const auto& [key, db] : core_->databases)
    for (const auto& [client, queue] : db.queues) c.queued += queue.size();
  c.running = core_->running;
  c.threads = core_->live_threads;
  return c;
}

}  // namespace tarnwick::loader
