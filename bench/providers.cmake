# tarnwick-bench-providers: a 1,000,000-row load through each provider next
# to the plain driver loop that reads the same columns. Needs the PostgreSQL
# server (it starts a throwaway cluster) and the SQLite ODBC driver.
pkg_check_modules(BENCH_LIBPQ QUIET IMPORTED_TARGET libpq)
pkg_check_modules(BENCH_ODBC QUIET IMPORTED_TARGET odbc)
if(BENCH_LIBPQ_FOUND AND BENCH_ODBC_FOUND)
  add_executable(tarnwick-bench-providers provider_load_bench.cc)
  target_link_libraries(tarnwick-bench-providers PRIVATE
    tarnwick_platform PkgConfig::SQLITE3 PkgConfig::BENCH_LIBPQ PkgConfig::BENCH_ODBC)
  target_compile_definitions(tarnwick-bench-providers PRIVATE
    TARNWICK_SCRIPTS_DIR="${PROJECT_SOURCE_DIR}/scripts")
endif()
