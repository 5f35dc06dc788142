#include "testkit/terminal.h"

#include <cstdio>

#include <io.h>

namespace testkit {

bool stdout_is_terminal() noexcept { return _isatty(_fileno(stdout)) != 0; }

}  // namespace testkit
