// Tests that need something from outside (a PostgreSQL cluster, an ODBC
// configuration) skip on a developer's machine without it and fail under
// CI=true, where nothing may be skipped. The one GTest part of the support
// library: header only, so benchmarks never see it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// `why` is empty when the test may go on, otherwise what is missing.
#define TARNWICK_REQUIRE(why)                                                   \
  do {                                                                          \
    const std::string tarnwick_why_ = (why);                                    \
    if (!tarnwick_why_.empty()) {                                               \
      const char* ci = std::getenv("CI");                                       \
      if (ci && std::string(ci) == "true") FAIL() << "Required under CI: " << tarnwick_why_; \
      GTEST_SKIP() << tarnwick_why_;                                            \
    }                                                                           \
  } while (0)

// A PgCluster that must be usable.
#define TARNWICK_REQUIRE_PG(cluster) TARNWICK_REQUIRE((cluster).why())
