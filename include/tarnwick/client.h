// The Tarnwick C++ client library: include this one header.
#pragma once

#include "tarnwick/automation_error.h"
#include "tarnwick/combo_db.h"
#include "tarnwick/errors.h"
#include "tarnwick/field_value.h"
#include "tarnwick/recordset.h"
#include "tarnwick/session.h"
#include "tarnwick/version.h"
