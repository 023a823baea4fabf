#include "server/combo_object.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/utf8.h"
#include "platform/bus/errors.h"
#include "platform/protocol/interface_xml.h"
#include "server/dispatch_table.h"
#include "server/sink_proxy.h"
#include "server/type_library.h"

namespace tarnwick::server {
namespace {

using bus::Check;

// One basic value of D-Bus type `type`, read as the C type sd-bus uses for it.
template <typename Wire>
Wire ReadBasic(sd_bus_message* m, char type) {
  Wire v{};
  Check(sd_bus_message_read_basic(m, type, &v), "reading an argument");
  return v;
}

// Reads the arguments of a typed call of a dual-interface member (each "s"
// or "i"), as Invoke would have resolved them: omitted optional ones empty.
ResolvedCall ReadArgs(const protocol::Member& member, sd_bus_message* m) {
  const char* sig = sd_bus_message_get_signature(m, 1);
  const std::size_t given = protocol::ArgumentsIn(member, sig ? sig : "");
  ResolvedCall call{&member, {}};
  for (std::size_t i = 0; i < member.in.size(); ++i) {
    if (i >= given) {
      call.args.emplace_back(std::monostate{});
    } else if (member.in[i].type == "i") {
      call.args.emplace_back(ReadBasic<std::int32_t>(m, 'i'));
    } else {
      const char* v = ReadBasic<const char*>(m, 's');
      call.args.emplace_back(std::string(v ? v : ""));
    }
  }
  return call;
}

// Reads one variant of Invoke's argument array.
ArgValue ReadVariant(sd_bus_message* m, const char* contents) {
  Check(sd_bus_message_enter_container(m, 'v', contents), "reading an argument");
  ArgValue value;
  const std::string_view sig = contents;
  const char type = sig.size() == 1 ? sig[0] : '\0';
  if (type == 's' || type == 'o' || type == 'g') {
    const char* s = ReadBasic<const char*>(m, type);
    value = std::string(s ? s : "");
  } else if (type == 'y') {
    value = std::int64_t{ReadBasic<std::uint8_t>(m, type)};
  } else if (type == 'n') {
    value = std::int64_t{ReadBasic<std::int16_t>(m, type)};
  } else if (type == 'q') {
    value = std::int64_t{ReadBasic<std::uint16_t>(m, type)};
  } else if (type == 'i') {
    value = std::int64_t{ReadBasic<std::int32_t>(m, type)};
  } else if (type == 'u') {
    value = std::int64_t{ReadBasic<std::uint32_t>(m, type)};
  } else if (type == 'x') {
    value = ReadBasic<std::int64_t>(m, type);
  } else if (type == 'b') {
    value = ReadBasic<int>(m, type) != 0;
  } else if (type == 'd') {
    value = ReadBasic<double>(m, type);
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

ComboObject::ComboObject(std::string path, std::string owner, std::string destination,
                         std::shared_ptr<const std::atomic<bool>> owner_gone, std::shared_ptr<ADComboDB> combo,
                         std::shared_ptr<bus::BusConnection> bus, RecordFiles& files)
    : path_(std::move(path)), owner_(std::move(owner)), destination_(std::move(destination)),
      owner_gone_(std::move(owner_gone)), combo_(std::move(combo)), bus_(std::move(bus)), files_(files),
      state_(std::make_shared<std::unique_ptr<bus::StatePageWriter>>()) {
  // A load changes record sets without any call of the owner: publish it
  // before the events tell anyone. The core calls this only while alive.
  combo_->SetChangeListener([state = state_, core = combo_.get()] {
    if (*state) (*state)->Publish(core->AllLoaded() && core->EveryListHasRows());
  });
  // A pass that the timer started has nobody to answer: an owner that asked
  // hears of its failure by a signal sent to it alone. Sent, not awaited.
  combo_->SetLoadFailureListener([watch = watch_failures_, bus = std::weak_ptr<bus::BusConnection>(bus_),
                                  path = path_, destination = destination_](const std::string& list,
                                                                            const AutomationError& e) {
    const auto conn = bus.lock();
    if (!*watch || !conn || !conn->IsOpen()) return;
    try {
      const bus::Message signal = bus::NewSignal(conn->get(), destination.c_str(), path.c_str(),
                                                 protocol::kLoadStatusInterface, protocol::kLoadFailed.name);
      Check(sd_bus_message_append(signal.get(), protocol::Signature(protocol::kLoadFailed.out).c_str(),
                                  ValidUtf8(list).c_str(), e.number(), ValidUtf8(e.source()).c_str(),
                                  ValidUtf8(e.description()).c_str()),
            "building a signal");
      conn->Send(signal);
    } catch (...) {
      // The owner has gone, or no memory: the log line still tells.
    }
  });
}

void ComboObject::PublishState() {
  if (*state_) (*state_)->Publish(combo_->AllLoaded() && combo_->EveryListHasRows());
}

bus::Message ComboObject::Handle(const Route& route, sd_bus_message* call) {
  // The core keeps itself alive during its operations; this keeps the
  // reference valid for the whole call as well.
  const std::shared_ptr<ADComboDB> combo = combo_;
  // A call that may change what ComboList returns publishes the state once
  // it is done, failed or not, and before its reply leaves.
  struct PublishOnExit {
    ComboObject* object;
    ~PublishOnExit() {
      if (object) object->PublishState();
    }
  } publish{route.publishes ? this : nullptr};

  const protocol::Member& member = *route.member;
  const ResolvedCall args = route.interface == &protocol::kCombo ? ReadArgs(member, call) : ResolvedCall{&member, {}};
  bus::Message reply = bus::NewMethodReturn(call);
  (this->*route.object)(Call{call, &args, reply.get()});
  return reply;
}

void ComboObject::WatchChangesWith(std::shared_ptr<WatchedDatabases> watches, WatchedDatabases::Post post) {
  watches_ = std::move(watches);
  post_ = std::move(post);
}

void ComboObject::Init(const Call& c) {
  combo_->Init(c.args->Int32(0));
  // A new registry: the lists that were watched are gone.
  watched_.clear();
}

void ComboObject::AddComboList(const Call& c) {
  const ResolvedCall& a = *c.args;
  // The watch keys are the server's: the database never sees them.
  WatchSplit split = SplitWatchOptions(a.String(0));
  std::unique_ptr<WatchedDatabases::Subscription> watch;
  if (split.options.watched()) {
    if (!watches_)
      throw AutomationError(hresult::kInvalidArg, kDispatchSource,
                            "AddComboList: this server cannot watch databases for changes.");
    // Before the list is kept, so that a refusal leaves the object as it
    // was; a change that comes meanwhile only marks the list once it is there.
    watch = WatchedDatabases::Watch(watches_, split.connection, split.options, post_,
                                    [combo = std::weak_ptr<ADComboDB>(combo_), name = a.String(1)] {
                                      if (const auto core = combo.lock()) core->RefreshAfterChange(name);
                                    });
  }
  const std::size_t before = combo_->ListCount();
  combo_->AddComboList(std::move(split.connection), a.String(1), a.String(2), a.String(3), a.String(4));
  // A name registered already keeps its first registration, unwatched or not.
  if (watch && combo_->ListCount() > before) watched_.push_back(std::move(watch));
}

void ComboObject::Refresh(const Call& c) { combo_->Refresh(c.args->String(0)); }

void ComboObject::ComboList(const Call& c) {
  // A ComboList with lists still to load runs a pass, which waits on the
  // sinks inside the loop: one more level of stack for each such call nested
  // in another's wait (a client whose handlers call back, or whose sink never
  // answers while it goes on calling). Past the bound it is refused rather
  // than queued: the nested call is often what the outer wait's handler is
  // waiting for, so queuing it would hold both until the sink timeout.
  if (!combo_->AllLoaded() && bus_->loop().TooDeepToWait())
    throw AutomationError(hresult::kNestedTooDeep, kDispatchSource,
                          "ComboList would load lists " + std::to_string(EventLoop::kMaxNesting) +
                              " nested event deliveries deep, each awaiting a sink's answer; retry once they "
                              "have been answered.");
  const std::optional<FileSlice> found = SliceOf(combo_->ComboList(c.args->String(0)));
  Check(sd_bus_message_open_container(c.reply, 'a', protocol::kRecordsetEntry), "building a reply");
  if (found) {
    const FileSlice& slice = *found;  // sd-bus duplicates the descriptor into the message
    const std::uint64_t offset = slice.offset, size = slice.size;
    Check(sd_bus_message_open_container(c.reply, 'r', protocol::kRecordsetFields), "building a reply");
    Check(sd_bus_message_append_basic(c.reply, 'h', &slice.fd), "building a reply");
    Check(sd_bus_message_append_basic(c.reply, 't', &offset), "building a reply");
    Check(sd_bus_message_append_basic(c.reply, 't', &size), "building a reply");
    Check(sd_bus_message_close_container(c.reply), "building a reply");
  }
  Check(sd_bus_message_close_container(c.reply), "building a reply");
}

std::optional<FileSlice> ComboObject::SliceOf(const std::shared_ptr<Recordset>& rs) {
  // A record set that was never opened (its load failed) has no rows to
  // hand out; the client gets the null reference for it.
  const std::shared_ptr<const RecordBlock> rows = rs ? rs->Rows() : nullptr;
  if (!rows) return std::nullopt;
  return files_.FileFor(rows);
}

void ComboObject::GetIDsOfNames(const Call& c) {
  std::vector<std::string> names;
  Check(sd_bus_message_enter_container(c.message, 'a', "s"), "reading an argument");
  for (;;) {
    const char* s = nullptr;
    const int r = Check(sd_bus_message_read_basic(c.message, 's', &s), "reading an argument");
    if (r == 0) break;
    names.emplace_back(s);
  }
  Check(sd_bus_message_exit_container(c.message), "reading an argument");
  const std::vector<std::int32_t> ids = server::GetIDsOfNames(names);
  Check(sd_bus_message_append_array(c.reply, 'i', ids.data(), ids.size() * sizeof(std::int32_t)),
        "building a reply");
}

void ComboObject::Invoke(const Call& c) {
  sd_bus_message* m = c.message;
  std::int32_t id = 0;
  std::uint16_t flags = 0;
  Check(sd_bus_message_read(m, "iq", &id, &flags), "reading an argument");
  std::vector<ArgValue> args;
  Check(sd_bus_message_enter_container(m, 'a', "v"), "reading an argument");
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    const int r = Check(sd_bus_message_peek_type(m, &type, &contents), "reading an argument");
    if (r == 0) break;
    args.push_back(ReadVariant(m, contents));
  }
  Check(sd_bus_message_exit_container(m), "reading an argument");
  const void* named_raw = nullptr;
  std::size_t named_size = 0;
  Check(sd_bus_message_read_array(m, 'i', &named_raw, &named_size), "reading an argument");
  std::vector<std::int32_t> named(named_size / sizeof(std::int32_t));
  if (named_size) std::memcpy(named.data(), named_raw, named.size() * sizeof(std::int32_t));

  const ResolvedCall resolved = ResolveInvoke(id, flags, args, named);
  const Route* route = FindRoute(Target::kObject, resolved.member);
  if (!route || !route->object) throw AutomationError(hresult::kMemberNotFound, kDispatchSource, "Member not found.");
  // The member's out-arguments, each as one variant of the result array.
  const std::string out = protocol::Signature(resolved.member->out);
  Check(sd_bus_message_open_container(c.reply, 'a', "v"), "building a reply");
  if (!out.empty()) Check(sd_bus_message_open_container(c.reply, 'v', out.c_str()), "building a reply");
  (this->*route->object)(Call{m, &resolved, c.reply});
  if (!out.empty()) Check(sd_bus_message_close_container(c.reply), "building a reply");
  Check(sd_bus_message_close_container(c.reply), "building a reply");
}

void ComboObject::Advise(const Call& c) {
  const char* path = nullptr;
  Check(sd_bus_message_read(c.message, "o", &path), "reading an argument");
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
  Check(sd_bus_message_append(c.reply, "u", *cookie), "building a reply");
}

void ComboObject::Unadvise(const Call& c) {
  std::uint32_t cookie = 0;
  Check(sd_bus_message_read(c.message, "u", &cookie), "reading an argument");
  combo_->Unadvise(cookie);
}

void ComboObject::StateFile(const Call& c) {
  if (!*state_) {
    *state_ = std::make_unique<bus::StatePageWriter>();
    PublishState();
  }
  const int fd = (*state_)->fd();  // sd-bus duplicates it into the message
  Check(sd_bus_message_append_basic(c.reply, 'h', &fd), "building a reply");
}

void ComboObject::WatchLoadFailures(const Call& c) {
  int enable = 0;
  Check(sd_bus_message_read(c.message, "b", &enable), "reading an argument");
  *watch_failures_ = enable != 0;
}

void ComboObject::Introspect(const Call& c) {
  Check(sd_bus_message_append(c.reply, "s", protocol::IntrospectionDocument(protocol::kObjectInterfaces).c_str()),
        "building a reply");
}

}  // namespace tarnwick::server
