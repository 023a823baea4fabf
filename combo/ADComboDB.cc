#include "combo/ADComboDB.h"

#include <algorithm>

#include "platform/base/utf8.h"

namespace tarnwick {
namespace {

constexpr const char* kSource = kComboSource;

// Runs `f` when the scope ends by an exception, for the clean-up a failed
// pass owes (the failure itself goes on to the caller).
template <typename F>
class OnFailure {
 public:
  explicit OnFailure(F f) : f_(std::move(f)), exceptions_(std::uncaught_exceptions()) {}
  ~OnFailure() {
    if (std::uncaught_exceptions() > exceptions_) f_();
  }

 private:
  F f_;
  int exceptions_;
};

// Marks the registry as being edited for the life of the scope, however the
// scope ends: a flag left set would keep every later pass from loading.
class EditingRegistry {
 public:
  explicit EditingRegistry(AutomationBool& updating) : updating_(updating) { updating_ = kTrue; }
  ~EditingRegistry() { updating_ = kFalse; }
  EditingRegistry(const EditingRegistry&) = delete;
  EditingRegistry& operator=(const EditingRegistry&) = delete;

 private:
  AutomationBool& updating_;
};

// A name as an error quotes it: bounded, and never cut inside a character
// (the description crosses the bus, which wants valid UTF-8).
std::string Shortened(const std::string& name) { return Utf8Shortened(name, 200); }

}  // namespace

std::shared_ptr<ADComboDB> ADComboDB::Create(ComboEnv env) {
  return std::make_shared<ADComboDB>(PassKey{}, env);
}

ADComboDB::ADComboDB(PassKey, ComboEnv env) : m_Env(env) {}

std::string ADComboDB::ComposeSelect(const std::string& tableorquery, const std::string& columnvisible,
                                     const std::string& columnItemData, const std::string& wherepart) {
  std::string sql;
  sql.reserve(20 + columnvisible.size() + columnItemData.size() + tableorquery.size() + wherepart.size());
  sql += "SELECT ";
  sql += columnvisible;
  sql += ",";
  sql += columnItemData;
  sql += " FROM ";
  sql += tableorquery;
  if (!wherepart.empty()) {
    sql += " WHERE ";
    sql += wherepart;
  }
  return sql;
}

void ADComboDB::RequireInit(const char* operation) const {
  if (!m_Lists || !m_Timer)
    throw AutomationError(hresult::kUnexpected, kSource,
                          std::string(operation) + " was called before Init: call Init first.");
}

void ADComboDB::Init(std::int32_t /*pDmy*/) {
  m_Lists = std::make_shared<ListRegistry>();
  m_Timer = m_Env.timers.CreateTickTimer();
  // The timer holds no strong reference: it belongs to this object.
  m_Timer->TimerTicked = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->OnTimerTick();
  };
  m_Timer->Interval(0);
  m_AllLoaded = kTrue;
  m_ListsWithoutRows = 0;
  m_Bytes = 0;
}

void ADComboDB::AddComboList(std::string connectstring, std::string tableorquery, std::string columnvisible,
                             std::string columnItemData, std::string wherepart) {
  RequireInit("AddComboList");
  // Before anything is kept: a huge name would otherwise be held in the
  // registry and its statement alike.
  if (tableorquery.size() > m_Limits.max_name_bytes)
    throw AutomationError(hresult::kInvalidArg, kSource,
                          "AddComboList: the list's name is longer than the server's limit of list name bytes (" +
                              std::to_string(m_Limits.max_name_bytes) + ").");
  for (const std::string* text : {&connectstring, &columnvisible, &columnItemData, &wherepart})
    if (text->size() > m_Limits.max_text_bytes)
      throw AutomationError(hresult::kInvalidArg, kSource,
                            "AddComboList: a text is longer than the server's limit of text bytes (" +
                                std::to_string(m_Limits.max_text_bytes) + ").");
  // Refused before anything changes: the pending load timer runs on.
  if (m_AdmitList && !m_Lists->Exists(tableorquery)) m_AdmitList();
  const EditingRegistry editing(m_Updating);
  m_Timer->Interval(0);
  if (!m_Lists->Exists(tableorquery)) {
    m_AllLoaded = kFalse;
    auto desc = std::make_shared<ADRSDesc>();
    desc->m_Connection = std::move(connectstring);
    desc->m_SQL = ComposeSelect(tableorquery, columnvisible, columnItemData, wherepart);
    desc->m_Refresh = kTrue;
    desc->m_Early = m_Env.data.BeginRead(desc->m_Connection, desc->m_SQL, false);
    m_Lists->Add(tableorquery, std::move(desc));
    ++m_ListsWithoutRows;
    m_Timer->Interval(kTimerInterval);
  }
}

