// The second registration of the name that registry_duplicate_test.cpp registers too.
#include "testkit/registry.h"

IT(same_name) {}
