// A field value read in place: Variant views the text and binary bytes of
// the record set's block, so it must not outlive the block it came from.
// The same class over owned bytes is the client library's FieldValue
// (<tarnwick/field_value.h>), which Variant converts to and from.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/field_value.h"

namespace tarnwick {

using Variant = BasicFieldValue<std::string_view>;

template <>
std::string Variant::ToString() const;

}  // namespace tarnwick
