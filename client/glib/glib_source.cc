#include "tarnwick/glib_source.h"

#include <memory>
#include <utility>
#include <vector>

#include "tarnwick/automation_error.h"

namespace tarnwick::client::glib {
namespace {

// What the GSource serves. GLib allocates the GSource itself (a C struct);
// this state lives beside it and is freed by the source's finalize, so that
// it stays alive for a dispatch that is running while the owner goes away.
struct State {
  explicit State(Session s) : session(std::move(s)) {}
  Session session;
  std::vector<int> fds;        // what `tags` watch, in Fds() order
  std::vector<gpointer> tags;  // g_source_add_unix_fd's tags
  std::function<void()> on_disconnected;
  bool disconnected = false;
  HandlerId session_handler = 0;  // the session's disconnection handler for us
};

struct Source {
  GSource base;
  State* state;  // owned: freed in Finalize
};

State& StateOf(GSource* s) { return *reinterpret_cast<Source*>(s)->state; }

// Watches what the session serves now. A descriptor the library closed
// (the direct connection after the server died) is dropped here, so its
// hang-up does not keep waking the loop.
void Watch(GSource* source, State& st) {
  std::vector<int> now;
  try {
    now = st.session.Fds();
  } catch (const AutomationError&) {
    now.clear();
  }
  if (now == st.fds) return;
  for (gpointer tag : st.tags) g_source_remove_unix_fd(source, tag);
  st.tags.clear();
  for (int fd : now)
    st.tags.push_back(g_source_add_unix_fd(source, fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR)));
  st.fds = std::move(now);
}

gboolean Prepare(GSource* source, gint* timeout) {
  State& st = StateOf(source);
  Watch(source, st);
  int t = -1;
  try {
    t = st.session.TimeoutMs();
  } catch (const AutomationError&) {
    t = 0;  // let dispatch find out what is wrong
  }
  *timeout = t;
  return t == 0 || st.disconnected;
}

gboolean Check(GSource* source) {
  State& st = StateOf(source);
  if (st.disconnected) return TRUE;
  for (gpointer tag : st.tags)
    if (g_source_query_unix_fd(source, tag) != 0) return TRUE;
  try {
    return st.session.TimeoutMs() == 0;
  } catch (const AutomationError&) {
    return TRUE;
  }
}

gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
  State& st = StateOf(source);
  try {
    st.session.Process();
  } catch (const AutomationError&) {
    // A connection that cannot be read any more is as good as closed.
    st.disconnected = true;
  }
  if (!st.disconnected) {
    Watch(source, st);
    return G_SOURCE_CONTINUE;
  }
  // The handler may destroy the owner (and so this source's last outside
  // reference): GLib holds its own reference while dispatching, and the
  // handler is moved out first.
  std::function<void()> handler = std::move(st.on_disconnected);
  if (handler) handler();
  return G_SOURCE_REMOVE;
}

void Finalize(GSource* source) {
  auto* s = reinterpret_cast<Source*>(source);
  std::unique_ptr<State> owned(s->state);
  s->state = nullptr;
  owned->session.RemoveHandler(owned->session_handler);
}

GSourceFuncs kFuncs = {Prepare, Check, Dispatch, Finalize, nullptr, nullptr};

}  // namespace

SessionSource::SessionSource(Session session, GMainContext* context, int priority)
    : source_(g_source_new(&kFuncs, sizeof(Source))) {
  auto state = std::make_unique<State>(session);
  // The library notices the server's end while it reads (in Process or a
  // call's wait); the source stops at the dispatch that follows.
  State* st = state.get();
  st->session_handler = st->session.AddDisconnectedHandler([st] { st->disconnected = true; });
  reinterpret_cast<Source*>(source_)->state = state.release();
  g_source_set_priority(source_, priority);
  g_source_set_name(source_, "tarnwick session");
  g_source_attach(source_, context);
}

SessionSource::~SessionSource() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

void SessionSource::OnDisconnected(std::function<void()> handler) { StateOf(source_).on_disconnected = std::move(handler); }

bool SessionSource::Serving() const { return !g_source_is_destroyed(source_); }

}  // namespace tarnwick::client::glib
