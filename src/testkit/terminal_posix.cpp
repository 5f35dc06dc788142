#include "testkit/terminal.h"

#include <unistd.h>

namespace testkit {

bool stdout_is_terminal() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace testkit