std::size_t ADComboDB::ListCount() const { return m_Lists ? m_Lists->Count() : 0; }  // none before Init

void ADComboDB::Refresh(std::string tableorquery) { MarkForReload(std::move(tableorquery), false); }

void ADComboDB::RefreshAfterChange(std::string tableorquery) { MarkForReload(std::move(tableorquery), true); }

void ADComboDB::MarkForReload(std::string tableorquery, bool changed) {
  RequireInit("Refresh");
  std::shared_ptr<ADRSDesc> one;
  if (!tableorquery.empty()) {
    // An unknown name changes nothing at all: the object stays as it was.
    one = m_Lists->Item(tableorquery);
    if (!one)
      throw AutomationError(hresult::kInvalidArg, kSource,
                            "Refresh: no list is registered under the name \"" + Shortened(tableorquery) + "\".");
  }
  const EditingRegistry editing(m_Updating);
  m_Timer->Interval(0);
  // Each marked list's rows are read from now: a read begun before is
  // dropped. A list that has rows is read anew, as its pass would, unless
  // it waits only because its database changed (then a result read after
  // the change and proven current serves). A Refresh reads anew; a change
  // does not undo one that waits.
  const auto mark = [this, changed](ADRSDesc& desc) {
    desc.m_Changed = changed && (desc.m_Refresh != kTrue || desc.m_Changed == kTrue) ? kTrue : kFalse;
    desc.m_Refresh = kTrue;
    desc.m_Early = m_Env.data.BeginRead(desc.m_Connection, desc.m_SQL, desc.m_RS != nullptr && desc.m_Changed != kTrue);
  };
  if (one) {
    mark(*one);
  } else {
    const auto items = m_Lists->Items();
    const std::size_t count = m_Lists->Count();
    for (std::size_t i = 0; i < count; ++i) mark(*items[i]);
  }
  m_Timer->Interval(kTimerInterval);
}

std::shared_ptr<Recordset> ADComboDB::ComboList(std::string tableorquery) {
  RequireInit("ComboList");
  const auto self = shared_from_this();  // a sink may release this object while a pass raises events
  if (m_AllLoaded != kTrue) {
    m_Timer_TimerTicked();
    std::int32_t elapsed = 0;
    while (elapsed < kWaitLimit && m_AllLoaded != kTrue) {
      m_Env.sleeper.Sleep(kWaitStep);
      elapsed += kWaitStep;
      m_Timer_TimerTicked();
    }
    if (m_AllLoaded != kTrue)
      throw AutomationError(hresult::kComboListTimeout, kTimeoutSource, kTimeoutDescription);
  }
  if (!m_Lists->Exists(tableorquery)) return nullptr;
  return m_Lists->Item(tableorquery)->m_RS;
}

void ADComboDB::OnTimerTick() {
  // A pass started by the timer has no caller: its failure is kept, not
  // thrown. Whatever it throws (out of memory, a builder's logic error) stays
  // here: the loop and every other object go on.
  try {
    m_Timer_TimerTicked();
    m_LastTickError.reset();
  } catch (...) {
    try {
      m_LastTickError = CurrentAutomationError(kSource);
    } catch (...) {
      m_LastTickError.reset();  // not even room for the error: the pass failed all the same
    }
  }
}

void ADComboDB::m_Timer_TimerTicked() {
  if (m_InTick == kTrue) return;
  const auto self = shared_from_this();
  m_InTick = kTrue;
  OnFailure reset([this] { m_InTick = kFalse; });
  LoadPendingLists();
  m_InTick = kFalse;
}

