/*
 * Turns the argument list into one of three results: filled Options, a HelpRequest holding the
 * help text, or an OptionsError with a one-line message. CLI11 first checks the syntax and stores
 * the values; a second step then checks rules between options, converts numbers and reads the
 * environment. Problems found in that second step travel as BadValue and are caught inside
 * parse_options. A variable is read only when its value is needed, so a malformed one goes
 * unnoticed in other runs.
 */
#include "testkit/options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

namespace testkit {
namespace {

// The three variable names are spelled out again in kFooter, so a rename has to be made in both
// places.
constexpr const char* kThreadsVariable = "TESTKIT_TEST_THREADS";
constexpr const char* kUnitTimeVariable = "TESTKIT_TIME_UNIT";
constexpr const char* kIntegrationTimeVariable = "TESTKIT_TIME_INTEGRATION";

// Raised for a value the parser accepted as text but this runner rejects.
struct BadValue {
  std::string message;
};

// Accepts plain decimal digits and nothing else. Signs and leading spaces are refused by
// from_chars for an unsigned type, a value too large for 64 bits sets ec, and "12x" fails because
// parsing stops before the end of the text.
std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The source is the option or variable the text came from, so the message tells the user which one
// to correct. Zero is refused along with malformed text.
std::size_t parse_thread_count(std::string_view source, std::string_view text) {
  const auto value = parse_whole_number(text);
  if (!value || *value == 0) {
    throw BadValue{fmt::format("{}: expected a positive whole number, got `{}`", source, text)};
  }
  return static_cast<std::size_t>(*value);
}

// A variable that is set but empty comes back as an empty string, not as nullopt. The callers then
// report it as a bad value instead of using their default.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::size_t default_thread_count() {
  if (auto from_env = environment(kThreadsVariable)) {
    return parse_thread_count(kThreadsVariable, *from_env);
  }
  // hardware_concurrency may return 0 when the number of cores is not known; max turns that into
  // one thread.
  return std::max(1u, std::thread::hardware_concurrency());
}

// "WARN_MS,CRITICAL_MS" from the environment, or `fallback` when the variable is unset.
TimeLimit time_limit_from_environment(const char* name, TimeLimit fallback) {
  const auto text = environment(name);
  if (!text) return fallback;
  const auto comma = text->find(',');
  // Only builds the error; the throw stays at each place that finds a problem, so all of them
  // share one message.
  const auto bad = [&] {
    return BadValue{fmt::format(
        "{}: expected WARN_MS,CRITICAL_MS (whole milliseconds, warn not above critical), got `{}`",
        name, *text)};
  };
  if (comma == std::string::npos) throw bad();
  // The split is at the first comma: "50,100" gives 50 and 100, while "1,2,3" leaves "2,3" as the
  // second part, which is not a whole number and is refused.
  const auto warn = parse_whole_number(std::string_view(*text).substr(0, comma));
  const auto critical = parse_whole_number(std::string_view(*text).substr(comma + 1));
  // Equal limits pass: "100,100" is accepted, "200,100" is not.
  if (!warn || !critical || *warn > *critical) throw bad();
  return {std::chrono::milliseconds(*warn), std::chrono::milliseconds(*critical)};
}

// The key must be in the table, because the search result is used without a check. parse_options
// keeps to this: IsMember has tested given values against the same table, and the defaults "auto"
// and "pretty" are entries.
template <typename Enum>
Enum lookup(const std::vector<std::pair<std::string, Enum>>& table, const std::string& key) {
  return std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == key; })
      ->second;
}

// Feeds the option checks from the tables that lookup uses, so a new entry is accepted and
// translated without a second list to update.
std::vector<std::string> names_of(const auto& table) {
  std::vector<std::string> names;
  for (const auto& entry : table) names.push_back(entry.first);
  return names;
}

// Values quoted in a message may hold line breaks of either kind; the error stays one line.
std::string one_line(std::string text) {
  // Each break becomes one space, so a CR LF pair leaves two; the loop below then drops spaces at
  // the end, including those made from final line breaks.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

const std::vector<std::pair<std::string, ColorMode>> kColors = {
    {"auto", ColorMode::kAutoDetect}, {"always", ColorMode::kAlways}, {"never", ColorMode::kNever}};
const std::vector<std::pair<std::string, OutputFormat>> kFormats = {
    {"pretty", OutputFormat::kPretty},
    {"terse", OutputFormat::kTerse},
    {"json", OutputFormat::kJson},
    {"junit", OutputFormat::kJunit}};

// The limits quoted here are just text. Those that apply are the initial values of
// Options::time_limits, so a change there needs one here as well.
constexpr const char* kFooter =
    "Environment:\n"
    "  TESTKIT_TEST_THREADS=N        default for --test-threads (else the number of cores)\n"
    "  TESTKIT_TIME_UNIT=WARN_MS,CRITICAL_MS         time limits of unit scenarios (50,100)\n"
    "  TESTKIT_TIME_INTEGRATION=WARN_MS,CRITICAL_MS  of integration scenarios (500,1000)\n"
    "\n"
    "What a scenario writes to std::cout and std::cerr is captured and shown when it fails;\n"
    "writes straight to file descriptors 1 and 2 are not captured.\n"
    "Exit status: 0 when every selected scenario passed, 101 otherwise.\n";

}  // namespace

