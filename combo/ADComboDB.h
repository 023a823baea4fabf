// ADComboDB: a cache of named lookup lists for combo boxes.
//
// A client calls Init, registers lists with AddComboList (connection string,
// table or query, display column, item-data column, optional filter), and
// fetches a list's detached, read-only record set with ComboList. Lists are
// loaded by a load pass that the object's TickTimer starts shortly after the
// last registration or Refresh; each loaded list raises DataSourceReady and
// the end of the pass raises Ready. ComboList, asked while lists are still
// outstanding, runs passes itself and waits at most 10 sleeps of 1000 ms
// before it fails with the timeout error.
//
// Threading: everything runs on the thread of the object's event loop (its
// client's apartment in the server), except InterruptLoad and the
// RunningLoad handle, which any thread may use.
// Raising an event waits for each sink to return, and a sink may call back
// into this object meanwhile (nested AddComboList, Refresh, ComboList, timer
// ticks); m_InTick keeps a pass from starting inside another and m_Updating
// keeps a pass from running while the registry is being edited.
//
// Ownership: objects live in std::shared_ptr (see Create); an object keeps
// itself alive while one of its operations runs, so a sink may release it
// from inside an event. The object owns its registry and its timer; a record
// set handed out by ComboList is shared with the caller and stays valid after
// a reload replaces it.
//
// Failures are AutomationErrors that reach the caller unchanged; a pass that
// the timer started keeps its failure, of whatever kind, in LastTickError.
// Every failed load, whoever started the pass, is also written to the
// environment's logger (list name, number, source, description; never the
// connection string) and handed to the load-failure listener, since a pass
// that the timer started has no caller to tell. Loads that succeed are
// logged at the detail level.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "combo/ADRSDesc.h"
#include "combo/list_registry.h"
#include "platform/base/automation_error.h"
#include "platform/data/data_access.h"
#include "platform/log/logger.h"
#include "platform/loop/sleeper.h"
#include "platform/loop/tick_timer.h"

namespace tarnwick {

// The services an object reaches the outside through. They outlive it.
struct ComboEnv {
  TimerFactory& timers;
  DataAccess& data;
  Sleeper& sleeper;
  Logger& log = DiscardingLogger();
};

// What one object may hold; unbounded unless set (the server sets them,
// server/limits.h). Past a limit the operation fails with an automation
// error that names it.
struct ComboLimits {
  std::size_t max_name_bytes = SIZE_MAX;         // a list's name (its table or query)
  std::size_t max_text_bytes = SIZE_MAX;         // each other text of a registration
  std::uint64_t max_object_bytes = UINT64_MAX;  // the blocks of all its lists together
  std::size_t max_sinks = SIZE_MAX;              // sinks advised at once: each event is a call to each
};

// The event interface. Sinks are called on the object's thread, in the order
// they were advised; what they return or throw is not examined.
class ADComboDBEvents {
 public:
  virtual ~ADComboDBEvents() = default;
  virtual void DataSourceReady(const std::string& name) = 0;
  virtual void Ready() = 0;
};

class ADComboDB : public std::enable_shared_from_this<ADComboDB> {
 public:
  // Source and description of the one error the object raises on its own.
  static constexpr const char* kTimeoutSource = source::kComboListTimeout;
  static constexpr const char* kTimeoutDescription =
      "Es dauerte zu lange, bis die Aktion ausgeführt werden konnte.";
  static constexpr std::int32_t kTimerInterval = 100;
  static constexpr std::int32_t kWaitLimit = 10000;
  static constexpr std::int32_t kWaitStep = 1000;

  static std::shared_ptr<ADComboDB> Create(ComboEnv env);

  void Init(std::int32_t pDmy);
  void AddComboList(std::string connectstring, std::string tableorquery, std::string columnvisible,
                    std::string columnItemData, std::string wherepart = {});
  void Refresh(std::string tableorquery = {});
  // What Refresh(name) does, for a list whose database has changed: the
  // same mark, timer and pass, except that the reload may take a result
  // the data layer read after the change and proves current, where a
  // Refresh always reads anew. A user's Refresh pending or coming meanwhile
  // still reads anew.
  void RefreshAfterChange(std::string tableorquery);
  // The record set of the named list, or null for a name not registered.
  std::shared_ptr<Recordset> ComboList(std::string tableorquery);

  // The connection point: attach and detach event sinks.
  std::uint32_t Advise(std::shared_ptr<ADComboDBEvents> sink);
  void Unadvise(std::uint32_t cookie);

  // The failure of the last pass that a timer tick started, which has no
  // caller to reach; empty once a later tick's pass succeeds.
  const std::optional<AutomationError>& LastTickError() const { return m_LastTickError; }

  void SetLimits(const ComboLimits& limits) { m_Limits = limits; }
  // Called by AddComboList before a name not registered yet is kept (after
  // the texts passed their limits); throws to refuse the list. For a limit
  // that spans objects (the server's lists per client), which the object
  // cannot count itself.
  void SetListAdmission(std::function<void()> admit) { m_AdmitList = std::move(admit); }
  // How many lists are registered (none before Init).
  std::size_t ListCount() const;

