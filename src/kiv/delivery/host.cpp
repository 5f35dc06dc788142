/*
 * Answers what kiv needs to know about a host from one table, kHosts, so that lookups by value,
 * lookups by name, the list in refusals and the escaping of context all follow from its rows.
 */
#include "kiv/delivery/host.h"

#include <fmt/format.h>

#include <array>

#include "kiv/base/error.h"

namespace kiv {
namespace {

struct HostTraits {
  Host host;
  std::string_view name;
  bool escapes_angle_brackets;
};

constexpr std::array<HostTraits, 4> kHosts{{
    {Host::kClaude, "claude", false},
    {Host::kCodex, "codex", false},
    {Host::kGemini, "gemini", true},
    {Host::kQwen, "qwen", true},
}};

const HostTraits& traits(Host host) {
  for (const auto& t : kHosts) {
    if (t.host == host) return t;
  }
  // A value without a row gets the first one, Claude's.
  return kHosts.front();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string_view host_name(Host host) { return traits(host).name; }

std::optional<Host> host_named(std::string_view name) {
  for (const auto& t : kHosts) {
    if (t.name == name) return t.host;
  }
  return std::nullopt;
}

std::string host_names() {
  std::string names;
  for (std::size_t i = 0; i < kHosts.size(); ++i) {
    if (i > 0) names += i + 1 == kHosts.size() ? " or " : ", ";
    names += kHosts[i].name;
  }
  return names;
}

Host host_from_option(std::string_view name) {
  if (const auto host = host_named(name)) return *host;
  throw refused(fmt::format("unknown host \"{}\": --host takes {}", name, host_names()));
}

std::string context_for_host(Host host, std::string markup) {
  if (!traits(host).escapes_angle_brackets) return markup;
  // An entity the sender typed is already &amp;lt; here, which does not contain &lt; and so stays
  // as it is.
  replace_all(markup, "&lt;", "&#60;");
  replace_all(markup, "&gt;", "&#62;");
  return markup;
}

}  // namespace kiv
