#pragma once
// What the host assistant hands a hook on standard input, and what a hook hands back.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/delivery/host.h"

namespace kiv {

// Reads up to `capacity` bytes into `buffer`; 0 at end of input. May throw.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

struct HookPayload {
  // The assistant the hook runs in: the installed command's --host, not a payload field.
  Host host = kDefaultHost;
  std::optional<std::string> session_id;       // top-level string "session_id"
  std::optional<std::string> hook_event_name;  // top-level string "hook_event_name"
  std::optional<std::string> problem;          // set when the payload is not well-formed JSON
  // The host's subagents run the hooks with their parent's session id plus "agent_id".
  bool from_subagent = false;
};

// Streams the payload through a SAX parser that stops looking once both top-level fields are
// known, then drains the source to its end without keeping it: memory stays bounded by the
// largest single token, whatever the payload's size. Empty input and a top-level value that is
// no object are no problem; they just carry no fields.
// `from_subagent` comes from a top-level "agent_id" before the parser stops (the host writes it
// before the event's name), or from a raw scan of the drained rest for an "agent_id" key at any
// depth: a scan costs little on a large tool response, and erring that way only makes the main
// agent's messages wait for its next hook.
HookPayload read_hook_payload(const ByteSource& source);

// The event whose output can carry additional context, named as the output must name it: the
// payload's own event (PostToolUse, PostToolUseFailure, UserPromptSubmit, SessionStart, and
// Gemini CLI's AfterTool and BeforeAgent), PostToolUse for a payload
// that names none, nullopt for any other event (the host would drop what kiv hands it).
std::optional<std::string> context_event(const std::optional<std::string>& hook_event_name);

// {"hookSpecificOutput":{"hookEventName":E,"additionalContext":M}} and a line feed; invalid
// UTF-8 in `context` becomes U+FFFD so the line is always valid JSON.
std::string render_hook_output(std::string_view event_name, std::string_view context);
// The same with `user_line` as the host's systemMessage, the one field the host shows the user
// (not the model): {"systemMessage":L,"hookSpecificOutput":{...}}.
std::string render_hook_output(std::string_view event_name, std::string_view context,
                               std::string_view user_line);
// {"systemMessage":L} and a line feed, for a hook that has no context to give.
std::string render_user_line(std::string_view user_line);

}  // namespace kiv
