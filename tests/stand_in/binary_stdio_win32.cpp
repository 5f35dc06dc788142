/*
 * Sets binary mode on the descriptors beneath stdin, stdout and stderr, where translation happens.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "binary_stdio.h"

namespace stand_in {

void use_binary_stdio() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace stand_in
