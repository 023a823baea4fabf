# tarnwick_errors_header(<input> <output>): writes the public header
# <tarnwick/errors.h> from the one list of error numbers and sources
# (platform/base/error_numbers.h), at configure time; an edit of the list
# runs the configuration again.
#
# Read from the list: each `inline constexpr std::int32_t kName =
# detail::Number(0x...);` of namespace hresult, each `inline constexpr const
# char* kName = "...";` of namespace source, and the comment lines above
# them. Any other line is left out. The output is written only when it
# changes, so that nothing rebuilds for nothing.
function(tarnwick_errors_header input output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} text)
  # Lines, with the semicolons that CMake lists would split on kept apart.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")

  set(scope "")
  set(comment "")
  set(numbers "")
  set(sources "")
  set(number_table "")
  set(source_table "")
  set(count 0)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" stripped)
    if(stripped MATCHES "^namespace (hresult|source) {")
      set(scope ${CMAKE_MATCH_1})
      set(comment "")
    elseif(stripped MATCHES "^}  // namespace (hresult|source)$")
      set(scope "")
    elseif(scope STREQUAL "")
    elseif(stripped MATCHES "^//")
      string(APPEND comment "${line}\n")
    elseif(scope STREQUAL "hresult" AND stripped MATCHES
           "^inline constexpr std::int32_t k([A-Za-z0-9]+) = detail::Number\\((0x[0-9A-Fa-f]+)\\)<semicolon>$")
      string(APPEND numbers "${comment}inline constexpr std::int32_t k${CMAKE_MATCH_1} = "
                            "static_cast<std::int32_t>(${CMAKE_MATCH_2}u)<semicolon>\n")
      string(APPEND number_table "    {\"${CMAKE_MATCH_1}\", k${CMAKE_MATCH_1}},\n")
      set(comment "")
      math(EXPR count "${count} + 1")
    elseif(scope STREQUAL "source" AND stripped MATCHES
           "^inline constexpr const char\\* k([A-Za-z0-9]+) = (\"[^\"]*\")<semicolon>$")
      string(APPEND sources "${comment}inline constexpr const char* k${CMAKE_MATCH_1} = ${CMAKE_MATCH_2}<semicolon>\n")
      string(APPEND source_table "    {\"${CMAKE_MATCH_1}\", source::k${CMAKE_MATCH_1}},\n")
      set(comment "")
    elseif(stripped STREQUAL "")
      set(comment "")
      if(scope STREQUAL "hresult" AND NOT numbers STREQUAL "")
        string(APPEND numbers "\n")
      endif()
    endif()
  endforeach()
  if(count LESS 10)
    message(FATAL_ERROR "${input}: only ${count} error numbers read; has the form of its lines changed?")
  endif()

  set(header "// <tarnwick/errors.h>: every error number Tarnwick raises and every error
// source, for comparing an AutomationError's number() and source():
//
//   catch (const tarnwick::client::AutomationError& e) {
//     if (e.number() == tarnwick::errors::kComboListTimeout) ...
//   }
//
// Numbers are HRESULTs as the signed 32-bit values that number() returns.
// A number never changes once released. A database's own numbers, which the
// drivers pass through, are not listed.
//
// Written by the build from Tarnwick's one list of numbers
// (platform/base/error_numbers.h); do not edit.
#pragma once

#include <cstdint>

namespace tarnwick::errors {

// Which part of Tarnwick raised an error: AutomationError::source().
namespace source {
${sources}}  // namespace source

${numbers}
// Every number above by name (without the k), and every source: for
// bindings and tools that list them.
struct NamedNumber {
  const char* name;
  std::int32_t number;
};
inline constexpr NamedNumber kNumbers[] = {
${number_table}}<semicolon>

struct NamedSource {
  const char* name;
  const char* text;
};
inline constexpr NamedSource kSources[] = {
${source_table}}<semicolon>

}  // namespace tarnwick::errors
")
  string(REPLACE "<semicolon>" ";" header "${header}")
  file(CONFIGURE OUTPUT ${output} CONTENT "${header}" @ONLY)
endfunction()
