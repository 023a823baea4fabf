// The public face of the client library: each public class holds its
// internal counterpart (client/) behind a pointer, and every entry point
// turns the internal tarnwick::AutomationError into the public one, so that
// no internal type crosses the library's boundary in either direction.
#include <exception>
#include <utility>

#include "client/combo_db.h"
#include "client/recordset.h"
#include "client/session.h"
#include "platform/base/automation_error.h"
#include "platform/records/data_type.h"
#include "platform/records/record_cursor.h"
#include "platform/records/variant.h"
#include "tarnwick/automation_error.h"
#include "tarnwick/combo_db.h"
#include "tarnwick/field_value.h"
#include "tarnwick/recordset.h"
#include "tarnwick/session.h"

namespace tarnwick::client {
namespace {

// Runs `f`, rethrowing an internal error as the public one.
template <typename F>
decltype(auto) Public(F&& f) {
  // Only the internal error type is caught; anything else `f` throws, such as std::bad_alloc,
  // passes through unchanged. The decltype(auto) return type hands back exactly what `f` returns,
  // void included, so one wrapper serves getters and commands alike.
  try {
    return std::forward<F>(f)();
  } catch (const tarnwick::AutomationError& e) {
    // Inside this namespace the unqualified name is the public class; the caught type needs its
    // full `tarnwick::` name to mean the internal one.
    throw AutomationError(e.number(), e.source(), e.description(), e.help_file(), e.help_context());
  }
}

// The reverse, for the application's event handlers: the server receives a
// public error the handler threw with its own fields.
template <typename F>
auto Internal(F f) {
  // The closure owns `f`, because it is kept and called long after the registering call has
  // returned. It is also a real callable even when `f` is an empty std::function, so a caller for
  // whom "empty" has a meaning must test for it before wrapping.
  return [f = std::move(f)](auto&&... args) {
    try {
      f(std::forward<decltype(args)>(args)...);
    } catch (const AutomationError& e) {
      // Event handlers run while the reply to the server is being built (OnSinkMessage), so the
      // error has to be the internal type by then for its number and texts to travel back as they
      // are.
      throw tarnwick::AutomationError(e.number(), e.source(), e.description(), e.help_file(), e.help_context());
    }
  };
}

// The braces fill kind, integer, real and bytes in that order, and a value uses one slot at most:
// a true boolean becomes {kBoolean, 1, 0, {}}. Text and binary are copied into a string of their
// own, so a FieldValue stays valid after the row it was read from is gone.
FieldValue FromVariant(const Variant& v) {
  using K = Variant::Kind;
  using P = FieldValue::Kind;
  switch (v.kind()) {
    case K::kNull: return {};
    case K::kInt64: return {P::kInt64, v.AsInt64(), 0, {}};
    case K::kDouble: return {P::kDouble, 0, v.AsDouble(), {}};
    case K::kBoolean: return {P::kBoolean, v.AsBoolean() ? 1 : 0, 0, {}};
    case K::kTimestamp: return {P::kTimestamp, v.AsTimestamp(), 0, {}};
    case K::kText: return {P::kText, 0, 0, std::string(v.AsBytes())};
    case K::kBinary: return {P::kBinary, 0, 0, std::string(v.AsBytes())};
  }
  // Reached only by a kind outside the enumeration, which reads as null.
  return {};
}

// The inverse of FromVariant. FieldValue::ToString goes through it, so that public values are
// formatted by the same code as internal ones.
Variant ToVariant(const FieldValue& v) {
  using K = FieldValue::Kind;
  switch (v.kind()) {
    case K::kNull: return {};
    case K::kInt64: return Variant::Int64(v.AsInt64());
    case K::kDouble: return Variant::Double(v.AsDouble());
    case K::kBoolean: return Variant::Boolean(v.AsBoolean());
    case K::kTimestamp: return Variant::Timestamp(v.AsTimestamp());
    case K::kText: return Variant::Text(v.AsBytes());
    case K::kBinary: return Variant::Binary(v.AsBytes());
  }
  return {};
}

// The C++ type of each returned expression selects the conversion to DispArg, so the comparison
// and the cast matter. Without the cast, a kInt32 argument would be converted just like a kInt64
// one, and the type that reaches the server would change with it.
internal::DispArg ToDispArg(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kBoolean: return a.integer() != 0;
    case Arg::Kind::kInt32: return static_cast<std::int32_t>(a.integer());
    case Arg::Kind::kInt64: return a.integer();
    case Arg::Kind::kDouble: return a.real();
    case Arg::Kind::kText: return a.text();
    case Arg::Kind::kTextList: return a.texts();
  }
  return a.text();
}

}  // namespace

