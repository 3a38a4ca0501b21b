// Files only administrators may read: the suite's logs and traces, which
// name every job's user and command.
#pragma once

#include <string>

namespace platform {

// Opens `path` with `flags` (O_CREAT among them to create it) as a file of
// the administrators: mode 0640, or 0660 with `group_write` (for logs that
// administrators other than root append to), group tavoadm. A file this
// process owns (or any, as root) is given that group and mode whatever an
// earlier version left; a symbolic link is never followed. The descriptor,
// or -1 with errno.
int OpenAdminFile(const std::string& path, int flags, bool group_write = false);

// Opens `path` with `flags` as a file of this process's own (a trace, a
// log): never through a symbolic link, and only a regular file (a FIFO or
// device planted in its place is refused with ENXIO, never waited on). A
// file this process owns (or any, as root) is given `mode` whatever the
// umask it was made under or an earlier version left. The descriptor, or
// -1 with errno. Safe in a signal handler.
int OpenOwnFile(const std::string& path, int flags, unsigned mode);

// The tavoadm group id, or (gid_t)-1 when the group does not exist.
unsigned AdminGroupId();

}  // namespace platform
