#pragma once
// The stand-in passes bytes through its standard streams unchanged on every system.

namespace stand_in {

// Windows' C run-time opens the standard streams in text mode (CRLF and ^Z translated); this
// puts them in binary mode. Nothing to do on POSIX. Call before the first read or write.
void use_binary_stdio();

}  // namespace stand_in
