// The process's limit on open descriptors.
#pragma once

namespace mirvale::fs {

// Raises the soft limit on open descriptors to the hard limit, as browsers do at start:
// the usual soft limit of 1,024 is a guard for old programs that use select(), which
// this one does not, and GLib and WebKit abort when a pipe or socket cannot be made.
// Answers the soft limit in force afterwards (0 when it cannot be read). Never lowers it.
unsigned long raise_open_file_limit();

}  // namespace mirvale::fs
