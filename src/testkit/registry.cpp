/*
 * Collects scenario records during static initialisation and hands them out as one sorted list.
 * `Registration` appends to the shared store until the first `registry()` call sets the frozen
 * flag, copies the records, sorts them and looks for equal names. A late registration or a
 * repeated name prints an error and exits with `kExitFailed`.
 */
#include "testkit/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "testkit/runner.h"

namespace testkit {
namespace {

struct Store {
  std::vector<TestRecord> records;
  std::atomic<bool> frozen{false};
};

// Reached through a function so registrations from any translation unit's static initialisers
// find it constructed.
Store& store() {
  static Store instance;
  return instance;
}

[[noreturn]] void start_up_error(const std::string& message) {
  fmt::print(stderr, "error: {}\n", message);
  std::fflush(stderr);
  std::exit(kExitFailed);
}

std::vector<TestRecord> freeze() {
  Store& s = store();
  s.frozen = true;
  std::vector<TestRecord> records = s.records;
  // Sorting puts equal names side by side, which the `adjacent_find` below relies on. Being
  // stable, it keeps twins in registration order for the message.
  std::stable_sort(records.begin(), records.end(),
                   [](const TestRecord& a, const TestRecord& b) { return a.name < b.name; });
  const auto twin =
      std::adjacent_find(records.begin(), records.end(),
                         [](const TestRecord& a, const TestRecord& b) { return a.name == b.name; });
  if (twin != records.end()) {
    start_up_error(fmt::format("duplicate scenario name `{}` ({}:{} and {}:{})", twin->name,
                               twin->source_path, twin->start_line, (twin + 1)->source_path,
                               (twin + 1)->start_line));
  }
  return records;
}

}  // namespace

Registration::Registration(const TestRecord& record) {
  if (store().frozen) {
    start_up_error(fmt::format("scenario `{}` ({}:{}) registered after the registry was read",
                               record.name, record.source_path, record.start_line));
  }
  store().records.push_back(record);
}

std::span<const TestRecord> registry() {
  // The static local makes the freeze run once, and keeps the returned span valid.
  static const std::vector<TestRecord> frozen = freeze();
  return frozen;
}

}  // namespace testkit
