/*
 * Connections and record sets made here report what they do to the FakeDataAccess that created
 * them, which logs it and throws any failure planned for that step. Opening a record set runs its
 * statement on an open connection, which answers with a one-row block holding the statement
 * itself. Both kinds of object keep a plain reference to their maker and write to its log when
 * destroyed, so it must outlive them. Early-read handles share ownership of a separate log
 * instead.
 */
#include "tests/fakes/fake_data_access.h"

#include "platform/records/record_block_builder.h"

namespace tarnwick::testing {
namespace {

class FakeEarlyRead final : public EarlyRead {
 public:
  FakeEarlyRead(std::shared_ptr<std::vector<std::string>> log, std::string statement)
      : log_(std::move(log)), statement_(std::move(statement)) {
    log_->push_back("begin " + statement_);
  }
  ~FakeEarlyRead() override { log_->push_back("end " + statement_); }
  void Taken() { log_->push_back("take " + statement_); }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
  std::string statement_;
};

class FakeConnection final : public Connection {
 public:
  FakeConnection(FakeDataAccess& owner, int id) : owner_(owner), id_(id) {}
  // Writes to the log directly instead of through Step, because an exception thrown from a
  // destructor would end the program.
  ~FakeConnection() override { owner_.log.push_back("connection.release #" + std::to_string(id_)); }

  void Open(std::string_view connection_string, std::string_view, std::string_view, std::int32_t) override {
    owner_.Step("connection.open", id_, std::string(connection_string));
    // Reached only if Step did not throw, so a failed open leaves the connection closed; likewise,
    // a failed Close leaves it open.
    open_ = true;
  }
  void Close() override {
    owner_.Step("connection.close", id_);
    open_ = false;
  }
  bool IsOpen() const override { return open_; }
  // Like the real connections: an interrupted connection runs nothing more.
  void Interrupt() override {
    owner_.log.push_back("connection.interrupt #" + std::to_string(id_));
    interrupted_ = true;
  }
  void Take(std::shared_ptr<EarlyRead> read) override {
    // A null handle or one of another type fails the cast and records nothing.
    if (auto* fake = dynamic_cast<FakeEarlyRead*>(read.get())) fake->Taken();
  }
  void SetReadAnew(bool anew) override { read_anew_ = anew; }
  std::shared_ptr<const RecordBlock> Execute(std::string_view statement) override {
    if (interrupted_) throw AutomationError(hresult::kCancelled, "Fake", "The load was cancelled.");
    // Comes after the interrupt check, so a refused statement adds no entry.
    owner_.reads_anew.push_back(read_anew_);
    RecordBlockBuilder b;
    b.AddColumn("Source", DataType::kVarWChar, 0, false);
    b.AppendBytes(0, statement);
    b.EndRow();
    return b.Finish();
  }

 private:
  FakeDataAccess& owner_;
  int id_;
  bool open_ = false;
  bool interrupted_ = false;
  bool read_anew_ = false;
};

class FakeRecordset final : public Recordset {
 public:
  FakeRecordset(FakeDataAccess& owner, int id) : owner_(owner), id_(id) {}
  ~FakeRecordset() override {
    // Removes the entry keyed by this address, so a later object at the same address can't be
    // mistaken for this one.
    owner_.Forget(this);
    owner_.log.push_back("recordset.release #" + std::to_string(id_));
  }

  void SetCursorLocation(CursorLocationEnum) override { owner_.Step("recordset.cursorlocation", id_); }
  void Open(std::string_view source, const std::shared_ptr<Connection>& active, CursorTypeEnum, LockTypeEnum,
            std::int32_t) override {
    // Logged before the connection is checked, so an attempt without an open connection still
    // shows up in the log.
    owner_.Step("recordset.open", id_, std::string(source));
    if (!active || !active->IsOpen())
      throw AutomationError(hresult::kNotAllowed, "FakeDataAccess", "no open connection");
    rows_ = active->Execute(source);
  }
  void DetachConnection() override { owner_.Step("recordset.detach", id_); }
  bool IsOpen() const override { return rows_ != nullptr; }
  std::shared_ptr<const RecordBlock> Rows() const override { return rows_; }

 private:
  FakeDataAccess& owner_;
  int id_;
  std::shared_ptr<const RecordBlock> rows_;
};

}  // namespace

void FakeDataAccess::FailAt(const std::string& step, int occurrence, AutomationError error) {
  FailAt(step, occurrence, std::make_exception_ptr(std::move(error)));
}

void FakeDataAccess::FailAt(const std::string& step, int occurrence, std::exception_ptr error) {
  failures_.emplace(step, Failure{occurrence, std::move(error)});
}

void FakeDataAccess::Step(const std::string& step, int id, const std::string& text) {
  // Logging comes before the failure check, so a step that throws is in the log too.
  log.push_back(step + " #" + std::to_string(id) + (text.empty() ? "" : " " + text));
  auto [begin, end] = failures_.equal_range(step);
  for (auto it = begin; it != end; ++it) {
    // With occurrence 2, the first call lowers the count to 1 and passes; the second lowers it to
    // 0 and throws.
    if (--it->second.remaining == 0) {
      // Copied out because erase destroys the entry; once erased, the failure can't fire again.
      const std::exception_ptr error = it->second.error;
      failures_.erase(it);
      std::rethrow_exception(error);
    }
  }
}

int FakeDataAccess::Count(const std::string& step) const { return static_cast<int>(Lines(step).size()); }

std::vector<std::string> FakeDataAccess::Lines(const std::string& step) const {
  std::vector<std::string> out;
  // The added space makes the step match as a whole name: "recordset.open" compares 15 characters,
  // and "recordset.o" finds nothing.
  for (const std::string& line : log)
    if (line.compare(0, step.size() + 1, step + " ") == 0) out.push_back(line);
  return out;
}

std::shared_ptr<Connection> FakeDataAccess::CreateConnection() {
  // Connections and record sets draw on one counter, and a creation that fails in Step still uses
  // up its number.
  const int id = next_id_++;
  Step("connection.create", id);
  return std::make_shared<FakeConnection>(*this, id);
}

std::shared_ptr<Recordset> FakeDataAccess::CreateRecordset() {
  const int id = next_id_++;
  Step("recordset.create", id);
  auto rs = std::make_shared<FakeRecordset>(*this, id);
  recordset_ids_[rs.get()] = id;
  return rs;
}

std::shared_ptr<EarlyRead> FakeDataAccess::BeginRead(std::string_view, std::string_view statement, bool) noexcept {
  try {
    return std::make_shared<FakeEarlyRead>(early_log, std::string(statement));
  } catch (...) {
    // The function is noexcept, so running out of memory must become a null handle here.
    return nullptr;
  }
}

}  // namespace tarnwick::testing
