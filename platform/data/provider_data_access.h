// ProviderDataAccess: the real data-access layer. Its Connection opens a
// driver session chosen by the connection string's provider; its Recordset
// reads every row of a statement into a RecordBlock at Open (a client-side,
// static, read-only cursor) and keeps nothing of the connection once
// detached. Single-threaded, like its callers.
#pragma once

#include <memory>

#include "platform/data/data_access.h"
#include "platform/data/driver.h"

namespace tarnwick {

class ProviderDataAccess final : public DataAccess {
 public:
  // Record sets are laid out in `storage` (the heap when null), each within
  // `limits`.
  explicit ProviderDataAccess(std::shared_ptr<const ProviderRegistry> providers,
                              std::shared_ptr<BlockStorage> storage = nullptr, BlockLimits limits = {});
  std::shared_ptr<Connection> CreateConnection() override;
  std::shared_ptr<Recordset> CreateRecordset() override;

 private:
  std::shared_ptr<const ProviderRegistry> providers_;
  std::shared_ptr<BlockStorage> storage_;
  BlockLimits limits_;
};

}  // namespace tarnwick