std::shared_ptr<Connection> ADComboDB::OpenConnection(const std::string& connectstring,
                                                      std::shared_ptr<EarlyRead> early) {
  auto connection = m_Env.data.CreateConnection();
  {
    // Published before it opens: connecting may wait on the network too.
    const std::lock_guard lock(m_Loading->m_Mutex);
    m_Loading->m_Connection = connection;
  }
  // Handed over before the open, which may rely on that read's own login.
  if (early) connection->Take(std::move(early));
  connection->Open(connectstring, "", "", adConnectUnspecified);
  return connection;
}

void ADComboDB::LoadPendingLists() {
  if (m_Updating == kTrue) return;
  m_Timer->Interval(0);

  // The pass works on the registry it started with, even if a nested Init
  // replaces m_Lists meanwhile; that registry only grows, so its key at a
  // position always names the descriptor at that position.
  const std::shared_ptr<ListRegistry> lists = m_Lists;
  const auto items = lists->Items();
  const std::size_t count = lists->Count();

  std::shared_ptr<Connection> held;
  const auto unpublish = [this] {
    const std::lock_guard lock(m_Loading->m_Mutex);
    m_Loading->m_Connection.reset();
  };
  OnFailure release([&] {
    unpublish();
    held.reset();
    m_CurrentConnection.clear();
  });
  constexpr std::size_t kNoList = static_cast<std::size_t>(-1);
  std::size_t loading = kNoList;  // the position of the list a failure belongs to
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const std::shared_ptr<ADRSDesc>& desc = items[i];
      if (desc->m_Refresh != kTrue) continue;
      loading = i;
      if (desc->m_Connection != m_CurrentConnection) {
        // The new connection takes the place of the held one, which is
        // released (not closed) once the new one is open.
        held = OpenConnection(desc->m_Connection, std::move(desc->m_Early));
        m_CurrentConnection = desc->m_Connection;
      }
      // The new record set replaces the old one only once it is open, so a
      // failed reload keeps the list's previous rows.
      auto rs = m_Env.data.CreateRecordset();
      rs->SetCursorLocation(adUseClient);
      // A list that has rows is here for a Refresh, which reads anew, or
      // for its database's change, which a result proven current serves.
      if (held) held->SetReadAnew(desc->m_RS != nullptr && desc->m_Changed != kTrue);
      // The read begun when the list was marked, if any (and not handed
      // over with the open above): the open waits for it rather than
      // reading again. (An empty connection string opens no connection, and
      // the open fails as it always has.)
      if (desc->m_Early && held) held->Take(std::move(desc->m_Early));
      rs->Open(desc->m_SQL, held, adOpenStatic, adLockReadOnly, adCmdText);
      // A nested Init may have replaced the registry this pass walks; the
      // counts belong to the current one.
      const bool current = lists == m_Lists;
      const std::uint64_t bytes = RequireRoomFor(current ? BytesOf(desc->m_RS) : 0, *rs);
      if (current) {
        m_Bytes = bytes;
        if (!desc->m_RS) --m_ListsWithoutRows;
      }
      desc->m_RS = rs;
      desc->m_Refresh = kFalse;
      desc->m_Changed = kFalse;
      rs->DetachConnection();
      loading = kNoList;
      // The name outlives every delivery: a sink may register lists meanwhile.
      const std::string name = lists->KeyAt(i);
      LogLoaded(name, *rs);
      RaiseDataSourceReady(name);
    }

    if (held) {
      unpublish();
      held->Close();
      held.reset();
      m_CurrentConnection.clear();
    }
  } catch (...) {
    ReportLoadFailure(*lists, loading);
    throw;
  }
  m_AllLoaded = kTrue;
  RaiseReady();
}

