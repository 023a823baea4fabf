#include "server/combo_object.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/bus/errors.h"
#include "server/dispatch_table.h"
#include "server/sink_proxy.h"
#include "server/type_library.h"

namespace tarnwick::server {
namespace {

using bus::Check;

bus::Message NewReturn(sd_bus_message* call) {
  sd_bus_message* raw = nullptr;
  Check(sd_bus_message_new_method_return(call, &raw), "building a reply");
  return bus::Message::Adopt(raw);
}

std::string ReadString(sd_bus_message* m) {
  const char* s = nullptr;
  Check(sd_bus_message_read(m, "s", &s), "reading an argument");
  return s ? s : "";
}

AutomationError BadSignature(sd_bus_message* m) {
  const char* sig = sd_bus_message_get_signature(m, 1);
  return AutomationError(hresult::kInvalidArg, kDispatchSource,
                         std::string("Unexpected argument types (") + (sig ? sig : "") + ") for " +
                             (sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "") + ".");
}

// Reads one variant of Invoke's argument array.
ArgValue ReadVariant(sd_bus_message* m, const char* contents) {
  Check(sd_bus_message_enter_container(m, 'v', contents), "reading an argument");
  ArgValue value;
  const std::string_view sig = contents;
  if (sig == "s" || sig == "o" || sig == "g") {
    const char* s = nullptr;
    Check(sd_bus_message_read_basic(m, sig[0], &s), "reading an argument");
    value = std::string(s ? s : "");
  } else if (sig == "y") {
    std::uint8_t v = 0;
    Check(sd_bus_message_read_basic(m, 'y', &v), "reading an argument");
    value = static_cast<std::int64_t>(v);
  } else if (sig == "n") {
    std::int16_t v = 0;
    Check(sd_bus_message_read_basic(m, 'n', &v), "reading an argument");
    value = static_cast<std::int64_t>(v);
  } else if (sig == "q") {
    std::uint16_t v = 0;
    Check(sd_bus_message_read_basic(m, 'q', &v), "reading an argument");
    value = static_cast<std::int64_t>(v);
  } else if (sig == "i") {
    std::int32_t v = 0;
    Check(sd_bus_message_read_basic(m, 'i', &v), "reading an argument");
    value = static_cast<std::int64_t>(v);
  } else if (sig == "u") {
    std::uint32_t v = 0;
    Check(sd_bus_message_read_basic(m, 'u', &v), "reading an argument");
    value = static_cast<std::int64_t>(v);
  } else if (sig == "x") {
    std::int64_t v = 0;
    Check(sd_bus_message_read_basic(m, 'x', &v), "reading an argument");
    value = v;
  } else if (sig == "b") {
    int v = 0;
    Check(sd_bus_message_read_basic(m, 'b', &v), "reading an argument");
    value = v != 0;
  } else if (sig == "d") {
    double v = 0;
    Check(sd_bus_message_read_basic(m, 'd', &v), "reading an argument");
    value = v;
  } else {
    // Unsigned 64-bit values may not fit; they and containers are kept as
    // "other" and fail the type check of any parameter.
    Check(sd_bus_message_skip(m, contents), "reading an argument");
    value = OtherValue{std::string(sig)};
  }
  Check(sd_bus_message_exit_container(m), "reading an argument");
  return value;
}

}  // namespace

ComboObject::ComboObject(std::uint64_t id, std::string owner, std::string destination,
                         std::shared_ptr<const bool> owner_gone, std::shared_ptr<ADComboDB> combo,
                         std::shared_ptr<bus::BusConnection> bus, RecordFiles& files)
    : path_(kObjectPathPrefix + std::to_string(id)), owner_(std::move(owner)), destination_(std::move(destination)),
      owner_gone_(std::move(owner_gone)), combo_(std::move(combo)), bus_(std::move(bus)), files_(files),
      state_(std::make_shared<std::unique_ptr<bus::StatePageWriter>>()) {
  // A load changes record sets without any call of the owner: publish it
  // before the events tell anyone. The core calls this only while alive.
  combo_->SetChangeListener([state = state_, core = combo_.get()] {
    if (*state) (*state)->Publish(core->AllLoaded());
  });
}

void ComboObject::PublishState() {
  if (*state_) (*state_)->Publish(combo_->AllLoaded());
}

bus::Message ComboObject::StateFile(sd_bus_message* call) {
  if (!sd_bus_message_has_signature(call, "")) throw BadSignature(call);
  if (!*state_) {
    *state_ = std::make_unique<bus::StatePageWriter>();
    PublishState();
  }
  bus::Message reply = NewReturn(call);
  const int fd = (*state_)->fd();  // sd-bus duplicates it into the message
  Check(sd_bus_message_append_basic(reply.get(), 'h', &fd), "building a reply");
  return reply;
}

bus::Message ComboObject::Handle(sd_bus_message* call) {
  // The core keeps itself alive during its operations; this keeps the
  // reference valid for the whole call as well.
  const std::shared_ptr<ADComboDB> combo = combo_;
  const char* interface = sd_bus_message_get_interface(call);
  const std::string_view member = sd_bus_message_get_member(call) ? sd_bus_message_get_member(call) : "";
  const std::string_view iface = interface ? interface : "";
  // A call that may change what ComboList returns publishes the state once
  // it is done, failed or not, and before its reply leaves; Invoke may run
  // any member.
  struct PublishOnExit {
    ComboObject* object;
    ~PublishOnExit() {
      if (object) object->PublishState();
    }
  } publish{(iface == kComboInterface && member != "ComboList") || (iface == kDispatchInterface && member == "Invoke")
                ? this
                : nullptr};

  if (iface == kComboInterface) {
    if (member == "Init") {
      if (!sd_bus_message_has_signature(call, "i")) throw BadSignature(call);
      std::int32_t dmy = 0;
      Check(sd_bus_message_read(call, "i", &dmy), "reading an argument");
      combo->Init(dmy);
      return NewReturn(call);
    }
    if (member == "AddComboList") {
      const bool four = sd_bus_message_has_signature(call, "ssss");
      if (!four && !sd_bus_message_has_signature(call, "sssss")) throw BadSignature(call);
      std::string a = ReadString(call), b = ReadString(call), c = ReadString(call), d = ReadString(call);
      std::string e = four ? std::string() : ReadString(call);
      combo->AddComboList(std::move(a), std::move(b), std::move(c), std::move(d), std::move(e));
      return NewReturn(call);
    }
    if (member == "Refresh") {
      const bool none = sd_bus_message_has_signature(call, "");
      if (!none && !sd_bus_message_has_signature(call, "s")) throw BadSignature(call);
      combo->Refresh(none ? std::string() : ReadString(call));
      return NewReturn(call);
    }
    if (member == "ComboList") {
      if (!sd_bus_message_has_signature(call, "s")) throw BadSignature(call);
      return ComboList(call, ReadString(call), false);
    }
  } else if (iface == kDispatchInterface) {
    if (member == "GetIDsOfNames") return GetIDsOfNames(call);
    if (member == "Invoke") return Invoke(call);
  } else if (iface == kStateInterface) {
    if (member == "StateFile") return StateFile(call);
  } else if (iface == kConnectionPointInterface) {
    if (member == "Advise") return Advise(call);
    if (member == "Unadvise") {
      if (!sd_bus_message_has_signature(call, "u")) throw BadSignature(call);
      std::uint32_t cookie = 0;
      Check(sd_bus_message_read(call, "u", &cookie), "reading an argument");
      combo->Unadvise(cookie);
      return NewReturn(call);
    }
  } else if (iface == kIntrospectableInterface && member == "Introspect") {
    bus::Message reply = NewReturn(call);
    Check(sd_bus_message_append(reply.get(), "s", IntrospectionDocument(ObjectInterfaces()).c_str()),
          "building a reply");
    return reply;
  }
  throw AutomationError(dispresult::kMemberNotFound, kDispatchSource,
                        "Member not found: " + std::string(iface) + "." + std::string(member) + ".");
}

bus::Message ComboObject::ComboList(sd_bus_message* call, const std::string& name, bool as_variant) {
  const std::shared_ptr<Recordset> rs = combo_->ComboList(name);
  // A record set that was never opened (its load failed) has no rows to
  // hand out; the client gets the null reference for it.
  const std::shared_ptr<const RecordBlock> rows = rs ? rs->Rows() : nullptr;
  bus::Message reply = NewReturn(call);
  sd_bus_message* m = reply.get();
  if (as_variant) {
    Check(sd_bus_message_open_container(m, 'a', "v"), "building a reply");
    Check(sd_bus_message_open_container(m, 'v', "ah"), "building a reply");
  }
  Check(sd_bus_message_open_container(m, 'a', "h"), "building a reply");
  if (rows) {
    const int fd = files_.FileFor(rows);  // sd-bus duplicates it into the message
    Check(sd_bus_message_append_basic(m, 'h', &fd), "building a reply");
  }
  Check(sd_bus_message_close_container(m), "building a reply");
  if (as_variant) {
    Check(sd_bus_message_close_container(m), "building a reply");
    Check(sd_bus_message_close_container(m), "building a reply");
  }
  return reply;
}

bus::Message ComboObject::GetIDsOfNames(sd_bus_message* call) {
  if (!sd_bus_message_has_signature(call, "as")) throw BadSignature(call);
  std::vector<std::string> names;
  Check(sd_bus_message_enter_container(call, 'a', "s"), "reading an argument");
  for (;;) {
    const char* s = nullptr;
    const int r = Check(sd_bus_message_read_basic(call, 's', &s), "reading an argument");
    if (r == 0) break;
    names.emplace_back(s);
  }
  Check(sd_bus_message_exit_container(call), "reading an argument");
  const std::vector<std::int32_t> ids = server::GetIDsOfNames(names);
  bus::Message reply = NewReturn(call);
  Check(sd_bus_message_append_array(reply.get(), 'i', ids.data(), ids.size() * sizeof(std::int32_t)),
        "building a reply");
  return reply;
}

bus::Message ComboObject::Invoke(sd_bus_message* call) {
  if (!sd_bus_message_has_signature(call, "iqavai")) throw BadSignature(call);
  std::int32_t id = 0;
  std::uint16_t flags = 0;
  Check(sd_bus_message_read(call, "iq", &id, &flags), "reading an argument");
  std::vector<ArgValue> args;
  Check(sd_bus_message_enter_container(call, 'a', "v"), "reading an argument");
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    const int r = Check(sd_bus_message_peek_type(call, &type, &contents), "reading an argument");
    if (r == 0) break;
    args.push_back(ReadVariant(call, contents));
  }
  Check(sd_bus_message_exit_container(call), "reading an argument");
  const void* named_raw = nullptr;
  std::size_t named_size = 0;
  Check(sd_bus_message_read_array(call, 'i', &named_raw, &named_size), "reading an argument");
  std::vector<std::int32_t> named(named_size / sizeof(std::int32_t));
  if (named_size) std::memcpy(named.data(), named_raw, named.size() * sizeof(std::int32_t));

