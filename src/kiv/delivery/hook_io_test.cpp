/*
 * Checks both ends of a hook call: reading the host's JSON payload from a byte source, and writing
 * the single JSON line sent back. The reading tests run read_hook_payload over an in-memory
 * source, passed by std::ref so that the test's own object advances and its offset afterwards
 * shows how much was consumed. Together they ask for early answers and a full drain: fields are
 * settled as soon as possible, yet input is taken to its last byte. The writing tests parse each
 * line back with nlohmann::json and compare the decoded values.
 */
#include "kiv/delivery/hook_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kiv {
namespace {

// Hands out `text` in chunks of at most `chunk` bytes and counts what was taken.
struct StringSource {
  std::string text;
  std::size_t chunk = 4096;
  std::size_t offset = 0;
  std::size_t operator()(char* buffer, std::size_t capacity) {
    // The offset never passes the end, so the subtraction cannot wrap, and a spent source returns
    // 0. Ten bytes in chunks of 7 come out as 7, 3, then 0.
    const std::size_t n = std::min({capacity, chunk, text.size() - offset});
    std::memcpy(buffer, text.data() + offset, n);
    offset += n;
    return n;
  }
};

HookPayload parse(const std::string& text) {
  StringSource source{text};
  return read_hook_payload(std::ref(source));
}

// One payload and what must be read from it. nullopt stands for a field that is absent, not a
// string, or given up because the payload is broken.
struct PayloadCase {
  std::string text;
  std::optional<std::string> session_id;
  std::optional<std::string> event;
  bool problem;
};

TEST(HookIoTest, PayloadFieldsByTable) {
  using std::nullopt;
  // Only string values at the top level count, and the first of two equal keys wins. Blank input
  // and valid JSON that is not an object are no problem, just empty. Broken syntax or invalid
  // UTF-8 is a problem and also discards what was already read: {"session_id":"s" without its
  // brace yields no session.
  const PayloadCase cases[] = {
      {"{\"session_id\":\"test-session-empty-001\"}", "test-session-empty-001", nullopt, false},
      {"{\"session_id\":\"s\",\"hook_event_name\":\"Stop\"}", "s", "Stop", false},
      {"{\"hook_event_name\":\"PostToolUse\",\"cwd\":\"/x\",\"session_id\":\"s\"}", "s",
       "PostToolUse", false},
      {" \n{\"session_id\":\"s\\\"q\\\\u\"}\n", "s\"q\\u", nullopt, false},
      {"{\"tool_input\":{\"session_id\":\"nested\"},\"session_id\":\"top\"}", "top", nullopt,
       false},
      {"{\"x\":[{\"session_id\":\"deep\"}]}", nullopt, nullopt, false},
      {"{\"session_id\":42,\"hook_event_name\":null}", nullopt, nullopt, false},
      {"{\"session_id\":\"first\",\"session_id\":\"second\"}", "first", nullopt, false},
      {"{\"session_id\":{\"a\":\"b\"},\"hook_event_name\":\"Stop\"}", nullopt, "Stop", false},
      {"{}", nullopt, nullopt, false},
      {"", nullopt, nullopt, false},
      {"  \n\t", nullopt, nullopt, false},
      {"[\"session_id\",\"s\"]", nullopt, nullopt, false},
      {"\"session_id\"", nullopt, nullopt, false},
      {"17", nullopt, nullopt, false},
      {"{\"session_id\":\"s\"", nullopt, nullopt, true},
      {"{\"session_id\":\"s\",}", nullopt, nullopt, true},
      {"{session_id:\"s\"}", nullopt, nullopt, true},
      {"\xff\xfe{", nullopt, nullopt, true},
      {"{\"session_id\":\"bad \xff utf8\"}", nullopt, nullopt, true},
  };
  for (const auto& c : cases) {
    const HookPayload payload = parse(c.text);
    EXPECT_EQ(payload.session_id, c.session_id) << c.text;
    EXPECT_EQ(payload.hook_event_name, c.event) << c.text;
    // Only the presence of a problem is compared, so its wording can change without touching the
    // table.
    EXPECT_EQ(payload.problem.has_value(), c.problem) << c.text;
  }
}

TEST(HookIoTest, SubagentPayloadsAreToldApart) {
  // Without braces, so a case can append members after both fields, the point where parsing gives
  // way to a plain scan for the agent_id key.
  const std::string fields = R"("session_id":"s","hook_event_name":"PostToolUse")";
  // The scan wants the exact quoted key followed by a colon, with white space allowed between
  // them. A value "agent_id" has no colon after it, my_agent_id and agent_idx are other names, and
  // \"agent_id\" inside a string is escaped. Before both fields are known the depth still counts,
  // so an agent_id nested in tool_input is not a subagent's.
  const std::pair<std::string, bool> cases[] = {
      // As the host writes them: the subagent's fields before the event's name.
      {R"({"session_id":"s","agent_id":"a1","agent_type":"x","hook_event_name":"PostToolUse",)"
       R"("tool_input":{}})",
       true},
      {"{" + fields + R"(,"agent_id":"a1"})", true},
      {"{" + fields + R"(,"agent_id" :)" + "\n" + R"("a1"})", true},
      // After the fields the scan cannot tell the depth, and errs toward a subagent.
      {"{" + fields + R"(,"tool_input":{"agent_id":3}})", true},
      {"{" + fields + "}", false},
      {R"({"session_id":"s","tool_input":{"agent_id":"x"},"hook_event_name":"PostToolUse"})",
       false},
      {"{" + fields + R"(,"tool_input":{"command":"agent_id"}})", false},
      {"{" + fields + R"(,"tool_input":{"command":"echo \"agent_id\": 1"}})", false},
      {"{" + fields + R"(,"tool_input":{"my_agent_id":1,"agent_idx":2}})", false},
      {"{" + fields + R"(,"x":"\"agent_id\"" , "y":1})", false},
      {R"({"agent_id":"a1","session_id":"s"})", true},
  };
  for (const auto& [text, subagent] : cases) {
    // The quoted key is 10 bytes long, so chunks of 1 and 7 must split it and the scan has to
    // carry its state from one read to the next. 4096 delivers each text whole.
    for (const std::size_t chunk : {1, 7, 4096}) {
      StringSource source{text, chunk};
      EXPECT_EQ(read_hook_payload(std::ref(source)).from_subagent, subagent)
          << text << " in chunks of " << chunk;
    }
  }
  // Found however far after the fields, across the reader's buffers.
  StringSource source{
      "{" + fields + R"(,"tool_response":")" + std::string(200'000, 'x') + R"(","agent_id":"a1"})",
      65536};
  // The 200,000 filler bytes take four reads of up to 65536 bytes, with the key in the last one.
  EXPECT_TRUE(read_hook_payload(std::ref(source)).from_subagent);
  EXPECT_EQ(source.offset, source.text.size());
}

