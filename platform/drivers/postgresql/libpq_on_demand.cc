// libpq, loaded on the first PostgreSQL connection rather than at program
// start. Linked normally, libpq brings in Kerberos, LDAP, GnuTLS and their
// dependencies: about 12 ms of dynamic loading on every start of the server,
// which an application whose lists come from SQLite waits through at its
// first call (activation). Each function the driver uses is defined here
// with libpq's own prototype and forwards to the library's.
//
// Threading: the library is loaded once (a function-local static, thread-safe);
// each entry point resolves its symbol once, the same way. The driver's
// first calls on any path (PQconninfoParse, PQconnectStartParams) are the ones
// that find the library missing: they throw, as a provider that cannot be
// found does. The others run only on objects those returned.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <string>

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {

constexpr const char* kLibrary = "libpq.so.5";

void* Library() {
  static void* const handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw AutomationError(hresult::kFail, source::kPostgreSQL,
                          std::string("Provider cannot be found. It may not be properly installed: the PostgreSQL "
                                      "client library ") +
                              kLibrary + " could not be loaded.");
  return handle;
}

template <typename Fn>
Fn Resolve(const char* name) {
  void* symbol = ::dlsym(Library(), name);
  if (!symbol)
    throw AutomationError(hresult::kFail, source::kPostgreSQL,
                          std::string("The PostgreSQL client library ") + kLibrary + " has no " + name + ".");
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace
}  // namespace tarnwick

// The real function of this name, resolved once per entry point.
#define TARNWICK_LIBPQ(name) static const auto real = ::tarnwick::Resolve<decltype(&::name)>(#name)

extern "C" {

PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values, int expand_dbname) {
  TARNWICK_LIBPQ(PQconnectStartParams);
  return real(keywords, values, expand_dbname);
}
PostgresPollingStatusType PQconnectPoll(PGconn* conn) {
  TARNWICK_LIBPQ(PQconnectPoll);
  return real(conn);
}
void PQfinish(PGconn* conn) {
  TARNWICK_LIBPQ(PQfinish);
  real(conn);
}
PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  TARNWICK_LIBPQ(PQconninfoParse);
  return real(conninfo, errmsg);
}
void PQconninfoFree(PQconninfoOption* options) {
  TARNWICK_LIBPQ(PQconninfoFree);
  real(options);
}
ConnStatusType PQstatus(const PGconn* conn) {
  TARNWICK_LIBPQ(PQstatus);
  return real(conn);
}
int PQserverVersion(const PGconn* conn) {
  TARNWICK_LIBPQ(PQserverVersion);
  return real(conn);
}
char* PQerrorMessage(const PGconn* conn) {
  TARNWICK_LIBPQ(PQerrorMessage);
  return real(conn);
}
int PQsocket(const PGconn* conn) {
  TARNWICK_LIBPQ(PQsocket);
  return real(conn);
}
int PQconnectionNeedsPassword(const PGconn* conn) {
  TARNWICK_LIBPQ(PQconnectionNeedsPassword);
  return real(conn);
}
int PQconnectionUsedPassword(const PGconn* conn) {
  TARNWICK_LIBPQ(PQconnectionUsedPassword);
  return real(conn);
}
int PQsendQuery(PGconn* conn, const char* query) {
  TARNWICK_LIBPQ(PQsendQuery);
  return real(conn, query);
}
int PQsendQueryParams(PGconn* conn, const char* command, int nparams, const Oid* types, const char* const* values,
                      const int* lengths, const int* formats, int result_format) {
  TARNWICK_LIBPQ(PQsendQueryParams);
  return real(conn, command, nparams, types, values, lengths, formats, result_format);
}
int PQsendPrepare(PGconn* conn, const char* name, const char* query, int nparams, const Oid* types) {
  TARNWICK_LIBPQ(PQsendPrepare);
  return real(conn, name, query, nparams, types);
}
int PQsendQueryPrepared(PGconn* conn, const char* name, int nparams, const char* const* values, const int* lengths,
                        const int* formats, int result_format) {
  TARNWICK_LIBPQ(PQsendQueryPrepared);
  return real(conn, name, nparams, values, lengths, formats, result_format);
}
int PQsendDescribePrepared(PGconn* conn, const char* name) {
  TARNWICK_LIBPQ(PQsendDescribePrepared);
  return real(conn, name);
}
PGresult* PQgetResult(PGconn* conn) {
  TARNWICK_LIBPQ(PQgetResult);
  return real(conn);
}
int PQsetSingleRowMode(PGconn* conn) {
  TARNWICK_LIBPQ(PQsetSingleRowMode);
  return real(conn);
}
int PQisBusy(PGconn* conn) {
  TARNWICK_LIBPQ(PQisBusy);
  return real(conn);
}
int PQconsumeInput(PGconn* conn) {
  TARNWICK_LIBPQ(PQconsumeInput);
  return real(conn);
}
ExecStatusType PQresultStatus(const PGresult* res) {
  TARNWICK_LIBPQ(PQresultStatus);
  return real(res);
}
char* PQresultErrorField(const PGresult* res, int field) {
  TARNWICK_LIBPQ(PQresultErrorField);
  return real(res, field);
}
int PQntuples(const PGresult* res) {
  TARNWICK_LIBPQ(PQntuples);
  return real(res);
}
int PQnfields(const PGresult* res) {
  TARNWICK_LIBPQ(PQnfields);
  return real(res);
}
char* PQfname(const PGresult* res, int field) {
  TARNWICK_LIBPQ(PQfname);
  return real(res, field);
}
Oid PQftype(const PGresult* res, int field) {
  TARNWICK_LIBPQ(PQftype);
  return real(res, field);
}
int PQfmod(const PGresult* res, int field) {
  TARNWICK_LIBPQ(PQfmod);
  return real(res, field);
}
char* PQgetvalue(const PGresult* res, int row, int field) {
  TARNWICK_LIBPQ(PQgetvalue);
  return real(res, row, field);
}
int PQgetlength(const PGresult* res, int row, int field) {
  TARNWICK_LIBPQ(PQgetlength);
  return real(res, row, field);
}
int PQgetisnull(const PGresult* res, int row, int field) {
  TARNWICK_LIBPQ(PQgetisnull);
  return real(res, row, field);
}
void PQclear(PGresult* res) {
  TARNWICK_LIBPQ(PQclear);
  real(res);
}
void PQfreemem(void* p) {
  TARNWICK_LIBPQ(PQfreemem);
  real(p);
}
// The change listener's (postgresql_change_source.cc).
PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values, int expand_dbname) {
  TARNWICK_LIBPQ(PQconnectdbParams);
  return real(keywords, values, expand_dbname);
}
PGresult* PQexec(PGconn* conn, const char* query) {
  TARNWICK_LIBPQ(PQexec);
  return real(conn, query);
}
PGnotify* PQnotifies(PGconn* conn) {
  TARNWICK_LIBPQ(PQnotifies);
  return real(conn);
}
char* PQescapeIdentifier(PGconn* conn, const char* str, size_t len) {
  TARNWICK_LIBPQ(PQescapeIdentifier);
  return real(conn, str, len);
}

}  // extern "C"
