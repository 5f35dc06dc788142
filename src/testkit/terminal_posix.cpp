/*
 * Only a result of exactly 1 from isatty counts as yes.
 */
#include <unistd.h>

#include "testkit/terminal.h"

namespace testkit {

bool stdout_is_terminal() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace testkit