  const ResolvedCall r = ResolveInvoke(id, flags, args, named);
  const std::shared_ptr<ADComboDB> combo = combo_;
  switch (r.member->dispid) {
    case dispid::kInit:
      combo->Init(r.Int32(0));
      break;
    case dispid::kAddComboList:
      combo->AddComboList(r.String(0), r.String(1), r.String(2), r.String(3), r.String(4));
      break;
    case dispid::kRefresh:
      combo->Refresh(r.String(0));
      break;
    case dispid::kComboList:
      return ComboList(call, r.String(0), true);
  }
  bus::Message reply = NewReturn(call);
  Check(sd_bus_message_open_container(reply.get(), 'a', "v"), "building a reply");
  Check(sd_bus_message_close_container(reply.get()), "building a reply");
  return reply;
}

bus::Message ComboObject::Advise(sd_bus_message* call) {
  if (!sd_bus_message_has_signature(call, "o")) throw BadSignature(call);
  const char* path = nullptr;
  Check(sd_bus_message_read(call, "o", &path), "reading an argument");
  // The sink lives on the caller's own connection; the caller is the owner.
  auto cookie = std::make_shared<std::uint32_t>(0);
  std::weak_ptr<ADComboDB> weak = combo_;
  EventLoop& loop = bus_->loop();
  auto sink = std::make_shared<SinkProxy>(bus_, destination_, path, owner_gone_, [weak, cookie, &loop] {
    loop.Post([weak, cookie] {
      if (auto combo = weak.lock()) {
        try {
          combo->Unadvise(*cookie);
        } catch (...) {
          // Already unadvised by its client.
        }
      }
    });
  });
  *cookie = combo_->Advise(std::move(sink));
  bus::Message reply = NewReturn(call);
  Check(sd_bus_message_append(reply.get(), "u", *cookie), "building a reply");
  return reply;
}

}  // namespace tarnwick::server
