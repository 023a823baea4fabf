# tarnwick-bench-dbus: the cost of the bus boundary against its floor.
if(TARGET tarnwick_client AND TARGET tarnwick-server)
  add_executable(tarnwick-bench-dbus dbus_bench.cc)
  target_link_libraries(tarnwick-bench-dbus PRIVATE tarnwick_client tarnwick_combo PkgConfig::SQLITE3)
  target_compile_definitions(tarnwick-bench-dbus PRIVATE TARNWICK_SERVER_PATH="$<TARGET_FILE:tarnwick-server>")
  add_dependencies(tarnwick-bench-dbus tarnwick-server)
endif()