  // Any thread: stops the load pass that runs now, if one does: its
  // statement fails (0x80040E4E) and the pass with it, as any failed pass
  // does. For a client that went away while its lists load.
  void InterruptLoad();
  // The same, as a handle that another thread may keep without keeping the
  // object (which must end on its own thread): stops whatever pass runs when
  // it is used, and nothing once the object is gone.
  class RunningLoad {
   public:
    void Interrupt();

   private:
    friend class ADComboDB;
    std::mutex m_Mutex;
    std::shared_ptr<Connection> m_Connection;  // guarded by m_Mutex
  };
  std::weak_ptr<RunningLoad> RunningLoadHandle() const { return m_Loading; }

  // Whether every registered list is loaded (ComboList answers at once).
  bool AllLoaded() const { return m_AllLoaded == kTrue; }
  // Whether every registered list holds a record set. The load pass sets
  // m_AllLoaded at its end even when a sink registered a list meanwhile,
  // which that pass did not load: ComboList answers null for such a list
  // until the next pass. What an object publishes to other processes must
  // not claim more than this.
  bool EveryListHasRows() const { return m_ListsWithoutRows == 0; }
  // Called whenever a load has replaced a list's record set or ended a pass,
  // before any sink hears of it: a boundary that publishes the object's
  // state to other processes learns of changes that no call of theirs made.
  void SetChangeListener(std::function<void()> listener) { m_ChangeListener = std::move(listener); }
  // Called once for each failed pass, after the failure is logged and
  // before it goes on to the caller (or into LastTickError): the name of
  // the list being loaded (empty when the pass failed outside any list) and
  // the error. It must not throw; it must not call back into this object.
  using LoadFailureListener = std::function<void(const std::string& list, const AutomationError& error)>;
  void SetLoadFailureListener(LoadFailureListener listener) { m_LoadFailureListener = std::move(listener); }

  // The text sent to the database for a list: "SELECT <visible>,<itemdata>
  // FROM <table>" and " WHERE <filter>" when a filter is given. The pieces
  // are joined unchanged.
  static std::string ComposeSelect(const std::string& tableorquery, const std::string& columnvisible,
                                   const std::string& columnItemData, const std::string& wherepart);

  struct PassKey {
   private:
    PassKey() = default;
    friend class ADComboDB;
  };
  ADComboDB(PassKey, ComboEnv env);

 private:
  friend class ADComboDBTestPeer;

  void MarkForReload(std::string tableorquery, bool changed);
  void m_Timer_TimerTicked();
  void LoadPendingLists();
  // A new connection, published for InterruptLoad, given `early` (the read
  // begun for its first list, if any) and opened.
  std::shared_ptr<Connection> OpenConnection(const std::string& connectstring, std::shared_ptr<EarlyRead> early);
  // The object's bytes with `loaded` in place of a record set of
  // `replaced_bytes`; throws when that passes the object's byte limit.
  // Constant time: the pass keeps m_Bytes as it replaces record sets.
  std::uint64_t RequireRoomFor(std::uint64_t replaced_bytes, const Recordset& loaded) const;
  static std::uint64_t BytesOf(const std::shared_ptr<Recordset>& rs);
  void OnTimerTick();
  void RequireInit(const char* operation) const;
  void RaiseDataSourceReady(const std::string& name);
  void RaiseReady();
  // The list at `position` of `lists` failed (a position past the end: no list).
  void ReportLoadFailure(const ListRegistry& lists, std::size_t position) noexcept;
  void LogLoaded(const std::string& list, const Recordset& rs) noexcept;

  ComboEnv m_Env;
  std::shared_ptr<ListRegistry> m_Lists;
  AutomationBool m_InTick = kFalse;
  AutomationBool m_Updating = kFalse;
  AutomationBool m_AllLoaded = kFalse;
  std::size_t m_ListsWithoutRows = 0;  // lists of m_Lists whose m_RS is still null
  std::uint64_t m_Bytes = 0;           // the blocks of m_Lists' record sets together
  std::string m_CurrentConnection;
  std::unique_ptr<TickTimer> m_Timer;

  std::vector<std::pair<std::uint32_t, std::shared_ptr<ADComboDBEvents>>> m_Sinks;
  std::uint32_t m_NextCookie = 1;
  std::optional<AutomationError> m_LastTickError;
  std::function<void()> m_ChangeListener;
  LoadFailureListener m_LoadFailureListener;
  ComboLimits m_Limits;
  std::function<void()> m_AdmitList;
  // The connection the running pass reads through, for InterruptLoad from
  // other threads; set and cleared by the pass under its mutex. Shared so
  // that a handle never holds the object itself.
  const std::shared_ptr<RunningLoad> m_Loading = std::make_shared<RunningLoad>();
};

}  // namespace tarnwick
