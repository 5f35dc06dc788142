// Whole-process figures of kiv against what a spool has seen: the same hook runs on a spool
// holding a million settled rows (a week of retention at a busy agent's pace, and more), on one
// holding 10,000 rows kiv found expired (kept, at delivered = 0, until the purge) and on one
// holding none, interleaved in random order; and the cost per message of draining a backlog
// of 30,000 against draining 1,000, one call on each in turn.
//
//   bench_history [--quick]      --quick: fewer rounds and a smaller history, to try changes
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <utility>

#include "bench_home.h"
#include "hook_runs.h"
#include "kiv/store/spool.h"
#include "process_timer.h"
#include "table.h"

namespace {

namespace fs = std::filesystem;
using bench::Agent;
using bench::Command;
using bench::count_text;
using bench::Row;

struct Counts {
  int settled = 1000000;
  int expired = 10000;
  int rounds = 200;
  int backlog = 30000;
  int small_backlog = 1000;
};

constexpr int kWarmUp = 5;

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// `rows` rows appended as another writer would, `delivered` 1 (settled, with the time kiv gives
// a row it hands over, so the retention keeps them) or 0 (waiting); bodies like the deliveries'.
void append_rows(const fs::path& spool, int rows, int delivered) {
  SQLite::Database db(spool, SQLite::OPEN_READWRITE, 5000);
  SQLite::Transaction txn(db);
  const std::int64_t first = db.execAndGet("SELECT coalesce(max(id), 0) FROM messages").getInt64();
  SQLite::Statement insert(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
      "SELECT 'bench-sender', substr(hex(zeroblob(100)), 1, 200), ?2, 0, ?3 FROM n");
  insert.bind(1, rows);
  insert.bind(2, unix_now());
  insert.bind(3, delivered);
  insert.exec();
  if (delivered != 0) {
    db.exec(kiv::kCreateTimesTable);
    SQLite::Statement times(db,
                            "INSERT INTO kiv_message_times (id, queued_ns, settled_at) "
                            "SELECT id, created_at * 1000000000, ?2 FROM messages WHERE id > ?1");
    times.bind(1, first);
    times.bind(2, unix_now());
    times.exec();
  }
  txn.commit();
}

// `rows` waiting rows another writer queued an hour ago with a ttl of a second: the next hand-over
// finds them expired, and the retention keeps them as they are until the purge.
void append_expired_rows(const fs::path& spool, int rows) {
  SQLite::Database db(spool, SQLite::OPEN_READWRITE, 5000);
  SQLite::Statement insert(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
      "SELECT 'bench-sender', substr(hex(zeroblob(100)), 1, 200), ?2, 1 FROM n");
  insert.bind(1, rows);
  insert.bind(2, unix_now() - 3600);
  insert.exec();
}

class HistoryBench {
 public:
  explicit HistoryBench(Counts counts) : counts_(counts) {
    bench::write_text(body_file_, std::string(200, 'm') + "\n");
  }

  // Idle check, deliver, then the check that hands the one message over: each on a spool of no
  // history, one of many settled rows and one of many rows kiv found expired.
  void flat_in_history() {
    struct Site {
      Agent agent;
      std::string payload;
      std::vector<double> idle;
      std::vector<double> deliver;
      std::vector<double> one;
    };
    Site fresh{bench::register_agent(home_, "fresh-agent"), {}, {}, {}, {}};
    Site old{bench::register_agent(home_, "history-agent"), {}, {}, {}, {}};
    Site expired{bench::register_agent(home_, "expired-agent"), {}, {}, {}, {}};
    for (Site* site : {&fresh, &old, &expired}) {
      site->payload = scratch("payload-" + site->agent.name + ".json");
      bench::write_text(site->payload, bench::post_tool_use_payload(site->agent.session));
      // The spool as kiv makes it: one message queued and handed over.
      deliver(site->agent);
      check(site->agent, site->payload, 1);
    }
    append_rows(old.agent.perch / "spool.db", counts_.settled, 1);
    append_expired_rows(expired.agent.perch / "spool.db", counts_.expired);
    check(expired.agent, expired.payload, 0);  // finds them expired

    std::mt19937 order(20270102);
    for (int round = 0; round < kWarmUp + counts_.rounds; ++round) {
      Site* sites[] = {&fresh, &old, &expired};
      std::shuffle(std::begin(sites), std::end(sites), order);
      for (Site* site : sites) {
        const double idle = check(site->agent, site->payload, 0);
        const double d = deliver(site->agent);
        const double one = check(site->agent, site->payload, 1);
        if (round < kWarmUp) continue;
        site->idle.push_back(idle);
        site->deliver.push_back(d);
        site->one.push_back(one);
      }
    }
    const auto row = [&](const std::string& what, const std::string& history,
                         const std::vector<double>& with, const std::vector<double>& without) {
      const double w = bench::median(with);
      const double n = bench::median(without);
      bench::print_row(Row{fmt::format("{}, {}, median of {}", what, history, counts_.rounds),
                           bench::duration_text(w), bench::duration_text(n) + " (no history)",
                           w / n, "≤ 1.10x", w / n <= 1.1});
    };
    for (const auto& [site, history] :
         {std::pair{&old, fmt::format("{} settled rows", count_text(counts_.settled))},
          std::pair{&expired, fmt::format("{} expired rows kept", count_text(counts_.expired))}}) {
      row("hook-check, nothing waiting", history, site->idle, fresh.idle);
      row("deliver", history, site->deliver, fresh.deliver);
      row("hook-check handing over one message", history, site->one, fresh.one);
    }
  }

