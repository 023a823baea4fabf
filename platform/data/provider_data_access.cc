/*
 * Connections made here start closed: Open asks the provider registry for a driver session,
 * Execute passes statements to that session, and Close destroys it. Each connection copies the
 * factory's block limits and shares its providers and storage, so blocks from several connections
 * can land in the same storage. Record sets come from a separate client-side implementation and
 * take nothing from the factory.
 */
#include "platform/data/provider_data_access.h"

#include "platform/base/automation_error.h"
#include "platform/data/client_recordset.h"

namespace tarnwick {
namespace {

class ProviderConnection final : public Connection {
 public:
  ProviderConnection(std::shared_ptr<const ProviderRegistry> providers, std::shared_ptr<BlockStorage> storage,
                     BlockLimits limits)
      : providers_(std::move(providers)), storage_(std::move(storage)), limits_(limits) {}

  void Open(std::string_view connection_string, std::string_view, std::string_view,
            std::int32_t) override {
    if (session_) ThrowNotAllowed("Operation is not allowed when the connection is open.");
    // The interrupt belongs to the connection, not the session, and is never reset. After
    // Interrupt, a Close followed by a new Open still fails, in Connect's stop check. If Connect
    // throws, session_ stays null and the connection still counts as closed.
    session_ = providers_->Connect(connection_string, interrupt_);
    // The session gets a bare pointer. It stays valid because storage_ is declared before session_
    // and is therefore destroyed after it.
    session_->set_block_storage(storage_.get());
    session_->set_block_limits(limits_);
  }
  void Close() override {
    if (!session_) ThrowNotAllowed("Operation is not allowed when the connection is closed.");
    session_.reset();
  }
  bool IsOpen() const override { return session_ != nullptr; }
  void Interrupt() override { interrupt_->Interrupt(); }
  std::shared_ptr<const RecordBlock> Execute(std::string_view statement) override {
    if (!session_) ThrowNotAllowed("Operation is not allowed when the connection is closed.");
    try {
      return session_->Query(statement);
    } catch (const AutomationError& e) {
      throw WithShortDescription(e);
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

}  // namespace

ProviderDataAccess::ProviderDataAccess(std::shared_ptr<const ProviderRegistry> providers,
                                       std::shared_ptr<BlockStorage> storage, BlockLimits limits)
    : providers_(std::move(providers)), storage_(std::move(storage)), limits_(limits) {}

std::shared_ptr<Connection> ProviderDataAccess::CreateConnection() {
  return std::make_shared<ProviderConnection>(providers_, storage_, limits_);
}

std::shared_ptr<Recordset> ProviderDataAccess::CreateRecordset() {
  return NewClientRecordset();
}

}  // namespace tarnwick