// AutomationError

AutomationError::AutomationError(std::int32_t number, std::string source, std::string description,
                                 std::string help_file, std::uint32_t help_context)
    : std::runtime_error(description),
      number_(number),
      source_(std::move(source)),
      description_(std::move(description)),
      help_file_(std::move(help_file)),
      help_context_(help_context) {}

AutomationError::~AutomationError() = default;

std::string AutomationError::HexNumber() const {
  // A throwaway internal error carrying just the number, so that both classes print it the same
  // way.
  return tarnwick::AutomationError(number_, {}, {}).HexNumber();
}

// FieldValue

std::string FieldValue::ToString() const { return ToVariant(*this).ToString(); }

// Recordset

struct Recordset::Impl {
  // Held by every copy of the public Recordset through the shared Impl, so copies also share the
  // current row: MoveNext on one moves them all.
  std::shared_ptr<internal::Recordset> rows;

  // A cursor of its own on `row`, so that reading a row neither depends on
  // nor moves the record set's navigation.
  RecordCursor At(std::int64_t row) const {
    RecordCursor c(rows->Block());
    // Rows are counted from 0 here but positions from 1, so row 0 is position 1.
    c.SetAbsolutePosition(row + 1);
    return c;
  }
};

Recordset::Recordset(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recordset::~Recordset() = default;
Recordset::Recordset(const Recordset&) = default;
Recordset& Recordset::operator=(const Recordset&) = default;

Recordset::iterator Recordset::begin() const { return iterator(impl_, 0); }
// One past the last row: with three rows the iterator visits 0, 1 and 2 and stops at 3. An empty
// record set has begin and end both at 0.
Recordset::iterator Recordset::end() const { return iterator(impl_, RecordCount()); }

// Each access makes a new cursor through Impl::At, so rows can be read in any order while the
// application navigates the same record set.
FieldValue Recordset::Row::operator[](std::size_t field) const {
  return Public([&] { return FromVariant(rows_->At(row_).Value(field)); });
}
FieldValue Recordset::Row::operator[](std::string_view field) const {
  return Public([&] { return FromVariant(rows_->At(row_).Value(field)); });
}

bool IsBinaryType(std::uint16_t type) { return tarnwick::IsBinaryType(static_cast<DataType>(type)); }
bool IsDateType(std::uint16_t type) { return IsTimestampType(static_cast<DataType>(type)); }

std::string TypeName(std::uint16_t type) { return std::string(DataTypeName(static_cast<DataType>(type))); }

std::shared_ptr<Recordset> Recordset::FromFile(int fd) {
  return Public([&] {
    // Impl is an aggregate without a constructor; make_shared can build it from the record set
    // because C++20 allows parenthesised aggregate initialisation.
    return std::make_shared<Recordset>(std::make_shared<Impl>(internal::Recordset::FromFile(fd)));
  });
}

std::shared_ptr<Recordset> Recordset::FromFile(int fd, std::uint64_t offset, std::uint64_t size) {
  return Public([&] {
    // The braces name a byte range of the file, since one file may hold the blocks of several
    // record sets.
    return std::make_shared<Recordset>(std::make_shared<Impl>(internal::Recordset::FromFile({fd, offset, size})));
  });
}

std::int64_t Recordset::RecordCount() const { return impl_->rows->RecordCount(); }
std::size_t Recordset::FieldCount() const { return impl_->rows->FieldCount(); }

namespace {
// Throws the internal error, so it must be called inside Public. The bound is exclusive: with
// three fields, index 3 throws. The reference points into `rows`, and the callers take a value out
// of it before returning.
const FieldInfo& FieldAt(const internal::Recordset& rows, std::size_t i) {
  if (i >= rows.FieldCount())
    throw tarnwick::AutomationError(hresult::kNoSuchField, source::kRecordset, "The field index is out of range.");
  return rows.Field(i);
}
}  // namespace

std::string Recordset::FieldName(std::size_t i) const {
  return Public([&] { return std::string(FieldAt(*impl_->rows, i).name); });
}
std::uint16_t Recordset::FieldType(std::size_t i) const {
  return Public([&] { return static_cast<std::uint16_t>(FieldAt(*impl_->rows, i).type); });
}
std::uint32_t Recordset::FieldDefinedSize(std::size_t i) const {
  return Public([&] { return FieldAt(*impl_->rows, i).defined_size; });
}
bool Recordset::FieldNullable(std::size_t i) const {
  return Public([&] { return FieldAt(*impl_->rows, i).nullable; });
}
std::optional<std::size_t> Recordset::FieldIndex(std::string_view name) const {
  return impl_->rows->Block()->FieldIndex(name);
}
int Recordset::FileDescriptor() const { return impl_->rows->FileDescriptor(); }
std::uint64_t Recordset::FileOffset() const { return impl_->rows->FileOffset(); }
std::uint64_t Recordset::FileSize() const { return impl_->rows->FileSize(); }

// Gives direct access to a whole column without copying. The pointers lead into the record set's
// own block, so they are valid only while that record set is kept alive.
ColumnData Recordset::Column(std::size_t i) const {
  return Public([&] {
    const FieldInfo& f = FieldAt(*impl_->rows, i);
    const RecordBlock& b = *impl_->rows->Block();
    const block::ColumnDesc& d = b.Descriptor(i);
    // The descriptor's offsets count from the start of the block, so each one is added to this
    // address.
    const auto* base = reinterpret_cast<const char*>(b.bytes().data());
    // Zeroed first: the pointers that don't belong to the column's storage stay null, and
    // `storage` tells the reader which ones are set.
    ColumnData c{};
    c.type = static_cast<std::uint16_t>(f.type);
    c.rows = static_cast<std::int64_t>(b.row_count());
    // Stays null for a column without nulls, so a reader must test the pointer before looking up a
    // row in it.
    if (d.flags & block::kColumnHasNulls) c.nulls = reinterpret_cast<const unsigned char*>(base + d.nulls_offset);
    switch (f.storage) {
      case Storage::kInt64:
        c.storage = ColumnStorage::kInt64;
        c.int64s = b.Int64Column(i).data();
        break;
      case Storage::kFloat64:
        c.storage = ColumnStorage::kFloat64;
        c.float64s = b.Float64Column(i).data();
        break;
      case Storage::kBytes:
        c.storage = ColumnStorage::kBytes;
        c.offsets = base + d.values_offset;
        // Offsets are stored in 32 or 64 bits, and a reader must step by this width: offset number
        // 5 starts at byte 20 with width 4, at byte 40 with width 8.
        c.offset_width = d.storage == block::kStorageBytes32 ? 4 : 8;
        c.heap = base + d.data_offset;
        break;
    }
    return c;
  });
}
bool Recordset::IsBOF() const { return impl_->rows->IsBOF(); }
bool Recordset::IsEOF() const { return impl_->rows->IsEOF(); }
void Recordset::MoveFirst() { Public([&] { impl_->rows->MoveFirst(); }); }
void Recordset::MoveNext() { Public([&] { impl_->rows->MoveNext(); }); }
void Recordset::MovePrevious() { Public([&] { impl_->rows->MovePrevious(); }); }
void Recordset::MoveLast() { Public([&] { impl_->rows->MoveLast(); }); }
std::int64_t Recordset::AbsolutePosition() const { return impl_->rows->AbsolutePosition(); }
FieldValue Recordset::Value(std::size_t field) const {
  return Public([&] { return FromVariant(impl_->rows->Value(field)); });
}
FieldValue Recordset::Value(std::string_view field) const {
  return Public([&] { return FromVariant(impl_->rows->Value(field)); });
}

namespace {

// A null record set is a legitimate answer and must stay null. Wrapped, it would look like a valid
// object whose methods dereference a null pointer.
std::shared_ptr<Recordset> Wrap(std::shared_ptr<internal::Recordset> rows) {
  if (!rows) return nullptr;
  return std::make_shared<Recordset>(std::make_shared<Recordset::Impl>(std::move(rows)));
}

}  // namespace

// ComboDB

struct ComboDB::Impl {
  // Sole owner: destroying the public object destroys the internal one, which sends the server a
  // Release unless that was done before or the server has gone.
  std::unique_ptr<internal::ComboDB> object;
};

ComboDB::ComboDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can delete Impl only where Impl is a complete type.
ComboDB::~ComboDB() = default;

void ComboDB::Init(std::int32_t pDmy) { Public([&] { impl_->object->Init(pDmy); }); }
void ComboDB::AddComboList(const std::string& connectstring, const std::string& tableorquery,
                           const std::string& columnvisible, const std::string& columnItemData,
                           const std::string& wherepart) {
  Public([&] { impl_->object->AddComboList(connectstring, tableorquery, columnvisible, columnItemData, wherepart); });
}
// The internal side makes one call per entry and waits for them together, then throws the first
// error in list order. An error therefore does not mean that the other entries were not added.
void ComboDB::AddComboLists(const std::vector<ListToAdd>& lists) {
  std::vector<internal::ListToAdd> inner;
  inner.reserve(lists.size());
  for (const ListToAdd& l : lists)
    inner.push_back({l.connectstring, l.tableorquery, l.columnvisible, l.columnItemData, l.wherepart});
  Public([&] { impl_->object->AddComboLists(inner); });
}
void ComboDB::Refresh(const std::string& tableorquery) { Public([&] { impl_->object->Refresh(tableorquery); }); }

// May be answered from kept rows without a call, as long as the server's state page shows no
// change. Null means that the server answered with no record set.
std::shared_ptr<Recordset> ComboDB::ComboList(const std::string& tableorquery) {
  return Public([&] { return Wrap(impl_->object->ComboList(tableorquery)); });
}

std::optional<std::shared_ptr<Recordset>> ComboDB::CachedComboList(const std::string& tableorquery) {
  // The result has three cases: nullopt when no kept answer holds, an engaged null when the kept
  // answer is itself null, and otherwise the rows. The return type is spelled out because the two
  // return statements have different types. The lookup also runs the loop once, so handlers may
  // run during it.
  return Public([&]() -> std::optional<std::shared_ptr<Recordset>> {
    auto hit = impl_->object->CachedComboList(tableorquery);
    if (!hit) return std::nullopt;
    return Wrap(std::move(*hit));
  });
}

std::vector<std::int32_t> ComboDB::GetIDsOfNames(const std::vector<std::string>& names) {
  return Public([&] { return impl_->object->GetIDsOfNames(names); });
}

std::optional<std::shared_ptr<Recordset>> ComboDB::Invoke(std::int32_t dispid, std::uint16_t flags,
                                                          const std::vector<Arg>& args,
                                                          const std::vector<std::int32_t>& named_positions) {
  std::vector<internal::DispArg> converted;
  converted.reserve(args.size());
  for (const Arg& a : args) converted.push_back(ToDispArg(a));
  // As with CachedComboList, nullopt and null differ: nullopt means the call gave no result at
  // all, null that its result was an empty record set reference.
  return Public([&]() -> std::optional<std::shared_ptr<Recordset>> {
    auto result = impl_->object->Invoke(dispid, flags, converted, named_positions);
    if (!result) return std::nullopt;
    return Wrap(std::move(*result));
  });
}

// The first registration also subscribes with the server, which is a blocking call that can fail;
// the handler is then taken out again and the error reaches the caller.
HandlerId ComboDB::AddDataSourceReadyHandler(std::function<void(const std::string&)> handler) {
  return Public([&] { return impl_->object->AddDataSourceReadyHandler(Internal(std::move(handler))); });
}
HandlerId ComboDB::AddReadyHandler(std::function<void()> handler) {
  return Public([&] { return impl_->object->AddReadyHandler(Internal(std::move(handler))); });
}
bool ComboDB::RemoveHandler(HandlerId id) { return impl_->object->RemoveHandler(id); }
void ComboDB::OnDataSourceReady(std::function<void(const std::string&)> handler) {
  Public([&] {
    // The test must come before the wrapping, since a wrapped empty handler no longer looks empty.
    // Null makes the internal side remove the handler set here earlier and add none.
    impl_->object->OnDataSourceReady(handler ? std::function<void(const std::string&)>(Internal(std::move(handler)))
                                             : nullptr);
  });
}
void ComboDB::OnReady(std::function<void()> handler) {
  Public([&] { impl_->object->OnReady(handler ? std::function<void()>(Internal(std::move(handler))) : nullptr); });
}
namespace {
// Internal() does not fit here, because the error is an argument and has to be converted on the
// way in. What the handler throws needs no conversion: the internal loop swallows it, as nobody
// waits for an answer. Null stays null, so that OnLoadFailed can clear its handler.
internal::ComboDB::LoadFailedFn InternalLoadFailed(ComboDB::LoadFailedHandler handler) {
  if (!handler) return nullptr;
  return [handler = std::move(handler)](const std::string& list, const tarnwick::AutomationError& e) {
    handler(list, AutomationError(e.number(), e.source(), e.description(), e.help_file(), e.help_context()));
  };
}
}  // namespace

HandlerId ComboDB::AddLoadFailedHandler(LoadFailedHandler handler) {
  return Public([&] { return impl_->object->AddLoadFailedHandler(InternalLoadFailed(std::move(handler))); });
}
// Replaces only the handler set through this method; those from AddLoadFailedHandler stay.
void ComboDB::OnLoadFailed(LoadFailedHandler handler) {
  Public([&] { impl_->object->OnLoadFailed(InternalLoadFailed(std::move(handler))); });
}
// Does nothing without a subscription. The handlers stay registered, and the next one added
// subscribes again.
void ComboDB::Unadvise() { Public([&] { impl_->object->Unadvise(); }); }
// A second call does nothing. The object counts as released even if the call to the server fails,
// so its destructor sends no further Release.
void ComboDB::Release() { Public([&] { impl_->object->Release(); }); }
std::string ComboDB::Path() const { return impl_->object->Path(); }
std::string ComboDB::Server() const { return impl_->object->Server(); }
bool ComboDB::Direct() const { return impl_->object->Direct(); }

// Session

struct Session::Impl {
  internal::Session session;
};

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;
// Copies share one Impl and thus one connection: a timeout or handler set through one applies to
// all.
Session::Session(const Session&) = default;
Session& Session::operator=(const Session&) = default;
// The source is left without an Impl, so it may only be destroyed or assigned to.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

namespace {
internal::Route ToInternal(Route r) {
  switch (r) {
    case Route::kBus: return internal::Route::kBus;
    case Route::kUserSocket: return internal::Route::kUserSocket;
    // Leaves the switch to share the return below, so a value outside the enumeration also means
    // any route.
    case Route::kAny: break;
  }
  return internal::Route::kAny;
}
internal::SessionOptions ToInternal(SessionOptions o) {
  return {.route = ToInternal(o.route), .direct = o.direct, .cache_lists = o.cache_lists};
}
}  // namespace

Session Session::Connect(SessionOptions options) {
  return Public([&] { return Session(std::make_shared<Impl>(internal::Session::Connect(ToInternal(options)))); });
}
Session Session::ConnectTo(const std::string& address, SessionOptions options) {
  return Public(
      [&] { return Session(std::make_shared<Impl>(internal::Session::ConnectTo(address, ToInternal(options)))); });
}
std::unique_ptr<ComboDB> Session::CreateObject() {
  return Public([&] {
    // The internal object holds the session's core itself, so a ComboDB may outlive the Session
    // that created it.
    auto impl = std::make_unique<ComboDB::Impl>(impl_->session.CreateObject());
    return std::make_unique<ComboDB>(std::move(impl));
  });
}
int Session::Fd() const { return Public([&] { return impl_->session.Fd(); }); }
std::vector<int> Session::Fds() const { return Public([&] { return impl_->session.Fds(); }); }
int Session::TimeoutMs() const { return Public([&] { return impl_->session.TimeoutMs(); }); }
void Session::Process() { Public([&] { impl_->session.Process(); }); }
bool Session::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // `done` is passed unwrapped: a public error it throws is not the type Public catches and needs
  // no translation there.
  return Public([&] { return impl_->session.RunUntil(done, timeout); });
}
HandlerId Session::AddDisconnectedHandler(std::function<void()> handler) {
  return impl_->session.AddDisconnectedHandler(std::move(handler));
}
void Session::OnDisconnected(std::function<void()> handler) { impl_->session.OnDisconnected(std::move(handler)); }
bool Session::RemoveHandler(HandlerId id) { return impl_->session.RemoveHandler(id); }
bool Session::Connected() const { return impl_->session.Connected(); }
std::string Session::UniqueName() const { return Public([&] { return impl_->session.UniqueName(); }); }
Transport Session::CurrentTransport() const {
  switch (impl_->session.CurrentTransport()) {
    case internal::Transport::kDirect: return Transport::kDirect;
    case internal::Transport::kUserSocket: return Transport::kUserSocket;
    // The bus is also the answer for a value outside the enumeration.
    case internal::Transport::kBus: break;
  }
  return Transport::kBus;
}
void Session::SetCallTimeout(std::chrono::microseconds t) { impl_->session.SetCallTimeout(t); }

}  // namespace tarnwick::client
