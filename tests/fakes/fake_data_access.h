// FakeDataAccess: a data-access layer for tests. It records every step a
// load pass takes (create, open, close and release of connections and record
// sets) in one log, and fails on demand at the n-th occurrence of any step.
// Each opened record set holds one row with one text field, "Source", the
// statement it was opened with, so tests can tell record sets apart.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/data/data_access.h"

namespace tarnwick::testing {

class FakeDataAccess final : public DataAccess {
 public:
  // Step names used in the log and by FailAt:
  //   "connection.create", "connection.open", "connection.close", "connection.release",
  //   "recordset.create", "recordset.cursorlocation", "recordset.open",
  //   "recordset.detach", "recordset.release"; "connection.interrupt" is logged
  //   only (an interrupted connection fails every later statement).
  // Log lines are "<step> #<id>" plus " <text>" for opens (connection string
  // or statement).
  std::vector<std::string> log;
  // For each statement run, whether its connection was told to read anew
  // (Connection::SetReadAnew) at the time.
  std::vector<bool> reads_anew;

  // Makes the `occurrence`-th (1-based, counted from now) call of `step` throw `error`.
  void FailAt(const std::string& step, int occurrence, AutomationError error);
  // The same with any exception (out of memory, a logic error...).
  void FailAt(const std::string& step, int occurrence, std::exception_ptr error);
  // Number of log lines that start with `step`.
  int Count(const std::string& step) const;
  // The log lines that start with `step`, in order.
  std::vector<std::string> Lines(const std::string& step) const;

  std::shared_ptr<Connection> CreateConnection() override;
  std::shared_ptr<Recordset> CreateRecordset() override;
  // Reads nothing ahead: the handle only records its life in early_log,
  // as "begin <statement>", "take <statement>" (Connection::Take) and
  // "end <statement>" (its last reference released).
  std::shared_ptr<EarlyRead> BeginRead(std::string_view connection_string, std::string_view statement,
                                       bool anew) noexcept override;
  // Shared with the handles, which may outlive this fake.
  const std::shared_ptr<std::vector<std::string>> early_log = std::make_shared<std::vector<std::string>>();

  // The id (as in the log) of a record set this fake made and that still
  // exists; 0 for any other.
  int IdOf(const Recordset* rs) const {
    auto it = recordset_ids_.find(rs);
    return it == recordset_ids_.end() ? 0 : it->second;
  }
  void Forget(const Recordset* rs) { recordset_ids_.erase(rs); }

  // Called by the fakes for each step; throws when a failure is due.
  void Step(const std::string& step, int id, const std::string& text = {});

 private:
  struct Failure {
    int remaining;
    std::exception_ptr error;
  };
  std::multimap<std::string, Failure> failures_;
  std::map<const Recordset*, int> recordset_ids_;
  int next_id_ = 1;
};

}  // namespace tarnwick::testing
