#include "platform/bus/errors.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/base/system_error.h"
#include "platform/base/utf8.h"

namespace tarnwick::bus {

Message NewErrorReply(sd_bus_message* call, const AutomationError& error) {
  // No message here: sd-bus would put it first in the body. The body's
  // first string, the description, is the error's message by convention.
  sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(kAutomationErrorName, nullptr);
  sd_bus_message* raw = nullptr;
  Check(sd_bus_message_new_method_error(call, &raw, &e), "sd_bus_message_new_method_error");
  Message reply = Message::Adopt(raw);
  // A database's message may quote anything (a damaged file's bytes); the
  // bus refuses a string that is not UTF-8, and the call would go
  // unanswered.
  Check(sd_bus_message_append(reply.get(), "sissu", ValidUtf8(error.description()).c_str(), error.number(),
                              ValidUtf8(error.source()).c_str(), ValidUtf8(error.help_file()).c_str(),
                              error.help_context()),
        "sd_bus_message_append");
  return reply;
}

Message TryNewErrorReply(sd_bus_message* call, const AutomationError& error) {
  try {
    return NewErrorReply(call, error);
  } catch (const AutomationError&) {
  } catch (const std::bad_alloc&) {
  }
  // The error's own reply could not be built: the caller still gets an
  // answer, a plain one with the same number.
  try {
    return NewErrorReply(call, AutomationError(error.number(), source::kBus,
                                               "The error could not be sent; its text was lost."));
  } catch (const AutomationError&) {
  } catch (const std::bad_alloc&) {
  }
  return {};
}

AutomationError ErrorFromReply(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  const std::string name = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
  const std::string message = e && e->message ? e->message : "";
  if (name == kAutomationErrorName) {
    const char* description = nullptr;
    const char* source = nullptr;
    const char* help_file = nullptr;
    std::int32_t number = 0;
    std::uint32_t help_context = 0;
    sd_bus_message_rewind(reply, 1);
    if (sd_bus_message_read(reply, "sissu", &description, &number, &source, &help_file, &help_context) > 0)
      return AutomationError(number, source, description, help_file, help_context);
    // A malformed body still is an error: keep what the header says.
    return AutomationError(hresult::kUnexpected, name, message);
  }
  std::int32_t number = hresult::kFail;
  const std::string_view n = name;
  if (n == "org.freedesktop.DBus.Error.ServiceUnknown" || n == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      n == "org.freedesktop.DBus.Error.Spawn.ChildExited" || n == "org.freedesktop.DBus.Error.Spawn.ExecFailed")
    number = hresult::kServerUnavailable;
  else if (n == "org.freedesktop.DBus.Error.NoReply" || n == "org.freedesktop.DBus.Error.Timeout" ||
           n == "org.freedesktop.DBus.Error.TimedOut")
    number = hresult::kTimeout;
  else if (n == "org.freedesktop.DBus.Error.UnknownObject" || n == "org.freedesktop.DBus.Error.Disconnected")
    number = hresult::kDisconnected;
  else if (n == "org.freedesktop.DBus.Error.AccessDenied")
    number = hresult::kAccessDenied;
  else if (n == "org.freedesktop.DBus.Error.UnknownMethod" || n == "org.freedesktop.DBus.Error.UnknownInterface")
    number = hresult::kMemberNotFound;
  else if (n == "org.freedesktop.DBus.Error.InvalidArgs")
    number = hresult::kInvalidArg;
  return AutomationError(number, name, message);
}

AutomationError ErrorFromErrno(int negative_errno, const char* what) {
  const int err = -negative_errno;
  if (OutOfDescriptors(err)) return SystemError(source::kBus, what, err);
  std::int32_t number = hresult::kFail;
  if (err == ENOTCONN || err == ECONNRESET || err == EPIPE) number = hresult::kDisconnected;
  else if (err == ETIMEDOUT) number = hresult::kTimeout;
  else if (err == ENOMEM) number = hresult::kOutOfMemory;
  else if (err == EINVAL) number = hresult::kInvalidArg;
  return AutomationError(number, source::kBus, std::string(what) + ": " + std::strerror(err));
}

}  // namespace tarnwick::bus
