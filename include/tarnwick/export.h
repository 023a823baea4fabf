// TARNWICK_CLIENT_API marks what libtarnwick-client exports. The library is
// built with hidden visibility and its static layers linked in with their
// symbols excluded, so nothing but the classes of include/tarnwick/ is
// exported: the bus code and sd-bus stay private to the library.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_CLIENT_API __attribute__((visibility("default")))
#else
#define TARNWICK_CLIENT_API
#endif

// TARNWICK_CLIENT_LOCAL keeps what the library declares inside an exported
// class (each class's Impl) out of its exports.
#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_CLIENT_LOCAL __attribute__((visibility("hidden")))
#else
#define TARNWICK_CLIENT_LOCAL
#endif