ParsedCommandLine parse_options(const std::vector<std::string>& args) {
  CLI::App app{"Runs the scenarios of this program, or those whose names contain a FILTER.", ""};
  app.footer(kFooter);

  // CLI11 keeps references to these variables and fills them during parse, so they must stay in
  // scope until it returns.
  Options options;
  // Both numbers are taken as text, so parse_whole_number decides what is valid and the messages
  // are this file's own. Empty text counts as not given.
  std::string threads_text;
  std::string seed_text;
  std::string color = "auto";
  std::string format = "pretty";
  std::vector<std::string> unstable;
  bool quiet = false;
  bool ignored = false;
  bool include_ignored = false;
  bool nocapture = false;

  app.add_option("FILTER", options.filter.filters,
                 "Run only scenarios whose names contain a FILTER (whole names with --exact)");
  app.add_flag("--exact", options.filter.exact, "FILTERs and --skip match whole names only");
  // Each --skip takes exactly one value, so in "--skip a b" the b is a FILTER. take_all keeps the
  // values of all repetitions.
  app.add_option("--skip", options.filter.skips,
                 "Leave out scenarios whose names contain FILTER (repeatable)")
      ->type_name("FILTER")
      ->allow_extra_args(false)
      ->take_all();
  app.add_flag("--ignored", ignored, "Run only the ignored scenarios");
  app.add_flag("--include-ignored", include_ignored, "Run the ignored scenarios too");
  app.add_flag("--list", options.list, "List the selected scenarios instead of running them");
  app.add_option("--test-threads", threads_text,
                 "Number of scenarios run at the same time (default: cores, or "
                 "TESTKIT_TEST_THREADS)")
      ->type_name("N");
  app.add_flag("--nocapture,--no-capture", nocapture,
               "Let scenario output through instead of capturing it");
  app.add_flag("--show-output", options.show_output,
               "Show the captured output of passed scenarios too");
  app.add_flag("--fail-fast", options.fail_fast, "Start no new scenario after the first failure");
  app.add_flag("--shuffle", options.shuffle, "Start scenarios in a random order (seed printed)");
  app.add_option("--shuffle-seed", seed_text, "Start scenarios in the order this seed gives")
      ->type_name("N");
  app.add_option("--color", color, "Colour the results: auto (on a terminal), always, never")
      ->check(CLI::IsMember(names_of(kColors)));
  // The option pointer is kept so that count() can later tell a given --format from the default,
  // even when the given value is "pretty".
  auto* format_option =
      app.add_option("--format", format, "Report form (json and junit need -Z unstable-options)")
          ->check(CLI::IsMember(names_of(kFormats)));
  app.add_flag("-q,--quiet", quiet, "Same as --format terse");
  app.add_option("-Z", unstable, "Switch on experimental options")
      ->type_name("unstable-options")
      ->check(CLI::Validator(
          [](const std::string& value) {
            // By CLI11's convention a validator returns an empty string to accept a value; other
            // text is the error message.
            return value == "unstable-options" ? std::string()
                                               : fmt::format("unknown flag `{}`", value);
          },
          ""))
      ->allow_extra_args(false)
      ->take_all();
  app.add_flag("--report-time", options.report_time, "Show how long each scenario took");
  app.add_flag("--ensure-time", options.ensure_time,
               "Fail scenarios over the critical time limit of their kind (implies --report-time)");

  try {
    // This overload of parse takes its arguments from the back of the vector, so they have to be
    // handed over in reverse. It also changes the vector, hence the copy.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must come first; otherwise a request for
    // help would be returned as an error.
    return HelpRequest{app.help()};
  } catch (const CLI::ParseError& e) {
    return OptionsError{one_line(e.what())};
  }

  // The first problem found is the one reported, so the order of these checks decides which
  // message a command line with several mistakes gets.
  try {
    if (ignored && include_ignored)
      throw BadValue{"--ignored and --include-ignored exclude each other"};
    // Even "--quiet --format terse" is refused, since the test is whether --format was given and
    // not what it says.
    if (quiet && format_option->count() > 0)
      throw BadValue{"--quiet and --format exclude each other"};
    // The variable and the core count are consulted only without --test-threads, so the option
    // also works when the variable is malformed.
    options.test_threads = threads_text.empty()
                               ? default_thread_count()
                               : parse_thread_count("--test-threads", threads_text);
    if (!seed_text.empty()) {
      const auto seed = parse_whole_number(seed_text);
      if (!seed) {
        throw BadValue{fmt::format("--shuffle-seed: expected a whole number, got `{}`", seed_text)};
      }
      // A seed implies shuffling, and 0 is a valid seed. With --shuffle alone, no seed is set
      // here.
      options.shuffle_seed = *seed;
      options.shuffle = true;
    }
    options.capture = !nocapture;
    options.color = lookup(kColors, color);
    options.format = quiet ? OutputFormat::kTerse : lookup(kFormats, format);
    if ((options.format == OutputFormat::kJson || options.format == OutputFormat::kJunit) &&
        unstable.empty()) {
      // The message can quote the format text because --quiet gives terse, which does not reach
      // this branch.
      throw BadValue{fmt::format(
          "the {} format is experimental and is accepted only with -Z unstable-options", format)};
    }
    // Both flags together were refused above, so testing --ignored first hides nothing. With
    // neither flag the mode is kReport.
    options.filter.ignored = ignored           ? IgnoredMode::kOnly
                             : include_ignored ? IgnoredMode::kInclude
                                               : IgnoredMode::kReport;
    // Has to come before the next test: --ensure-time alone must also load the limits it enforces.
    if (options.ensure_time) options.report_time = true;
    if (options.report_time) {
      // The current value is the fallback, so an unset variable leaves the default limits in
      // place.
      options.time_limits.unit =
          time_limit_from_environment(kUnitTimeVariable, options.time_limits.unit);
      options.time_limits.integration =
          time_limit_from_environment(kIntegrationTimeVariable, options.time_limits.integration);
    }
  } catch (const BadValue& e) {
    // The message may quote a value typed by the user, line breaks included, so it goes through
    // one_line too.
    return OptionsError{one_line(e.message)};
  }
  return options;
}

}  // namespace testkit
