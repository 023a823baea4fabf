// The data-access layer as the list cache sees it: Connection and Recordset
// with the ADO operations a load pass uses, created through DataAccess.
//
// A load pass creates a Connection, opens it, creates a Recordset, sets its
// cursor location, opens it on the connection (every row is read then),
// detaches it (ActiveConnection = nothing) and finally closes or releases the
// connection. An opened Recordset is immutable and needs no connection: its
// rows live in a shared RecordBlock.
//
// All operations run on the caller's thread (Connection::Interrupt excepted)
// and report failures as AutomationError. Releasing the last reference to a Connection ends it.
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
};

}  // namespace tarnwick
