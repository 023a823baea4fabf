/*
 * Turns the errno value of a failed call into an AutomationError that says which limit was reached
 * and what to release or raise. SystemError picks the HRESULT and the advice; for a full process
 * table it asks DescriptorLimitText for the size of that limit. Whether a budget is set decides
 * both whom the text addresses and which number it quotes.
 */
#include "platform/base/system_error.h"

#include "platform/base/descriptor_budget.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace tarnwick {
namespace {

// The limit that failed: the server's budget, else the process's soft limit.
std::string DescriptorLimitText() {
  if (const std::uint64_t budget = DescriptorBudget()) return "limit of open descriptors (" + std::to_string(budget) + ")";
  rlimit limit{};
  // Without a readable, finite soft limit the text goes without a number rather than print
  // RLIM_INFINITY's huge value.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "limit of open descriptors";
  return "limit of open descriptors (" + std::to_string(limit.rlim_cur) + ")";
}

}  // namespace

bool OutOfDescriptors(int error) noexcept { return error == EMFILE || error == ENFILE; }

AutomationError SystemError(const std::string& source, const std::string& what, int error) {
  // The call's name comes first: EMFILE from memfd_create gives "memfd_create: Too many open
  // files" in the C locale. The last return passes this text on alone.
  const std::string cause = what + ": " + std::strerror(error);
  // Only the server keeps a descriptor budget: any other process is a client.
  if (error == EMFILE && DescriptorBudget() != 0)
    return AutomationError(hresult::kQuotaExceeded, source,
                           "The server has no descriptor left: its " + DescriptorLimitText() +
                               " is reached (" + cause +
                               "). Release objects or lists, or raise the server's descriptor limit "
                               "(LimitNOFILE=, ulimit -Hn).");
  if (error == EMFILE)
    return AutomationError(hresult::kQuotaExceeded, source,
                           "This program has no descriptor left: its " + DescriptorLimitText() +
                               " is reached (" + cause +
                               "). Release record sets or objects it holds, or raise its descriptor limit "
                               "(ulimit -n).");
  if (error == ENFILE)
    return AutomationError(hresult::kQuotaExceeded, source,
                           "The system has no descriptor left: its limit of open files (fs.file-max) is "
                           "reached (" + cause + ").");
  if (error == ENOMEM) return AutomationError(hresult::kOutOfMemory, source, "Not enough memory: " + cause + ".");
  return AutomationError(hresult::kFail, source, cause);
}

}  // namespace tarnwick
