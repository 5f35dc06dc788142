// The runner's command line, any arguments at all: parsing never crashes and gives options (which
// then select from a small registry), a help text, or an error that makes exactly one
// "error: " line as the runner prints it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "testkit/filter.h"
#include "testkit/options.h"

namespace {

void nothing() {}

constexpr testkit::TestRecord kRecords[] = {
    testkit::make_record("hook_check_clears_idle_ready", &nothing, "a.cpp", 1, 4),
    testkit::make_record("hook_idle_sets_idle_ready", &nothing, "a.cpp", 2, 4, testkit::unit),
    testkit::make_record("slow_one", &nothing, "a.cpp", 3, 4, testkit::Ignore{"slow"}),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are separated by NUL, as they are in the kernel's argv block.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start < input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  const testkit::ParsedCommandLine parsed = testkit::parse_options(args);
  if (const auto* error = std::get_if<testkit::OptionsError>(&parsed)) {
    const std::string line = "error: " + error->message + "\n";
    fuzz::require(!error->message.empty(), "an error says what is wrong");
    fuzz::require(line.find_first_of("\r\n") == line.size() - 1, "the error is exactly one line");
    return 0;
  }
  if (const auto* help = std::get_if<testkit::HelpRequest>(&parsed)) {
    fuzz::require(!help->text.empty(), "help has text");
    return 0;
  }
  const auto& options = std::get<testkit::Options>(parsed);
  fuzz::require(options.test_threads > 0, "at least one thread");
  const testkit::Selection selection = testkit::select_tests(kRecords, options.filter);
  (void)selection;
  return 0;
}
