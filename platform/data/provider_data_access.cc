#include "platform/data/provider_data_access.h"

#include "platform/base/automation_error.h"
#include "platform/base/utf8.h"

namespace tarnwick {
namespace {

constexpr const char* kSource = source::kDataAccess;

[[noreturn]] void NotAllowed(const char* what) {
  throw AutomationError(hresult::kNotAllowed, kSource, what);
}

// Database messages may quote the statement, which holds the caller's
// names and filter at any length: keep descriptions readable (cut on a
// UTF-8 boundary), everything else unchanged.
constexpr std::size_t kMaxDescription = 1024;

AutomationError Shortened(const AutomationError& e) {
  const std::string& text = e.description();
  if (text.size() <= kMaxDescription) return e;
  return AutomationError(e.number(), e.source(), Utf8Shortened(text, kMaxDescription), e.help_file(), e.help_context());
}

class ProviderConnection final : public Connection {
 public:
  ProviderConnection(std::shared_ptr<const ProviderRegistry> providers, std::shared_ptr<BlockStorage> storage,
                     BlockLimits limits)
      : providers_(std::move(providers)), storage_(std::move(storage)), limits_(limits) {}

  void Open(std::string_view connection_string, std::string_view, std::string_view,
            std::int32_t) override {
    if (session_) NotAllowed("Operation is not allowed when the connection is open.");
    session_ = providers_->Connect(connection_string, interrupt_);
    session_->set_block_storage(storage_.get());
    session_->set_block_limits(limits_);
  }
  void Close() override {
    if (!session_) NotAllowed("Operation is not allowed when the connection is closed.");
    session_.reset();
  }
  bool IsOpen() const override { return session_ != nullptr; }
  void Interrupt() override { interrupt_->Interrupt(); }
  std::shared_ptr<const RecordBlock> Execute(std::string_view statement) override {
    if (!session_) NotAllowed("Operation is not allowed when the connection is closed.");
    try {
      return session_->Query(statement);
    } catch (const AutomationError& e) {
      throw Shortened(e);
    }
  }

 private:
  std::shared_ptr<const ProviderRegistry> providers_;
  std::shared_ptr<BlockStorage> storage_;
  BlockLimits limits_;
  // Shared with the session: Interrupt may come from any thread, and never
  // touches session_.
  const std::shared_ptr<QueryInterrupt> interrupt_ = std::make_shared<QueryInterrupt>();
  std::unique_ptr<DriverSession> session_;
};

class ClientRecordset final : public Recordset {
 public:
  void SetCursorLocation(CursorLocationEnum location) override {
    if (rows_) NotAllowed("Operation is not allowed when the record set is open.");
    location_ = location;
  }
  void Open(std::string_view source, const std::shared_ptr<Connection>& active_connection,
            CursorTypeEnum, LockTypeEnum, std::int32_t) override {
    if (rows_) NotAllowed("Operation is not allowed when the record set is open.");
    if (!active_connection || !active_connection->IsOpen())
      NotAllowed("The connection cannot be used to perform this operation. It is either closed or invalid in this context.");
    rows_ = active_connection->Execute(source);
    connection_ = active_connection;
  }
  void DetachConnection() override { connection_.reset(); }
  bool IsOpen() const override { return rows_ != nullptr; }
  std::shared_ptr<const RecordBlock> Rows() const override { return rows_; }

 private:
  CursorLocationEnum location_ = adUseServer;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<const RecordBlock> rows_;
};

}  // namespace

ProviderDataAccess::ProviderDataAccess(std::shared_ptr<const ProviderRegistry> providers,
                                       std::shared_ptr<BlockStorage> storage, BlockLimits limits)
    : providers_(std::move(providers)), storage_(std::move(storage)), limits_(limits) {}

std::shared_ptr<Connection> ProviderDataAccess::CreateConnection() {
  return std::make_shared<ProviderConnection>(providers_, storage_, limits_);
}

std::shared_ptr<Recordset> ProviderDataAccess::CreateRecordset() {
  return std::make_shared<ClientRecordset>();
}

}  // namespace tarnwick
