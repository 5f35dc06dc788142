// Whole-process figures of the kiv executable, each beside a minimal C program doing the least
// the same step needs (floor_count: open the spool and count; floor_insert: open it and queue one
// row), both run in the same loop so machine load falls on both alike.
//
//   bench_tool [--quick] [GROUP...]   --quick: a tenth of the runs, for trying changes;
//                                     GROUP: latency, lookup, in-a-row, at-once, hook-loop, prune
//   BENCH_KIV=PATH: time that kiv instead of this build's; BENCH_KIV_BESIDE=PATH: hook-loop also
//                   times that kiv, in the same rounds, on a row of its own
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_home.h"
#include "hook_runs.h"
#include "kiv/store/spool.h"
#include "process_timer.h"
#include "table.h"

namespace {

namespace fs = std::filesystem;
using bench::Agent;
using bench::Command;
using bench::count_messages;
using bench::count_text;
using bench::post_tool_use_payload;
using bench::register_agent;
using bench::Row;
using bench::Streams;

// Rounds at the start of each latency series that run and are checked like the others but leave no
// sample.
constexpr int kWarmUp = 20;

struct Counts {
  int latency_runs = 300;
  int lookup_rounds = 150;
  int delivers = 10000;
  int writers = 8;
  int throughput_messages = 800;  // per round of the throughput figure
  int throughput_rounds = 15;
};

// An empty spool, made with the statement every writer uses.
void create_spool(const fs::path& path) {
  // The floor programs open a spool without creating it, so the file and its table have to exist
  // before they run.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(kiv::kCreateMessagesTable);
}

// Exactly the first `pending` rows waiting, the rest handed over, and the marker as a deliver
// leaves it.
void set_pending(const fs::path& perch, int pending) {
  SQLite::Database db(perch / "spool.db", SQLite::OPEN_READWRITE, 5000);
  // Rewrites every row, whatever the last hook-check left behind: with 100 rows and pending 1, row
  // 1 waits and rows 2 to 100 count as delivered. This relies on ids that run from 1 without gaps.
  SQLite::Statement update(db,
                           "UPDATE messages SET delivered = CASE WHEN id <= ?1 THEN 0 ELSE 1 END");
  update.bind(1, pending);
  update.exec();
  // With nothing pending the marker is left as it is, neither written nor removed.
  if (pending > 0) bench::write_text((perch / ".has-messages").string(), "");
}

class ToolBench {
 public:
  explicit ToolBench(Counts counts) : counts_(counts) {
    bench::write_text(body_file_, std::string(200, 'm') + "\n");
    bench::write_text(short_body_file_, "a short message\n");
  }

  void hook_check_latency() {
    const Agent agent = register_agent(home_, "bench-agent");
    const std::string payload = scratch("payload.json");
    bench::write_text(payload, post_tool_use_payload(agent.session));
    // A spool of 100 rows, made as deliver makes it; a first hook-check warms the cache. Short
    // bodies, so that 100 fit in what one hook may hand over.
    for (int i = 0; i < 100; ++i) deliver(agent, short_body_file_);
    set_pending(agent.perch, 0);
    const Command check(bench::kiv_executable(), {"hook-check"}, agent.env);
    const Command floor(bench::installed(FLOOR_COUNT), {(agent.perch / "spool.db").string()},
                        agent.env);
    check.run({payload});

    // The idle check also beside the least any hook could do: one stat of the marker it reads.
    const Command stat_floor(bench::installed(FLOOR_STAT),
                             {(agent.perch / ".has-messages").string()}, agent.env);
    for (const int waiting : {0, 1, 100}) {
      const bool idle = waiting == 0;
      std::vector<double> tool;
      std::vector<double> base;
      std::vector<double> stat_base;
      // Nothing waiting: the spool is left as the last check found it, as between two tool uses
      // of an agent nobody writes to; a commit before every run would time another case.
      if (idle) set_pending(agent.perch, 0);
      for (int i = 0; i < kWarmUp + counts_.latency_runs; ++i) {
        if (!idle) set_pending(agent.perch, waiting);
        const double s = idle ? stat_floor.run({payload}) : 0;
        const double f = floor.run({payload});
        const double t = check.run({payload, out_file_, err_file_});
        expect_output(waiting);
        if (i < kWarmUp) continue;
        tool.push_back(t);
        base.push_back(f);
        stat_base.push_back(s);
      }
      const std::string figure = fmt::format("hook-check, {} waiting{}, median of {}",
                                             idle ? "nothing" : std::to_string(waiting),
                                             idle ? " (warm cache)" : "", counts_.latency_runs);
      if (idle) {
        report_latency(figure + ", against a static process that stats one file", tool, stat_base,
                       1.3);
      }
      report_latency(figure + ", against opening the spool and counting (static C)", tool, base,
                     std::nullopt);
    }
  }

