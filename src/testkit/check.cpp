/*
 * Puts the exception in flight into words: registered describers are asked in order, the first
 * answer wins, and a rethrow sorts out the rest.
 */
#include "testkit/check.h"

#include <utility>
#include <vector>

#include "testkit/platform/os_error.h"

namespace testkit {
namespace {

std::vector<ExceptionDescriber>& describers() {
  // Built on first use, so static initialisers in other source files can register safely.
  static std::vector<ExceptionDescriber> registered;
  return registered;
}

}  // namespace

void register_exception_describer(ExceptionDescriber describer) {
  describers().push_back(std::move(describer));
}

std::string describe_current_exception() {
  // A bare throw with nothing in flight would terminate the program.
  if (!std::current_exception()) return "no exception";
  for (const ExceptionDescriber& describe : describers()) {
    if (auto description = describe()) return *std::move(description);
  }
  try {
    throw;
  } catch (const OsError& e) {
    return e.describe();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace testkit
