#include "kiv/store/perch_removal.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/delivery/handover.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/sessions/session.h"
#include "kiv/store/leftovers.h"

namespace kiv {
namespace fs = std::filesystem;

PerchRemoval remove_perch(const Kivery& kivery, const Perch& perch, bool force, std::int64_t now) {
  PerchRemoval result = remove_perch_only(kivery, perch, force, now);
  if (result.removed) {
    forget_agent_sessions(kivery, perch.agent());
    note_perches_changed(kivery);
  }
  return result;
}

PerchRemoval remove_perch_only(const Kivery& kivery, const Perch& perch, bool force,
                               std::int64_t now) {
  PerchRemoval result;
  sweep_leftovers(kivery);
  if (!force) {
    result.waiting = count_waiting(perch, now);
    if (result.waiting > 0) return result;
  }
  // A name that is no agent's: no lookup, listing or deliver finds the perch from here on.
  const fs::path parting =
      kivery.dir() / utf8_path(fmt::format(".removing-{}-{}", perch.agent(), os::current_pid()));
  std::error_code ec;
  fs::create_directory(parting, ec);
  if (ec) throw failure(fmt::format("cannot create {}: {}", path_text(parting), ec.message()));
  const Perch moved(parting, perch.agent());
  rename_path(perch.dir(), moved.dir());
  if (!force) {
    std::int64_t arrived = 0;
    try {
      arrived = count_waiting(moved, now);
    } catch (const Error&) {
      rename_path(moved.dir(), perch.dir());
      fs::remove(parting, ec);
      throw;
    }
    if (arrived > 0) {
      rename_path(moved.dir(), perch.dir());
      fs::remove(parting, ec);
      result.waiting = arrived;
      return result;
    }
  }
  fs::remove_all(parting, ec);
  if (ec) {
    throw failure(fmt::format("cannot remove {}: {} (the agent is gone; remove what is left)",
                              path_text(parting), ec.message()));
  }
  result.removed = true;
  return result;
}

void forget_agent_sessions(const Kivery& kivery, const std::string& agent) {
  forget_agents_sessions(kivery, {agent});
}

void forget_agents_sessions(const Kivery& kivery, const std::set<std::string>& agents) {
  const auto text = read_own_file(kivery.session_cache());
  if (!text) return;
  // The cache as kiv writes it: compact, keys sorted (nlohmann::json's std::map).
  nlohmann::json cache = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!cache.is_object()) return;
  bool dropped = false;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->is_string() && agents.count(it->get<std::string>()) > 0) {
      it = cache.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) {
    write_file_atomic(kivery.session_cache(),
                      cache.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace kiv
