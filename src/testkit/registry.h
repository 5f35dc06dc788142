#pragma once
// Scenario records and the definition macro that registers them.
//
//   IT(hook_check_clears_idle_ready) { ... }                       an integration scenario
//   IT(parses_empty_list, testkit::unit) { ... }                    a unit scenario
//   IT(slow_one, testkit::Ignore{"needs a network"}) { ... }
//   IT(must_fail, testkit::ExpectFailure{"left: 3"}) { ... }
//
// The macro's name and parenthesis are three characters, so with the macro in column 1 the
// scenario's name starts in column 4; the record carries that true position (line from the
// preprocessor), and source_path relative to the project root (the build maps the prefix).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace testkit {

enum class TestKind { kUnit, kIntegration };

struct ExpectedFailure {
  bool expected = false;
  // When set, the failure message must contain this text for the scenario to pass.
  std::optional<std::string_view> message_contains;
};

struct TestRecord {
  std::string_view name;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  ExpectedFailure expected_failure;
  bool compile_only = false;         // build-only: compiled, never run
  bool expect_compile_fail = false;  // build-only: expected not to compile, never run
  TestKind kind = TestKind::kIntegration;
  std::string_view source_path;
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  void (*function)() = nullptr;
};

// Options accepted after the name in IT(name, ...).
struct Ignore {
  std::optional<std::string_view> reason;
};
struct ExpectFailure {
  std::optional<std::string_view> message_contains;
};
struct Unit {};
struct CompileOnly {};
struct CompileFail {};
inline constexpr Unit unit{};
inline constexpr CompileOnly compile_only{};
inline constexpr CompileFail compile_fail{};

constexpr void apply(TestRecord& r, Ignore o) {
  r.ignore = true;
  r.ignore_message = o.reason;
}
constexpr void apply(TestRecord& r, ExpectFailure o) {
  r.expected_failure = {true, o.message_contains};
}
constexpr void apply(TestRecord& r, Unit) { r.kind = TestKind::kUnit; }
constexpr void apply(TestRecord& r, CompileOnly) { r.compile_only = true; }
constexpr void apply(TestRecord& r, CompileFail) { r.expect_compile_fail = true; }

template <typename... Options>
constexpr TestRecord make_record(std::string_view name, void (*function)(), std::string_view file,
                                 std::uint32_t line, std::uint32_t col, Options... options) {
  TestRecord r;
  r.name = name;
  r.function = function;
  r.source_path = file;
  r.start_line = r.end_line = line;
  r.start_col = col;
  r.end_col = col + static_cast<std::uint32_t>(name.size());
  (apply(r, options), ...);
  return r;
}

// Adds a record to the process-wide registry; used by IT() during static initialisation.
struct Registration {
  explicit Registration(const TestRecord& record);
};

// The registry sorted by name. The first call freezes it; later registrations are an error.
// Duplicate names end the process with status 101 and an error line.
std::span<const TestRecord> registry();

}  // namespace testkit

#define IT(name, ...)                                                                          \
  static void name();                                                                          \
  static const ::testkit::Registration testkit_registration_##name{                            \
      ::testkit::make_record(#name, &name, __FILE__, __LINE__, 4 __VA_OPT__(, ) __VA_ARGS__)}; \
  static void name()