  // The session cache and the scan of perches, as a hook run pays for them: 10,000 perches
  // beside 1, each cache holding every agent's session; then no cache at all; then a session
  // that none of 10,000 agents holds, which must not cost a scan on every call.
  void session_lookup_whole_process() {
    constexpr int kPerches = 10000;
    struct Site {
      int perches;
      bench::BenchHome home;
      std::optional<Command> check;
    };
    Site one{1, {}, {}};
    Site crowd{kPerches, {}, {}};
    Site nobody{kPerches, {}, {}};
    for (Site* k : {&one, &crowd, &nobody}) {
      k->home.lay_perches(k->perches);
      k->home.write_full_cache(k->perches);
      const std::string session = bench::session_name(k->perches - 1);
      create_spool(k->home.kivery().dir() / bench::agent_name(k->perches - 1) / "spool.db");
      bench::write_text(scratch("payload-" + session + ".json"), post_tool_use_payload(session));
      k->check.emplace(bench::kiv_executable(), std::vector<std::string>{"hook-check"},
                       k->home.env(session));
    }
    // A session of the host that runs no kiv agent, with kiv's hooks installed for every
    // session: the perches were laid a while ago, as in a home where agents registered earlier
    // (lookups trust what they remember only of a kivery that has been still for seconds).
    const std::string stranger = "session-of-no-agent";
    bench::write_text(scratch("payload-stranger.json"), post_tool_use_payload(stranger));
    const Command stranger_check(bench::kiv_executable(), {"hook-check"},
                                 nobody.home.env(stranger));
    const auto run_stranger = [&] {
      const double t = stranger_check.run({scratch("payload-stranger.json"), out_file_, err_file_});
      if (!bench::read_text(out_file_).empty()) throw std::runtime_error("a stranger got output");
      return t;
    };
    run_stranger();
    fs::last_write_time(nobody.home.kivery().dir(),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));

    const auto run = [&](const Site& k) {
      const double t =
          k.check->run({scratch("payload-" + bench::session_name(k.perches - 1) + ".json"),
                        out_file_, err_file_});
      expect_output(0);
      return t;
    };

