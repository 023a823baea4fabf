# tarnwick-bench-fetch: ComboList (direct and through the bus) side by side
# with SQLite, PostgreSQL and Redis. Needs libpq, hiredis, redis-server and
# gnuplot at run time (scripts/install-deps.sh).
pkg_check_modules(BENCH_FETCH_PQ QUIET IMPORTED_TARGET libpq)
pkg_check_modules(BENCH_FETCH_HIREDIS QUIET IMPORTED_TARGET hiredis)
if(TARGET tarnwick_client AND TARGET tarnwick-server AND BENCH_FETCH_PQ_FOUND AND BENCH_FETCH_HIREDIS_FOUND)
  add_executable(tarnwick-bench-fetch fetch_bench.cc)
  target_link_libraries(tarnwick-bench-fetch PRIVATE tarnwick_client PkgConfig::SQLITE3
    PkgConfig::BENCH_FETCH_PQ PkgConfig::BENCH_FETCH_HIREDIS)
  target_compile_definitions(tarnwick-bench-fetch PRIVATE
    TARNWICK_SERVER_PATH="$<TARGET_FILE:tarnwick-server>"
    TARNWICK_SCRIPTS_DIR="${PROJECT_SOURCE_DIR}/scripts")
  add_dependencies(tarnwick-bench-fetch tarnwick-server)
endif()