  // A backlog of rows another writer queued, drained by repeated hook-checks (at most 100 a
  // call), one call on the large backlog and one on the small in turn; the small one is queued
  // again each time it runs dry, so both are timed under the same load.
  void drain_backlog() {
    const Agent large = bench::register_agent(home_, "backlog-agent");
    const Agent small = bench::register_agent(home_, "small-backlog-agent");
    const std::string large_payload = scratch("payload-large.json");
    const std::string small_payload = scratch("payload-small.json");
    bench::write_text(large_payload, bench::post_tool_use_payload(large.session));
    bench::write_text(small_payload, bench::post_tool_use_payload(small.session));
    deliver(large);
    check(large, large_payload, 1);
    deliver(small);
    check(small, small_payload, 1);
    const auto queue = [&](const Agent& agent, int rows) {
      append_rows(agent.perch / "spool.db", rows, 0);
      bench::write_text((agent.perch / ".has-messages").string(), "");
    };
    queue(large, counts_.backlog);
    queue(small, counts_.small_backlog);

    struct Drained {
      double seconds = 0;
      std::size_t messages = 0;
    };
    Drained large_drained;
    Drained small_drained;
    const auto call = [&](const Agent& agent, const std::string& payload, Drained& drained) {
      const double t = Command(bench::kiv_executable(), {"hook-check"}, agent.env)
                           .run({payload, out_file_, err_file_});
      expect_quiet_stderr();
      const std::size_t n = bench::count_messages(bench::read_text(out_file_));
      if (n > 0) {
        drained.seconds += t;
        drained.messages += n;
      }
      return n;
    };
    while (call(large, large_payload, large_drained) > 0) {
      if (call(small, small_payload, small_drained) == 0) queue(small, counts_.small_backlog);
    }
    if (large_drained.messages != static_cast<std::size_t>(counts_.backlog)) {
      throw std::runtime_error(
          fmt::format("drained {} of {}", large_drained.messages, counts_.backlog));
    }
    const double large_each = large_drained.seconds / static_cast<double>(large_drained.messages);
    const double small_each = small_drained.seconds / static_cast<double>(small_drained.messages);
    bench::print_row(Row{fmt::format("draining {} waiting with repeated hook-checks: time per "
                                     "message",
                                     count_text(counts_.backlog)),
                         bench::duration_text(large_each),
                         fmt::format("{} (draining {})", bench::duration_text(small_each),
                                     count_text(counts_.small_backlog)),
                         large_each / small_each, "≤ 1.20x", large_each / small_each <= 1.2});
  }

 private:
  std::string scratch(const std::string& name) const { return (home_.home() / name).string(); }

  double deliver(const Agent& agent) {
    return Command(bench::kiv_executable(), {"deliver", agent.name, "bench-sender"}, agent.env)
        .run({body_file_});
  }

  double check(const Agent& agent, const std::string& payload, std::size_t messages) {
    const double t = Command(bench::kiv_executable(), {"hook-check"}, agent.env)
                         .run({payload, out_file_, err_file_});
    expect_quiet_stderr();
    const std::size_t handed = bench::count_messages(bench::read_text(out_file_));
    if (handed != messages) {
      throw std::runtime_error(
          fmt::format("hook-check for {} handed over {}, not {}", agent.name, handed, messages));
    }
    return t;
  }

  void expect_quiet_stderr() const {
    const std::string err = bench::read_text(err_file_);
    if (!err.empty()) throw std::runtime_error("hook-check said: " + err);
  }

  Counts counts_;
  bench::BenchHome home_;
  std::string body_file_ = scratch("body.txt");
  std::string out_file_ = scratch("out.txt");
  std::string err_file_ = scratch("err.txt");
};

}  // namespace

int main(int argc, char** argv) {
  Counts counts;
  if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) counts = {100000, 10000, 30, 30000, 1000};
  try {
    HistoryBench bench(counts);
    bench.flat_in_history();
    bench.drain_backlog();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_history: {}\n", e.what());
    return 1;
  }
  return 0;
}