void ADComboDB::ReportLoadFailure(const ListRegistry& lists, std::size_t position) noexcept {
  // Runs while the failure is handled: nothing here may throw, and a
  // failure to report (no memory left) leaves the report out, not the error.
  try {
    const std::string list = position < lists.Count() ? lists.KeyAt(position) : std::string();
    const AutomationError error = CurrentAutomationError(kSource);
    m_Env.log.Write(Logger::Level::kNotice, "list \"" + OneLine(list, 200) + "\" failed to load: error " +
                                                 error.HexNumber() + " from " + OneLine(error.source(), 200) +
                                                 ": " + OneLine(error.description()));
    if (m_LoadFailureListener) m_LoadFailureListener(list, error);
  } catch (...) {
  }
}

void ADComboDB::LogLoaded(const std::string& list, const Recordset& rs) noexcept {
  try {
    if (!m_Env.log.Wants(Logger::Level::kDetail)) return;
    const auto rows = rs.Rows();
    m_Env.log.Write(Logger::Level::kDetail, "list \"" + OneLine(list, 200) + "\" loaded: " +
                                                 std::to_string(rows ? rows->row_count() : 0) + " rows");
  } catch (...) {
  }
}

std::uint64_t ADComboDB::BytesOf(const std::shared_ptr<Recordset>& rs) {
  return rs && rs->Rows() ? rs->Rows()->bytes().size() : 0;
}

std::uint64_t ADComboDB::RequireRoomFor(std::uint64_t replaced_bytes, const Recordset& loaded) const {
  const std::uint64_t loaded_bytes = loaded.Rows() ? loaded.Rows()->bytes().size() : 0;
  const std::uint64_t total = m_Bytes - replaced_bytes + loaded_bytes;
  if (total > m_Limits.max_object_bytes)
    throw AutomationError(hresult::kOutOfMemory, kSource,
                          "The object's lists would be larger than the server's limit of bytes per object (" +
                              std::to_string(m_Limits.max_object_bytes) + ").");
  return total;
}

void ADComboDB::InterruptLoad() { m_Loading->Interrupt(); }

void ADComboDB::RunningLoad::Interrupt() {
  const std::lock_guard lock(m_Mutex);
  if (m_Connection) m_Connection->Interrupt();
}

std::uint32_t ADComboDB::Advise(std::shared_ptr<ADComboDBEvents> sink) {
  if (!sink) throw AutomationError(hresult::kInvalidArg, kSource, "Advise: no sink given.");
  if (m_Sinks.size() >= m_Limits.max_sinks)
    throw AutomationError(hresult::kAdviseLimit, kSource,
                          "Advise: the object has as many sinks as the server's limit of sinks per object (" +
                              std::to_string(m_Limits.max_sinks) + ") allows; unadvise one first.");
  const std::uint32_t cookie = m_NextCookie++;
  m_Sinks.emplace_back(cookie, std::move(sink));
  return cookie;
}

void ADComboDB::Unadvise(std::uint32_t cookie) {
  auto it = std::find_if(m_Sinks.begin(), m_Sinks.end(), [&](const auto& s) { return s.first == cookie; });
  // CONNECT_E_NOCONNECTION
  if (it == m_Sinks.end())
    throw AutomationError(hresult::kNoConnection, kSource, "Unadvise: no sink is attached under that cookie.");
  m_Sinks.erase(it);
}

namespace {
// Calls `deliver` on each sink advised at the start, in order, skipping sinks
// unadvised by an earlier delivery. A sink's failure does not stop the others.
template <typename Sinks, typename F>
void Deliver(const Sinks& current, F deliver) {
  const auto snapshot = current;
  for (const auto& entry : snapshot) {
    const bool still_advised =
        std::any_of(current.begin(), current.end(), [&](const auto& s) { return s.first == entry.first; });
    if (!still_advised) continue;
    try {
      deliver(*entry.second);
    } catch (...) {
    }
  }
}
}  // namespace

void ADComboDB::RaiseDataSourceReady(const std::string& name) {
  if (m_ChangeListener) m_ChangeListener();
  Deliver(m_Sinks, [&](ADComboDBEvents& s) { s.DataSourceReady(name); });
}

void ADComboDB::RaiseReady() {
  if (m_ChangeListener) m_ChangeListener();
  Deliver(m_Sinks, [](ADComboDBEvents& s) { s.Ready(); });
}

}  // namespace tarnwick
