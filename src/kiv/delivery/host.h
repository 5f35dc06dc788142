#pragma once
// The assistants kiv serves and what differs between them in a hook: how they show its context
// to the model. (Where each keeps its hooks, and under which events: settings/formats/.)
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

enum class Host { kClaude, kCodex, kGemini, kQwen };

inline constexpr Host kDefaultHost = Host::kClaude;

// "claude", "codex", "gemini", "qwen": the name the command line and info.json use.
std::string_view host_name(Host host);
std::optional<Host> host_named(std::string_view name);
// "claude, codex, gemini or qwen", for help texts and refusals.
std::string host_names();
// Parses `--host NAME`'s value; throws a refusal naming the hosts.
Host host_from_option(std::string_view name);

// The context that goes out as the host hands it to the model. Gemini CLI and Qwen Code escape
// < and > of a hook's context themselves, which would make a body's &lt; and kiv's own tags read
// the same; there the body's entities become numeric (&#60; &#62;), which the host leaves alone.
std::string context_for_host(Host host, std::string markup);

}  // namespace kiv
