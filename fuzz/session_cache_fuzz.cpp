// .session-cache holding anything: the fast scan agrees with the parser wherever it takes the
// text, and the lookup never crashes, never trusts a cache entry the perches contradict, and
// leaves a cache that maps the session to the right agent.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "kiv/sessions/session_cache.h"
#include "kiv/sessions/session_lookup.h"
#include "kiv/store/perch.h"

namespace {

struct Agent {
  const char* name;
  const char* session;
};
constexpr Agent kAgents[] = {{"alpha", "s-alpha"}, {"beta", "s-beta"}, {"gamma", "s-gamma"}};

const kiv::Kivery& kivery() {
  static const kiv::Kivery k = [] {
    kiv::Kivery made(fuzz::scratch_dir() / "kivery");
    for (const Agent& agent : kAgents) {
      kiv::PerchInfo info;
      info.kiv_id = agent.name;
      info.session_id = agent.session;
      kiv::write_perch(made.perch(agent.name), info);
    }
    return made;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the session: one of the agents', or one nobody has.
  const std::size_t pick = data[0] % (std::size(kAgents) + 1);
  const std::string session = pick < std::size(kAgents) ? kAgents[pick].session : "s-nobody";
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // In memory first: where the fast scan takes the text, it finds what the parser finds.
  const kiv::CacheScan scan = kiv::scan_session_cache(text, session);
  if (scan.plain) {
    const kiv::CacheEntries parsed = kiv::parse_session_cache(text);
    const auto entry = parsed.find(session);
    fuzz::require(scan.agent == (entry == parsed.end() ? std::nullopt
                                                       : std::optional<std::string>(entry->second)),
                  "the fast scan and the parser agree");
  }
  fuzz::write_file(kivery().session_cache(), text);

  const kiv::SessionLookup lookup = kiv::find_agent(kivery(), session);
  fuzz::require(!lookup.cache_problem, "the cache can always be written back here");
  if (pick == std::size(kAgents)) {
    fuzz::require(!lookup.agent, "an unknown session has no agent");
    return 0;
  }
  fuzz::require(lookup.agent == std::string(kAgents[pick].name),
                "the perch decides, not the cache");
  const auto cache = nlohmann::json::parse(fuzz::read_file(kivery().session_cache()), nullptr,
                                           /*allow_exceptions=*/false);
  fuzz::require(cache.is_object() && cache.contains(session) && cache[session] == *lookup.agent,
                "a found agent leaves its mapping in the cache");
  return 0;
}
