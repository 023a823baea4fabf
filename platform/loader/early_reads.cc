#include "platform/loader/early_reads.h"

#include <utility>
#include <vector>

namespace tarnwick::loader {

struct EarlyReads::Read {
  enum class Stage { kQueued, kRunning, kDone, kDropped };
  std::string database;
  std::string connection_string;
  std::string statement;
  bool anew = false;  // Connection::SetReadAnew for it
  Stage stage = Stage::kQueued;
  std::list<std::shared_ptr<Read>>::iterator at;  // in its database's queue while queued
  std::shared_ptr<Connection> connection;          // while running
  std::shared_ptr<const RecordBlock> rows;
  std::exception_ptr error;
  bool login_failed = false;
  bool logged_in = false;  // its connection is open (before its statement runs)
  std::chrono::steady_clock::time_point finished;
};

struct EarlyReads::Core {
  struct Database {
    std::list<std::shared_ptr<Read>> queue;
    std::size_t running = 0;  // threads serving it
  };
  struct Thread {
    std::thread thread;
    std::shared_ptr<Connection> reading;  // the connection of its read under way
    bool finished = false;
  };

  Connect connect;
  std::size_t per_database = 0;
  std::size_t max_threads = 0;
  mutable std::mutex mutex;
  std::condition_variable done;  // a read finished, or Wake
  std::map<std::string, Database> databases;
  std::list<Thread> threads;
  std::size_t live_threads = 0;
  std::size_t running = 0;
  bool ending = false;

  // Under `mutex`: a thread for `database` if the bounds allow one.
  void StartThreadLocked(const std::string& database, Database& db) {
    if (db.running >= per_database || live_threads >= max_threads) return;
    ++db.running;
    ++live_threads;
    auto at = threads.emplace(threads.end());
    at->thread = std::thread([this, database, at] { Serve(database, at); });
  }

  // Under `mutex`: a database with queued reads and room for a thread.
  Database* NextDatabaseLocked(std::string& name) {
    for (auto& [key, db] : databases)
      if (!db.queue.empty() && db.running < per_database) {
        name = key;
        return &db;
      }
    return nullptr;
  }

  // One thread: reads `database`'s queue in order, over one connection kept
  // open between its reads, then serves another database that waits for a
  // thread, if any.
  void Serve(std::string database, std::list<Thread>::iterator self) {
    std::shared_ptr<Connection> connection;
    std::string opened_on;
    std::unique_lock lock(mutex);
    for (;;) {
      Database* db = &databases[database];
      if (ending || db->queue.empty()) {
        // This database is served: another that waits for a thread, or the end.
        --db->running;
        if (db->queue.empty() && db->running == 0) databases.erase(database);
        db = ending ? nullptr : NextDatabaseLocked(database);
        if (!db) break;
        ++db->running;
        connection.reset();
        opened_on.clear();
      }
      const std::shared_ptr<Read> read = db->queue.front();
      db->queue.pop_front();
      read->stage = Read::Stage::kRunning;
      ++running;
      const bool open = connection && opened_on == read->connection_string;
      if (!open) connection = connect();
      read->connection = connection;
      read->logged_in = open;
      self->reading = connection;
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
          done.notify_all();
        }
        connection->SetReadAnew(read->anew);
        rows = connection->Execute(read->statement);
      } catch (...) {
        error = std::current_exception();
      }

      lock.lock();
      --running;
      read->connection.reset();
      self->reading.reset();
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
      done.notify_all();
    }
    --live_threads;
    self->finished = true;
    lock.unlock();
    // Its connection ends here, off the lock.
  }

  // Under `mutex`: whether a queued read of `database` will be taken by a
  // thread that serves it now (threads leave a database only once its
  // queue is empty).
  bool ServedLocked(const std::string& database) const {
    auto it = databases.find(database);
    return it != databases.end() && it->second.running > 0;
  }
  // Under `mutex`: takes a read that no thread will begin soon out of its
  // queue, for its caller to read itself.
  bool TakeOutLocked(Read& read) {
    if (read.stage != Read::Stage::kQueued || ServedLocked(read.database)) return false;
    auto it = databases.find(read.database);
    if (it != databases.end()) {
      it->second.queue.erase(read.at);
      if (it->second.queue.empty() && it->second.running == 0) databases.erase(it);
    }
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

  void Drop(const std::shared_ptr<Read>& read) {
    std::shared_ptr<Connection> running_on;
    {
      const std::lock_guard lock(mutex);
      switch (read->stage) {
        case Read::Stage::kQueued: {
          auto it = databases.find(read->database);
          if (it != databases.end()) {
            it->second.queue.erase(read->at);
            if (it->second.queue.empty() && it->second.running == 0) databases.erase(it);
          }
          break;
        }
        case Read::Stage::kRunning:
          running_on = read->connection;
          break;
        case Read::Stage::kDone:
        case Read::Stage::kDropped:
          break;
      }
      read->stage = Read::Stage::kDropped;
      read->rows.reset();
      read->error = nullptr;
    }
    if (running_on) running_on->Interrupt();
  }
};

class EarlyReads::Handle final : public EarlyRead {
 public:
  Handle(std::shared_ptr<Core> core, std::shared_ptr<Read> read) : core_(std::move(core)), read_(std::move(read)) {}
  ~Handle() override { core_->Drop(read_); }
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
      for (auto& read : db.queue) read->stage = Read::Stage::kDropped;
      db.queue.clear();
    }
    // The entries stay until every thread is joined: each marks its own.
    for (Core::Thread& t : core_->threads) {
      threads.push_back(std::move(t.thread));
      if (t.reading) running.push_back(t.reading);
    }
  }
  for (const auto& connection : running) connection->Interrupt();
  core_->done.notify_all();
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
  const std::lock_guard lock(core_->mutex);
  core_->threads.clear();
}

std::shared_ptr<EarlyRead> EarlyReads::Begin(std::string database, std::string connection_string,
                                             std::string statement, bool anew) {
  if (core_->per_database == 0 || core_->max_threads == 0) return nullptr;
  auto read = std::make_shared<Read>();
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
    read->at = db.queue.insert(db.queue.end(), read);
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
  core_->done.wait(lock, [&] {
    const bool coming = read.stage == Read::Stage::kRunning ||
                        (read.stage == Read::Stage::kQueued && core_->ServedLocked(read.database));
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
  // A queued read is waited for while a thread serves its database (it is
  // next in their order); one that no thread serves is the caller's to
  // read, at once.
  core_->done.wait(lock, [&] {
    return read.stage == Read::Stage::kDone || read.stage == Read::Stage::kDropped ||
           (read.stage == Read::Stage::kQueued && !core_->ServedLocked(read.database)) || cancelled();
  });
  if (core_->TakeOutLocked(read)) return nullptr;
  if (read.stage != Read::Stage::kDone || read.login_failed) return nullptr;
  if (read.error && read.finished < errors_since) return nullptr;
  if (read.error) std::rethrow_exception(read.error);
  return read.rows;
}

void EarlyReads::Wake() {
  const std::lock_guard lock(core_->mutex);
  core_->done.notify_all();
}

EarlyReads::Counts EarlyReads::counts() const {
  const std::lock_guard lock(core_->mutex);
  Counts c;
  for (const auto& [key, db] : core_->databases) c.queued += db.queue.size();
  c.running = core_->running;
  c.threads = core_->live_threads;
  return c;
}

}  // namespace tarnwick::loader
