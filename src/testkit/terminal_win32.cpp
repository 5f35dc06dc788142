/*
 * Any nonzero _isatty result for stdout's descriptor counts as a terminal.
 */
#include <io.h>

#include <cstdio>

#include "testkit/terminal.h"

namespace testkit {

bool stdout_is_terminal() noexcept { return _isatty(_fileno(stdout)) != 0; }

}  // namespace testkit
