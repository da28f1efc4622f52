#pragma once
// The JSON encoding of log entries: strings with the logger's escaping rules, typed field values,
// the caller and the timestamp. Every function appends to a caller-owned buffer and keeps no
// state, so all of them are safe to call from any thread.

#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/source_location.h"

namespace velmora::logger::detail {

// Appends s as a JSON string literal, quotes included. '"' and '\\' get a backslash; line feed,
// carriage return and tab become \n, \r and \t; other bytes below 0x20 become \u00xx (lower-case
// hex); each byte that is not part of a valid UTF-8 sequence becomes \ufffd. Everything else,
// non-ASCII characters and DEL included, is copied as it is.
void AppendJSONString(std::string& out, std::string_view s);
// Like AppendJSONString without the surrounding quotes.
void AppendJSONStringBody(std::string& out, std::string_view s);

// Appends the shortest decimal form of v that reads back as v, never with an exponent. NaN and
// the infinities are written as the JSON strings "NaN", "+Inf" and "-Inf".
void AppendJSONFloat(std::string& out, double v);

// Appends ,"key":value for one field. An error field that holds no error appends nothing.
void AppendField(std::string& out, const Field& field);

// Appends the caller as a JSON string: the last directory of the file, "/", the file name, ":"
// and the line ("logger/logger_test.cpp:42").
void AppendCaller(std::string& out, const SourceLocation& loc);

// Appends t as seconds since the Unix epoch, shortest form, without exponent.
void AppendTimestamp(std::string& out, core::TimePoint t);

// The level's lower-case name ("info").
std::string_view LevelName(Level level);

}  // namespace velmora::logger::detail
