# The tarnwick command-line client (tools/cli/), on the C++ client library.
if(TARGET tarnwick_client)
  pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
  add_library(tarnwick_cli STATIC
    cli/commands.cc
    cli/options.cc
    cli/record_output.cc
    cli/sqlite_path.cc
    cli/type_library.cc
    cli/usage.cc
    cli/watch_input.cc
  )
  target_include_directories(tarnwick_cli PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tarnwick_cli PUBLIC tarnwick_client tarnwick_tools PRIVATE PkgConfig::EXPAT)

  add_executable(tarnwick cli/main.cc)
  target_link_libraries(tarnwick PRIVATE tarnwick_cli)
  install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
