#pragma once
// A check of complex-packed fields (data representation templates 5.2 and 5.3) against their own
// bytes, before ecCodes unpacks them.
//
// ecCodes trusts the group descriptors of such a field: a section 5 or a data section that
// promises more groups, wider groups or longer groups than section 7 holds makes it read past the
// message (and crash the process), and group lengths that do not add up trip one of its internal
// checks. The check reads what ecCodes will read, from the field's own bytes: the number of groups,
// the octet-padded arrays of group references, widths and lengths at the start of section 7 (after
// the extra descriptors of spatial differencing), and the packed values they describe, and accepts
// a field only when all of it lies inside section 7 and the group lengths add up to the number of
// values packed. Every read is bounds-checked against the message; no value read can overflow a
// shift or a sum. Fields of any other packing pass unexamined.
//
// Thread safety: a pure function of its arguments; safe from any thread.

#include <cstddef>
#include <cstdint>

#include "pkg/core/error.h"

namespace velmora::grib::decode::detail {

// Checks every complex-packed field of the GRIB2 message msg[0 .. size) (a single-field message,
// as ecCodes hands out, or several fields after one grid section). A field may pack at most
// max_values values. Returns success, or an error describing the first fault found; the message
// must be walkable by its section lengths.
core::Error CheckComplexPacking(const unsigned char* msg, size_t size, uint64_t max_values);

}  // namespace velmora::grib::decode::detail
