/*
 * Keeps one statement's rows as a shared block whose presence alone means open, so a record set
 * opens once and can outlive its connection; the helpers below raise the refusals and shorten long
 * database messages.
 */
#include "platform/data/client_recordset.h"

#include "platform/base/automation_error.h"
#include "platform/base/error_numbers.h"
#include "platform/base/utf8.h"

namespace tarnwick {
namespace {

constexpr const char* kSource = source::kDataAccess;
constexpr std::size_t kMaxDescription = 1024;

class ClientRecordset final : public Recordset {
 public:
  void SetCursorLocation(CursorLocationEnum location) override {
    if (rows_) ThrowNotAllowed("Operation is not allowed when the record set is open.");
    location_ = location;
  }
  // Cursor type, lock type and options are ignored: the rows are the same whatever is asked.
  void Open(std::string_view source, const std::shared_ptr<Connection>& active_connection,
            CursorTypeEnum, LockTypeEnum, std::int32_t) override {
    if (rows_) ThrowNotAllowed("Operation is not allowed when the record set is open.");
    if (!active_connection || !active_connection->IsOpen())
      ThrowNotAllowed("The connection cannot be used to perform this operation. It is either closed or invalid in this context.");
    // If Execute throws, both members stay null, so the record set is still closed and Open may be
    // tried again.
    rows_ = active_connection->Execute(source);
    connection_ = active_connection;
  }
  // Ends the connection if this was its last reference; IsOpen looks only at rows_ and is
  // unaffected.
  void DetachConnection() override { connection_.reset(); }
  bool IsOpen() const override { return rows_ != nullptr; }
  std::shared_ptr<const RecordBlock> Rows() const override { return rows_; }

 private:
  CursorLocationEnum location_ = adUseServer;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<const RecordBlock> rows_;
};

}  // namespace

std::shared_ptr<Recordset> NewClientRecordset() { return std::make_shared<ClientRecordset>(); }

void ThrowNotAllowed(const char* what) { throw AutomationError(hresult::kNotAllowed, kSource, what); }

AutomationError WithShortDescription(const AutomationError& e) {
  const std::string& text = e.description();
  // Counted in bytes: 1024 pass unchanged, 1025 are shortened.
  if (text.size() <= kMaxDescription) return e;
  return AutomationError(e.number(), e.source(), Utf8Shortened(text, kMaxDescription), e.help_file(), e.help_context());
}

}  // namespace tarnwick
