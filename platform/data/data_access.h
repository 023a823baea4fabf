// The data-access layer as the list cache sees it: Connection and Recordset
// with the ADO operations a load pass uses, created through DataAccess.
//
// A load pass creates a Connection, opens it, creates a Recordset, sets its
// cursor location, opens it on the connection (every row is read then),
// detaches it (ActiveConnection = nothing) and finally closes or releases the
// connection. An opened Recordset is immutable and needs no connection: its
// rows live in a shared RecordBlock.
//
// Reading ahead: a pass knows which lists it will read long before it reaches
// each of them, and tells the layer so when a list is registered or marked
// for reloading (DataAccess::BeginRead). A layer may then run that read at
// once, beside the others, and the pass's Execute of the same statement
// (Connection::Take) only waits for it. The read begins after the call that
// asked for it, so its rows are as fresh as a read of the pass's own would
// be. A layer that does not read ahead returns null and changes nothing.
//
// All operations run on the caller's thread (Connection::Interrupt and reads
// begun ahead excepted) and report failures as AutomationError. Releasing
// the last reference to a Connection ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/records/record_block.h"

namespace tarnwick {

enum CursorLocationEnum : std::int32_t { adUseServer = 2, adUseClient = 3 };
enum CursorTypeEnum : std::int32_t { adOpenForwardOnly = 0, adOpenKeyset = 1, adOpenDynamic = 2, adOpenStatic = 3 };
enum LockTypeEnum : std::int32_t { adLockReadOnly = 1, adLockPessimistic = 2, adLockOptimistic = 3, adLockBatchOptimistic = 4 };
enum CommandTypeEnum : std::int32_t { adCmdText = 1 };
inline constexpr std::int32_t adConnectUnspecified = -1;

// A read a layer began ahead of the pass (DataAccess::BeginRead). Releasing
// the last reference drops it: one not yet begun never begins, and one under
// way is stopped unless another reader shares it; no one waits for it.
class EarlyRead {
 public:
  virtual ~EarlyRead() = default;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Open(std::string_view connection_string, std::string_view user_id,
                    std::string_view password, std::int32_t options) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Runs one read-only statement on the open connection and returns every
  // row of its result. Recordset::Open reads through this.
  virtual std::shared_ptr<const RecordBlock> Execute(std::string_view statement) = 0;
  // The next Execute of `read`'s statement on this connection takes that
  // read's rows, or throws its error, waiting for it while it runs, instead
  // of reading anew. A read of another layer, connection string or
  // statement is dropped unused. Null: nothing. Given before Open, it lets
  // Open rely on that read's own login (with the same error when it failed).
  virtual void Take(std::shared_ptr<EarlyRead> read) { read.reset(); }
  // Whether the statements from now on must be read from the database
  // anew (a Refresh), rather than taken from a result the layer kept and
  // can prove current. False when made; a layer that keeps nothing ignores it.
  virtual void SetReadAnew(bool anew) { static_cast<void>(anew); }
  // Any thread, at any time: stops the statement running on this connection
  // (it fails with 0x80040E4E), and every later one. For a client that went
  // away while its load runs.
  virtual void Interrupt() = 0;
};

class Recordset {
 public:
  virtual ~Recordset() = default;
  virtual void SetCursorLocation(CursorLocationEnum location) = 0;
  virtual void Open(std::string_view source, const std::shared_ptr<Connection>& active_connection,
                    CursorTypeEnum cursor_type, LockTypeEnum lock_type, std::int32_t options) = 0;
  // ActiveConnection = Nothing: the record set lets go of its connection and
  // stays open with all its rows.
  virtual void DetachConnection() = 0;
  virtual bool IsOpen() const = 0;
  // The rows, shared by every holder; null until opened.
  virtual std::shared_ptr<const RecordBlock> Rows() const = 0;
};

class DataAccess {
 public:
  virtual ~DataAccess() = default;
  virtual std::shared_ptr<Connection> CreateConnection() = 0;
  virtual std::shared_ptr<Recordset> CreateRecordset() = 0;
  // A hint that a pass will read `statement` on `connection_string`: the
  // layer may begin that read now (never before this call); `anew` as
  // Connection::SetReadAnew for it (a Refresh's read reaches the database).
  // Null when it does not read ahead. Never throws: a string that names no
  // database, for one, gets null, and the pass's own Open reports it.
  virtual std::shared_ptr<EarlyRead> BeginRead(std::string_view connection_string, std::string_view statement,
                                               bool anew) noexcept {
    static_cast<void>(connection_string);
    static_cast<void>(statement);
    static_cast<void>(anew);
    return nullptr;
  }
};

}  // namespace tarnwick