std::string big_payload(std::size_t filler_bytes, bool fields_first) {
  const std::string fields = "\"session_id\":\"s-big\",\"hook_event_name\":\"PostToolUse\"";
  std::string filler = "\"tool_response\":{\"stdout\":\"";
  filler.append(filler_bytes, 'x');
  // The nested session_id is bait: with the filler first it arrives before the real one, and a
  // reader that ignored depth would return "inner".
  filler += "\",\"list\":[1,2,{\"session_id\":\"inner\"}]}";
  return fields_first ? "{" + fields + "," + filler + "}" : "{" + filler + "," + fields + "}";
}

TEST(HookIoTest, MultiMegabytePayloadIsReadToTheEnd) {
  // With the fields first nearly everything is merely drained; with them last the parser has to
  // work through the whole 8 MiB value to reach them.
  for (const bool fields_first : {true, false}) {
    StringSource source{big_payload(8 * 1024 * 1024, fields_first), 65536};
    const HookPayload payload = read_hook_payload(std::ref(source));
    EXPECT_EQ(payload.session_id, "s-big") << fields_first;
    EXPECT_EQ(payload.hook_event_name, "PostToolUse") << fields_first;
    EXPECT_FALSE(payload.problem);
    EXPECT_EQ(source.offset, source.text.size()) << "the host must never see a closed pipe";
  }
}

TEST(HookIoTest, ParsingStopsOnceBothFieldsAreKnown) {
  // Garbage after the fields is never looked at, only drained.
  StringSource source{"{\"session_id\":\"s\",\"hook_event_name\":\"Stop\",\"x\":" +
                      std::string(3 * 1024 * 1024, '!')};
  // The run of '!' is not JSON and the object never closes, so a parser that went on would report
  // a problem here.
  const HookPayload payload = read_hook_payload(std::ref(source));
  EXPECT_EQ(payload.session_id, "s");
  EXPECT_FALSE(payload.problem);
  EXPECT_EQ(source.offset, source.text.size());
}

