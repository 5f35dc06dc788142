// Scenarios defined the way a suite defines them. registry_test reads this file back to learn
// where each name really stands, so keep every IT( at the start of its line.
#include "testkit/check.h"
#include "testkit/registry.h"

IT(sample_passes) { CHECK(2 + 2 == 4); }

IT(sample_unit, testkit::unit) {}

IT(sample_ignored, testkit::Ignore{"needs a network"}) { CHECK(false); }

IT(another_sample_expected_to_fail, testkit::ExpectFailure{"1 + 1 == 3"}) { CHECK(1 + 1 == 3); }
