# Database providers beyond the embedded SQLite one. Each joins the platform
# library when its client library is installed, and announces itself with a
# compile definition that ProviderRegistry::WithBuiltins looks for.
pkg_check_modules(LIBPQ QUIET IMPORTED_TARGET libpq)
if(LIBPQ_FOUND)
  target_sources(tarnwick_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/postgresql_driver.cc)
  target_link_libraries(tarnwick_platform PRIVATE PkgConfig::LIBPQ)
  target_compile_definitions(tarnwick_platform PUBLIC TARNWICK_HAVE_POSTGRESQL)
endif()

pkg_check_modules(ODBC QUIET IMPORTED_TARGET odbc)
if(ODBC_FOUND)
  target_sources(tarnwick_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/odbc_driver.cc)
  target_link_libraries(tarnwick_platform PRIVATE PkgConfig::ODBC)
  target_compile_definitions(tarnwick_platform PUBLIC TARNWICK_HAVE_ODBC)
endif()
