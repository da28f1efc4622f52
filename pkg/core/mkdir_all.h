#pragma once
// Creating a directory together with any missing parents; a directory that exists is success.
// Safe to call from any thread; two callers creating the same tree at once both succeed.

#include <sys/types.h>

#include <string_view>

#include "pkg/core/error.h"

namespace velmora::core {

// Creates path and every missing parent with the permission bits perm (before the process's
// file-creation mask); directories that exist already are left as they are. Succeeds when path
// is a directory afterwards. Fails with "mkdir <element>: <reason>" when an element cannot be
// created, or "mkdir <path>: not a directory" when path, or one of its parents, is something else.
Error MkdirAll(std::string_view path, mode_t perm);

}  // namespace velmora::core