TEST(HookIoTest, MalformedPayloadIsDrainedToo) {
  // A key must follow the comma, so the first '{' of the run already fails, with almost 2 MiB
  // still to be taken from the source.
  StringSource source{"{\"session_id\":\"s\"," + std::string(2 * 1024 * 1024, '{')};
  const HookPayload payload = read_hook_payload(std::ref(source));
  EXPECT_TRUE(payload.problem);
  // The session was complete before the error, but a broken payload gives none of its fields.
  EXPECT_FALSE(payload.session_id);
  EXPECT_EQ(source.offset, source.text.size());
}

TEST(HookIoTest, OnlyEventsThatCarryContextGetOne) {
  // A missing event name counts as PostToolUse, while an empty one is an unknown name and gets no
  // context. Names match by exact case and come back unchanged.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"PostToolUse", "PostToolUse"},   {"UserPromptSubmit", "UserPromptSubmit"},
      {"SessionStart", "SessionStart"}, {"PostToolUseFailure", "PostToolUseFailure"},
      {"AfterTool", "AfterTool"},       {"BeforeAgent", "BeforeAgent"},
      {"AfterAgent", std::nullopt},     {"BeforeTool", std::nullopt},
      {std::nullopt, "PostToolUse"},    {"PreToolUse", std::nullopt},
      {"Stop", std::nullopt},           {"Notification", std::nullopt},
      {"posttooluse", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(context_event(in), out) << in.value_or("(none)");
}

TEST(HookIoTest, OutputIsTheHostsHookShape) {
  const std::string line = render_hook_output("PostToolUse", "<kiv_messages>\"quoted\"\n");
  ASSERT_EQ(line.back(), '\n');
  // The context itself ends in a newline, so this holds only if that one is written as an escape.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  const auto json = nlohmann::json::parse(line);
  ASSERT_TRUE(json.is_object());
  ASSERT_EQ(json.size(), 1u);
  const auto& inner = json.at("hookSpecificOutput");
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner.at("hookEventName"), "PostToolUse");
  EXPECT_EQ(inner.at("additionalContext"), "<kiv_messages>\"quoted\"\n");
  // Parsing hides key order and spacing; the raw prefix pins both, with hookEventName first and no
  // blanks.
  EXPECT_EQ(line.substr(0, 50), "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUs");
}

// The user's line travels beside the context, or alone; either way one valid JSON line, whatever
// bytes the line holds.
TEST(HookIoTest, AUserLineIsTheHostsSystemMessage) {
  const struct {
    std::string line;
    // The text as decoded, not as passed in: the lone \xff comes back as U+FFFD, the bytes EF BF
    // BD.
    std::string user_line;
    bool has_context;
  } cases[] = {
      {render_hook_output("SessionStart", "hello", "kiv: \"a\" is taken"), "kiv: \"a\" is taken",
       true},
      {render_user_line("kiv: spool busy \xff"), "kiv: spool busy \xef\xbf\xbd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.line.find('\n'), c.line.size() - 1) << "one line";
    const auto json = nlohmann::json::parse(c.line);
    EXPECT_EQ(json.at("systemMessage"), c.user_line);
    // The exact count shows that a line without context carries no empty hookSpecificOutput.
    EXPECT_EQ(json.size(), c.has_context ? 2u : 1u);
    if (c.has_context) {
      EXPECT_EQ(json["hookSpecificOutput"]["additionalContext"], "hello");
    }
  }
}

TEST(HookIoTest, InvalidUtf8BecomesReplacementCharacters) {
  // \xff and \xfe occur nowhere in UTF-8, and \xc3 opens a two-byte character that the end of the
  // text cuts short.
  const std::string line = render_hook_output("PostToolUse", "ok \xff\xfe end \xc3");
  const auto json = nlohmann::json::parse(line);  // throws on invalid UTF-8
  const std::string context = json["hookSpecificOutput"]["additionalContext"];
  EXPECT_EQ(context.substr(0, 3), "ok ");
  // How many replacement characters a bad run yields is left open; the valid text around it must
  // survive.
  EXPECT_NE(context.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_NE(context.find(" end "), std::string::npos);
}

}  // namespace
}  // namespace kiv
