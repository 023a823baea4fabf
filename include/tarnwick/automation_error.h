// tarnwick::AutomationError (also tarnwick::client::AutomationError): every
// failure Tarnwick reports, with the five fields automation clients expect
// (number, source, description, help file, help context), carried unchanged
// from where the failure arises to the application: the client library
// throws what the server raised, and failures that arise in the client
// itself (the server is gone, a reply cannot be read) use the same numbers
// the server would. The numbers and sources are named in <tarnwick/errors.h>.
//
// Descriptions never contain a connection string or a password.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tarnwick/export.h"

namespace tarnwick {

class TARNWICK_CLIENT_API AutomationError : public std::runtime_error {
 public:
  AutomationError(std::int32_t number, std::string source, std::string description, std::string help_file = {},
                  std::uint32_t help_context = 0);
  AutomationError(const AutomationError&) = default;
  AutomationError& operator=(const AutomationError&) = default;
  ~AutomationError() override;

  std::int32_t number() const noexcept { return number_; }
  const std::string& source() const noexcept { return source_; }
  const std::string& description() const noexcept { return description_; }
  const std::string& help_file() const noexcept { return help_file_; }
  std::uint32_t help_context() const noexcept { return help_context_; }
  // "0x80040E14" style rendering of the number.
  std::string HexNumber() const;

 private:
  std::int32_t number_;
  std::string source_;
  std::string description_;
  std::string help_file_;
  std::uint32_t help_context_;
};

namespace client {
using tarnwick::AutomationError;
}  // namespace client

}  // namespace tarnwick
