#pragma once
// Where kiv keeps things: the data home, its `kivery` of perches (one directory per agent) and
// what lies in a perch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/base/error.h"

namespace kiv {

// HOME, else USERPROFILE; throws a refusal when neither is set.
std::filesystem::path user_home();
// QEL_HOME, else <user home>/.qel.
std::filesystem::path data_home();

class Perch {
 public:
  // `agent` must already be a valid name (see name.h).
  Perch(const std::filesystem::path& kivery, std::string agent)
      : agent_(std::move(agent)), dir_(kivery / agent_) {}

  const std::string& agent() const { return agent_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path inbox() const { return dir_ / "inbox"; }
  std::filesystem::path info_file() const { return dir_ / "info.json"; }
  std::filesystem::path ready_file() const { return dir_ / "ready"; }
  std::filesystem::path spool_file() const { return dir_ / "spool.db"; }
  std::filesystem::path idle_marker() const { return dir_ / ".idle-ready"; }
  std::filesystem::path pending_marker() const { return dir_ / ".has-messages"; }

 private:
  std::string agent_;
  std::filesystem::path dir_;
};

struct Agent;

class Kivery {
 public:
  explicit Kivery(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // <data home>/kivery. The data home and the kivery, where they exist, are checked and made
  // private (see private_dir.h); throws a refusal for one another user owns.
  static Kivery locate();
  // As locate(), making the data home and the kivery (0700) when absent.
  static Kivery locate_or_create();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path session_cache() const { return dir_ / ".session-cache"; }
  // Throws a refusal for an invalid name, so no path is ever formed from one. Only a path: a
  // command reaches an agent through open_agent, which checks it first.
  Perch perch(std::string_view agent) const;
  // The way every command reaches an agent: its perch checked (check_perch: refused when it or
  // its inbox is a link or another user's, made private when open to others) and its
  // registration read. Throws a refusal for an invalid name, for such a perch, and "no agent
  // named 'NAME'" when it has no registration.
  Agent open_agent(std::string_view name) const;
  // As open_agent, but nullopt for an agent with no registration (the loops over every perch,
  // and the hooks, for which throwing on that path costs too much).
  std::optional<Agent> registered_agent(std::string_view name) const;
  // The checked perch directory, registered or not (an interrupted registration leaves one);
  // nullopt when there is none. For unregister, which removes such leftovers too.
  std::optional<Perch> existing_perch(std::string_view name) const;
  // Names of the perch directories, sorted; entries that are no valid name are skipped.
  std::vector<std::string> agents() const;
  struct Listing {
    std::vector<std::string> agents;  // as agents() gives them
    bool complete = false;            // the directory was read to its end without an error
  };
  Listing list_agents() const;

 private:
  std::filesystem::path dir_;
};

// The entries of info.json, in the order they are written.
struct PerchInfo {
  std::string kiv_id;
  std::string started;
  std::string mode = "listen";
  std::int64_t pid = 0;  // the process that owns the session (sessions/session_owner.h)
  std::string session_id;
  std::string state = "listener";
  // When that process started (os::ProcessFacts::start_time), so that a reused pid does not
  // read as alive. Written only when known; other writers leave it out, and then the pid is
  // judged alone.
  std::optional<std::uint64_t> pid_start;
  // The assistant the session runs in ("claude", "codex"...), written by hook-start; empty when
  // unknown (registered by hand, or by a kiv before hosts were told apart).
  std::string host;
};

// The refusal for a name that no registered agent has.
Error no_agent_named(std::string_view name);

// A registered agent, reached through Kivery::open_agent.
struct Agent {
  Perch perch;
  PerchInfo info;
};

// Checks the perch and its inbox, where they exist, before kiv reads or writes in them: refuses a
// symbolic link or another user's directory, makes one open to others private; returns whether
// the perch exists. Throws kiv::Error.
bool check_perch(const Perch& perch);

// nullopt when info.json is missing, unreadable, a link, another user's or not a JSON object;
// absent or mistyped entries read as their defaults.
std::optional<PerchInfo> read_perch_info(const Perch& perch);
// read_perch_info(perch)->session_id, in one pass that keeps nothing else: the lookup that runs on
// every hook reads only this.
std::optional<std::string> read_perch_session(const Perch& perch);
// Compact JSON, entries in declaration order.
std::string render_perch_info(const PerchInfo& info);
// Replaces info.json alone.
void rewrite_perch_info(const Perch& perch, const PerchInfo& info);
// Makes or refreshes the perch: inbox/, then info.json, then ready, all private; the kivery must
// exist or be creatable. Keeps inbox and spool.
void write_perch(const Perch& perch, const PerchInfo& info);
// True while the process the info names runs (and, when its start time is known, is still
// the same process).
bool owner_alive(const PerchInfo& info);

}  // namespace kiv
