// What the user set on an earlier patch, given to the file that takes its
// place: owner and group, permission bits, extended attributes (access
// lists among them) and the file's flags (no dump, no atime, ...). Only
// what differs is changed; a step the file system or the user may not take
// is left, and the result is checked afterwards.
#pragma once

#include <sys/types.h>

#include "platform/platform.hpp"

namespace vorendix::platform::detail {

// Gives `to` what the user set on `from`, but the set-id bits, which a
// write would take away again. True when, checked afterwards, all of it is
// there.
Result<bool> GiveWhatTheUserSet(int from, int to);

// Gives `fd` the set-id bits of `mode`, once its content is written. True
// when they are there afterwards.
Result<bool> GiveSetIdBits(int fd, mode_t mode);

}  // namespace vorendix::platform::detail