    std::vector<double> warm_one;
    std::vector<double> warm;
    std::vector<double> cold;
    std::vector<double> strangers;
    // The three warm runs in a random order each round, so no one of them always follows the
    // cold run (which leaves the page cache and the heap differently).
    const int runs = counts_.lookup_rounds;
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < kWarmUp + runs; ++i) {
      crowd.home.write_full_cache(kPerches);
      std::array<std::pair<std::vector<double>*, std::function<double()>>, 3> warm_runs{{
          {&warm_one, [&] { return run(one); }},
          {&warm, [&] { return run(crowd); }},
          {&strangers, run_stranger},
      }};
      std::shuffle(warm_runs.begin(), warm_runs.end(), random);
      for (auto& [samples, timed] : warm_runs) {
        const double t = timed();
        if (i >= kWarmUp) samples->push_back(t);
      }
      fs::remove(crowd.home.kivery().session_cache());
      const double c = run(crowd);
      if (i >= kWarmUp) cold.push_back(c);
    }
    const double w1 = bench::median(warm_one);
    const double w = bench::median(warm);
    const double c = bench::median(cold);
    const double n = bench::median(strangers);
    bench::print_row(Row{fmt::format("hook-check, nothing waiting, {} perches, warm cache of every "
                                     "agent's session, median of {} random rounds",
                                     count_text(kPerches), runs),
                         bench::duration_text(w), bench::duration_text(w1) + " (1 perch)", w / w1,
                         "≤ 1.10x", w / w1 <= 1.1});
    bench::print_row(Row{fmt::format("hook-check, nothing waiting, {} perches, cold (no cache)",
                                     count_text(kPerches)),
                         fmt::format("{} ({} per perch)", bench::duration_text(c),
                                     bench::duration_text((c - w1) / kPerches)),
                         bench::duration_text(w1) + " (warm, 1 perch)", c / w1, "printed",
                         std::nullopt});
    bench::print_row(Row{fmt::format("hook-check for a session that no agent holds, among {} "
                                     "perches, median of {}",
                                     count_text(kPerches), runs),
                         bench::duration_text(n), bench::duration_text(w1) + " (warm, 1 perch)",
                         n / w1, "≤ 1.20x", n / w1 <= 1.2});
  }

  // prune removing every perch, of 1,000 and of 10,000 whose sessions ended: linear when the
  // time per perch stays the same.
  void prune_at_scale() {
    constexpr std::int64_t kEndedPid = 2147483646;
    const auto time_prune = [](int perches) {
      const bench::BenchHome crowd;
      crowd.lay_perches(perches, kEndedPid);
      crowd.write_full_cache(perches);
      return Command(bench::kiv_executable(), {"prune", "--older-than", "0"}, crowd.env("")).run();
    };
    const double small = time_prune(1000);
    const double large = time_prune(10000);
    const double ratio = (large / 10000) / (small / 1000);
    bench::print_row(Row{"prune removing 10,000 perches whose sessions ended: time per perch",
                         fmt::format("{} ({} in all)", bench::duration_text(large / 10000),
                                     bench::duration_text(large)),
                         fmt::format("{} (of 1,000)", bench::duration_text(small / 1000)), ratio,
                         "≤ 1.50x", ratio <= 1.5});
  }

  void deliver_in_a_row() {
    const Agent agent = register_agent(home_, "row-agent");
    const Agent floor_agent = register_agent(home_, "row-floor");
    create_spool(floor_agent.perch / "spool.db");
    const Command floor(bench::installed(FLOOR_INSERT),
                        {(floor_agent.perch / "spool.db").string(), "bench-sender"});
    std::vector<double> tool;
    std::vector<double> base;
    for (int i = 0; i < counts_.delivers; ++i) {
      tool.push_back(deliver(agent));
      base.push_back(floor.run({body_file_}));
    }
    report_throughput(fmt::format("deliver, {} in a row", count_text(counts_.delivers)), tool, base,
                      bench::sum(tool), bench::sum(base));
    drain(agent);
  }

  void deliver_at_once() {
    const Agent agent = register_agent(home_, "crowd-agent");
    const Agent floor_agent = register_agent(home_, "crowd-floor");
    create_spool(floor_agent.perch / "spool.db");
    const Command tool_command(bench::kiv_executable(), {"deliver", agent.name, "bench-sender"},
                               agent.env);
    const Command floor(bench::installed(FLOOR_INSERT),
                        {(floor_agent.perch / "spool.db").string(), "bench-sender"});
    std::vector<double> tool;
    std::vector<double> base;
    const double tool_wall = at_once(tool_command, tool);
    const double base_wall = at_once(floor, base);
    report_throughput(fmt::format("deliver, {} writers at once, {} in all", counts_.writers,
                                  count_text(counts_.delivers)),
                      tool, base, tool_wall, base_wall);
  }

  // Writers and a reader at once, as on a busy agent: 8 processes delivering one after another
  // each, while one loop runs hook-check after hook-check until every message is handed over.
  // Beside the same done by the C floors (insert; take and mark) on a spool of their own, with
  // the settings kiv's spool has; rounds of the two in a random order. With $BENCH_KIV_BESIDE
  // naming another kiv, its rounds join the same order and it gets a row of its own: the row
  // moves with the disk's other work, so two builds are best told apart in one run.
  void deliver_with_hook_loop() {
    const char* beside_path = std::getenv("BENCH_KIV_BESIDE");
    const std::optional<std::string> beside =
        beside_path != nullptr && *beside_path != '\0'
            ? std::optional<std::string>(bench::installed(beside_path))
            : std::nullopt;
    std::vector<double> tool;
    std::vector<double> base;
    std::vector<double> other;
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < counts_.throughput_rounds; ++round) {
      const Agent agent = register_agent(home_, fmt::format("busy-agent-{}", round));
      const Agent floor_agent = register_agent(home_, fmt::format("busy-floor-{}", round));
      const std::string payload = scratch("busy-payload.json");
      bench::write_text(payload, post_tool_use_payload(agent.session));
      // Short bodies: 100 fit in one hook's output, as many as the floor takes a call.
      // The floors' spool as kiv makes it (its indexes too), so both sides write the same pages.
      const fs::path floor_spool = floor_agent.perch / "spool.db";
      deliver(floor_agent);
      Command(bench::installed(FLOOR_HANDOVER), {floor_spool.string()}).run();
      const auto kiv_round = [&](const std::string& kiv, const Agent& who,
                                 const std::string& who_payload) {
        return busy_round(Command(kiv, {"deliver", who.name, "bench-sender"}, who.env),
                          Command(kiv, {"hook-check"}, who.env), {who_payload});
      };
      std::vector<std::function<void()>> runs = {
          [&] { tool.push_back(kiv_round(bench::kiv_executable(), agent, payload)); },
          [&] {
            base.push_back(busy_round(
                Command(bench::installed(FLOOR_INSERT), {floor_spool.string(), "bench-sender"}),
                Command(bench::installed(FLOOR_HANDOVER), {floor_spool.string()}), {}));
          }};
      std::optional<Agent> other_agent;
      std::string other_payload;
      if (beside) {
        other_agent = register_agent(home_, fmt::format("busy-beside-{}", round));
        other_payload = scratch("busy-beside-payload.json");
        bench::write_text(other_payload, post_tool_use_payload(other_agent->session));
        runs.emplace_back(
            [&] { other.push_back(kiv_round(*beside, *other_agent, other_payload)); });
      }
      std::shuffle(runs.begin(), runs.end(), random);
      for (const auto& run : runs) run();
    }
    const double n = counts_.throughput_messages;
    const double b = n / bench::median(base);
    const auto print = [&](const std::string& which, const std::vector<double>& rounds) {
      const double t = n / bench::median(rounds);
      bench::print_row(
          Row{fmt::format("{} delivering processes with a hook-check loop{}: messages per second, "
                          "median of {} rounds of {}",
                          counts_.writers, which, counts_.throughput_rounds,
                          counts_.throughput_messages),
              fmt::format("{:.0f}/s", t), fmt::format("{:.0f}/s (C floor)", b), t / b, "≥ 1.00x",
              t / b >= 1.0});
    };
    print("", tool);
    if (beside) print(fmt::format(" ({})", beside_path), other);
  }

 private:
  std::string scratch(const std::string& name) const { return (home_.home() / name).string(); }

  double deliver(const Agent& agent) { return deliver(agent, body_file_); }
  static double deliver(const Agent& agent, const std::string& body) {
    return Command(bench::kiv_executable(), {"deliver", agent.name, "bench-sender"}, agent.env)
        .run({body});
  }

  void expect_output(std::size_t messages) const {
    const std::string out = bench::read_text(out_file_);
    const std::string err = bench::read_text(err_file_);
    if (!err.empty()) throw std::runtime_error("hook-check said: " + err);
    // With no message expected the output must be wholly empty, not merely free of message tags.
    if (messages == 0 ? !out.empty() : count_messages(out) != messages) {
      throw std::runtime_error(
          fmt::format("hook-check handed over {} messages, not {}", count_messages(out), messages));
    }
  }

  // Every writer runs its share of the deliveries one after another; returns the wall time.
  double at_once(const Command& command, std::vector<double>& samples) const {
    // One list per writer, all made before any thread starts: no two threads append to the same
    // list, and none of the lists moves while in use.
    std::vector<std::vector<double>> per_writer(static_cast<std::size_t>(counts_.writers));
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> writers;
      for (auto& mine : per_writer) {
        // Capturing by reference binds to the writer's own list, not to the loop variable, so it
        // stays valid after the loop moves on.
        writers.emplace_back([&] {
          for (int i = 0; i < counts_.delivers / counts_.writers; ++i) {
            mine.push_back(command.run({body_file_}));
          }
        });
      }
    }
    // Leaving the scope above joined every writer, so this reads the time after the last one and
    // the lists can be merged without locking.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& mine : per_writer) samples.insert(samples.end(), mine.begin(), mine.end());
    return wall;
  }

  // One round of the throughput figure: the writers' deliveries and the reader's loop at once;
  // returns the wall seconds until the reader has handed over every message.
  double busy_round(const Command& deliver_command, const Command& check,
                    const Streams& check_streams) const {
    const int total = counts_.throughput_messages;
    std::atomic<int> delivered{0};
    std::size_t handed = 0;
    const std::string out = scratch("busy-out.txt");
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < counts_.writers; ++w) {
        const int share = total / counts_.writers + (w < total % counts_.writers ? 1 : 0);
        writers.emplace_back([&, share] {
          for (int i = 0; i < share; ++i) {
            deliver_command.run({short_body_file_});
            ++delivered;
          }
        });
      }
      // The reader: one check after another; a check that finds nothing is part of the cost.
      while (handed < static_cast<std::size_t>(total)) {
        check.run({check_streams.input, out, err_file_});
        handed += count_messages(bench::read_text(out));
        if (handed > static_cast<std::size_t>(total)) {
          throw std::runtime_error(fmt::format("handed over {} of {}", handed, total));
        }
        if (delivered == total && handed < static_cast<std::size_t>(total) &&
            std::chrono::steady_clock::now() - start > std::chrono::minutes(10)) {
          throw std::runtime_error(fmt::format("only {} of {} handed over", handed, total));
        }
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Repeated hook-checks until nothing is left, each beside one floor_count run.
  void drain(const Agent& agent) {
    const std::string payload = scratch("drain-payload.json");
    bench::write_text(payload, post_tool_use_payload(agent.session));
    const Command check(bench::kiv_executable(), {"hook-check"}, agent.env);
    const Command floor(bench::installed(FLOOR_COUNT), {(agent.perch / "spool.db").string()},
                        agent.env);
    int calls = 0;
    std::size_t handed = 0;
    double tool = 0;
    double base = 0;
    for (;;) {
      const double f = floor.run({payload});
      const double t = check.run({payload, out_file_, err_file_});
      const std::size_t n = count_messages(bench::read_text(out_file_));
      if (n == 0) break;
      ++calls;
      handed += n;
      tool += t;
      base += f;
    }
    if (handed != static_cast<std::size_t>(counts_.delivers)) {
      throw std::runtime_error(fmt::format("drained {} of {}", handed, counts_.delivers));
    }
    bench::print_row(Row{fmt::format("draining {} pending with repeated hook-checks: calls needed",
                                     count_text(counts_.delivers)),
                         fmt::format("{} (+1 that finds nothing)", calls),
                         fmt::format("{} (at most 100 a call)", (counts_.delivers + 99) / 100),
                         std::nullopt, "—", std::nullopt});
    bench::print_row(Row{
        "draining: time per message", bench::duration_text(tool / static_cast<double>(handed)),
        bench::duration_text(base / static_cast<double>(handed)), tool / base, "—", std::nullopt});
  }

  static void report_latency(const std::string& figure, const std::vector<double>& tool,
                             const std::vector<double>& base, std::optional<double> goal) {
    const double t = bench::median(tool);
    const double b = bench::median(base);
    bench::print_row(Row{figure, bench::duration_text(t), bench::duration_text(b), t / b,
                         goal ? fmt::format("≤ {:.2f}x", *goal) : "—",
                         goal ? std::optional<bool>(t / b <= *goal) : std::nullopt});
  }

  static void report_throughput(const std::string& figure, const std::vector<double>& tool,
                                const std::vector<double>& base, double tool_wall,
                                double base_wall) {
    const auto n = static_cast<double>(tool.size());
    // Both sides handle the same number of messages, so dividing the wall times compares the
    // rates: 10,000 in 40 s against 20 s is 250/s against 500/s, shown as 2.00x.
    bench::print_row(Row{figure + ": messages per second", fmt::format("{:.0f}/s", n / tool_wall),
                         fmt::format("{:.0f}/s", n / base_wall), tool_wall / base_wall, "—",
                         std::nullopt});
    // Nearest rank: of 10,000 samples this is the 9,900th smallest, so the slowest hundred lie
    // above it.
    const double t = bench::percentile(tool, 0.99);
    const double b = bench::percentile(base, 0.99);
    bench::print_row(Row{figure + ": p99 of one deliver", bench::duration_text(t),
                         bench::duration_text(b), t / b, "—", std::nullopt});
  }

  Counts counts_;
  bench::BenchHome home_;
  std::string body_file_ = scratch("body.txt");
  std::string short_body_file_ = scratch("short-body.txt");
  std::string out_file_ = scratch("out.txt");
  std::string err_file_ = scratch("err.txt");
};

}  // namespace

int main(int argc, char** argv) {
  Counts counts;
  std::vector<std::string> only;  // group names; none: every group
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      counts = {30, 15, 1000, 8, 200, 1};
    } else {
      only.emplace_back(argv[i]);
    }
  }
  try {
    ToolBench bench(counts);
    const std::vector<std::pair<std::string, void (ToolBench::*)()>> groups = {
        {"latency", &ToolBench::hook_check_latency},
        {"lookup", &ToolBench::session_lookup_whole_process},
        {"in-a-row", &ToolBench::deliver_in_a_row},
        {"at-once", &ToolBench::deliver_at_once},
        {"hook-loop", &ToolBench::deliver_with_hook_loop},
        {"prune", &ToolBench::prune_at_scale}};
    for (const auto& [name, run] : groups) {
      if (only.empty() || std::find(only.begin(), only.end(), name) != only.end()) (bench.*run)();
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_tool: {}\n", e.what());
    return 1;
  }
  return 0;
}
