#include "binary_stdio.h"

namespace stand_in {

void use_binary_stdio() {}

}  // namespace stand_in
