/*
 * Works out where the data home and its kivery lie, turns agent names into perch paths, and reads
 * and writes the info.json that makes a perch a registration. A command starts from locate() or
 * locate_or_create(); open_agent() then runs through registered_agent() and existing_perch() to
 * check_perch(), so the directories are checked before read_perch_info() opens anything in them.
 * Registration goes the other way: write_perch() makes the directories, then writes the files
 * through render_perch_info(). Nothing is cached here, so each lookup reads the disk again.
 */
#include "kiv/store/perch.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kiv/base/error.h"
#include "kiv/base/name.h"
#include "kiv/os/files.h"
#include "kiv/os/os.h"
#include "kiv/os/private_dir.h"

namespace kiv {

std::filesystem::path user_home() {
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    // An empty variable counts as unset: with HOME="" the loop goes on to USERPROFILE.
    if (auto value = os::get_env(variable); value && !value->empty()) return utf8_path(*value);
  }
  throw refused("no home directory: set HOME (or USERPROFILE), or QEL_HOME for kiv's data");
}

std::filesystem::path data_home() {
  // A set QEL_HOME is used as it is and user_home() is not called, so kiv then works without HOME.
  if (auto value = os::get_env("QEL_HOME"); value && !value->empty()) return utf8_path(*value);
  return user_home() / ".qel";
}

namespace {

Kivery located(bool create) {
  const std::filesystem::path home = data_home();
  if (create && !path_exists(home.parent_path())) {
    // Above the data home the directories are the user's: made as any program makes them.
    make_directories(home.parent_path());
  }
  Kivery kivery(home / "kivery");
  // Links are followed at these two levels; from the perch down they are refused (check_perch).
  // With `create` false and no data home, the kivery is not looked at and the result names a
  // directory that does not exist, which list_agents() reads as having no agents.
  if (ensure_private_dir(home, AtLink::kFollow, create)) {
    ensure_private_dir(kivery.dir(), AtLink::kFollow, create);
  }
  return kivery;
}

}  // namespace

Kivery Kivery::locate() { return located(false); }

Kivery Kivery::locate_or_create() { return located(true); }

Perch Kivery::perch(std::string_view agent) const {
  return Perch(dir_, checked_name(agent, "agent"));
}

std::vector<std::string> Kivery::agents() const { return list_agents().agents; }

Kivery::Listing Kivery::list_agents() const {
  Listing listing;
  std::error_code ec;
  // The error_code overloads keep this from throwing on a directory it cannot read. If opening
  // fails, as for an absent kivery, the loop never runs; if a later step fails, the names found so
  // far stay. Both leave `complete` false.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    // Kept apart from `ec`, so an entry that cannot be examined is skipped alone and neither ends
    // the loop nor makes the listing incomplete. is_directory() follows links, so a linked perch
    // is listed here although check_perch() refuses it.
    std::error_code kind_ec;
    if (is_valid_name(name) && it->is_directory(kind_ec)) listing.agents.push_back(std::move(name));
  }
  listing.complete = !ec;
  std::sort(listing.agents.begin(), listing.agents.end());
  return listing;
}

bool check_perch(const Perch& perch) {
  if (!ensure_private_dir(perch.dir(), AtLink::kRefuse, false)) return false;
  // The result is dropped on purpose: a perch without an inbox is still a perch. The call matters
  // for its refusals, which are thrown.
  ensure_private_dir(perch.inbox(), AtLink::kRefuse, false);
  return true;
}

std::optional<Perch> Kivery::existing_perch(std::string_view name) const {
  Perch checked = perch(name);
  if (!check_perch(checked)) return std::nullopt;
  return checked;
}

std::optional<Agent> Kivery::registered_agent(std::string_view name) const {
  auto checked = existing_perch(name);
  if (!checked) return std::nullopt;
  // A directory without a usable info.json ends here as nullopt, just like a missing one;
  // existing_perch() tells the two apart.
  auto info = read_perch_info(*checked);
  if (!info) return std::nullopt;
  return Agent{*std::move(checked), *std::move(info)};
}

Agent Kivery::open_agent(std::string_view name) const {
  if (auto agent = registered_agent(name)) return *std::move(agent);
  throw no_agent_named(name);
}

Error no_agent_named(std::string_view name) {
  return refused(fmt::format("no agent named '{}'", name));
}

namespace {

// The session read_perch_info() gives, as an info.json is parsed: the last top-level
// "session_id" of a JSON object, "" when that is no string. One pass that keeps nothing else
// (the parse into a document was most of an idle check's instructions); the same parser, so it
// accepts exactly the same files.
class SessionOfInfo : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool in_object() const { return in_object_; }
  const std::string& session() const { return session_; }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool /*value*/) override { return scalar(nullptr); }
  bool number_integer(number_integer_t /*value*/) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return scalar(nullptr); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
    return scalar(nullptr);
  }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t& /*value*/) override { return scalar(nullptr); }
  bool start_object(std::size_t /*elements*/) override {
    if (depth_ == 0) in_object_ = true;
    // Called before the depth grows, so an object given as the session counts as "no string" and
    // nothing inside it is taken: {"session_id":{"session_id":"x"}} gives "", as the inner key
    // comes at depth 2.
    scalar(nullptr);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    at_session_ = depth_ == 1 && name == "session_id";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    scalar(nullptr);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

 private:
  // A value at any depth; the one right after the top-level "session_id" key is the session.
  bool scalar(const std::string* text) {
    // Each top-level "session_id" overwrites the one before, so "a" followed by a second entry 5
    // ends as "".
    if (at_session_) session_ = text ? *text : std::string();
    at_session_ = false;
    return true;
  }
  int depth_ = 0;
  bool in_object_ = false;
  bool at_session_ = false;
  std::string session_;
};

}  // namespace

std::optional<std::string> read_perch_session(const Perch& perch) {
  const auto text = read_own_file(perch.info_file());
  if (!text) return std::nullopt;
  SessionOfInfo info;
  // A bare string or an array parses without error, hence the second test.
  if (!nlohmann::json::sax_parse(*text, &info) || !info.in_object()) return std::nullopt;
  return info.session();
}

std::optional<PerchInfo> read_perch_info(const Perch& perch) {
  const auto text = read_own_file(perch.info_file());
  if (!text) return std::nullopt;
  // With exceptions off, bad syntax yields a discarded value, which is no object, so the next test
  // catches both cases.
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto text_of = [&](const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PerchInfo info;
  info.kiv_id = text_of("kiv_id");
  info.started = text_of("started");
  info.mode = text_of("mode");
  if (const auto it = json.find("pid"); it != json.end() && it->is_number_integer()) {
    info.pid = it->get<std::int64_t>();
  }
  info.session_id = text_of("session_id");
  info.state = text_of("state");
  // The parser stores a negative number as signed, so -5 fails this test and the start time stays
  // unknown.
  if (const auto it = json.find("pid_start"); it != json.end() && it->is_number_unsigned()) {
    info.pid_start = it->get<std::uint64_t>();
  }
  info.host = text_of("host");
  return info;
}

std::string render_perch_info(const PerchInfo& info) {
  // The ordered type keeps the entries as inserted; plain json would sort them by key.
  nlohmann::ordered_json json;
  json["kiv_id"] = info.kiv_id;
  json["started"] = info.started;
  json["mode"] = info.mode;
  json["pid"] = info.pid;
  json["session_id"] = info.session_id;
  json["state"] = info.state;
  if (info.pid_start) json["pid_start"] = *info.pid_start;
  if (!info.host.empty()) json["host"] = info.host;
  // Bytes that are not valid UTF-8 are written as the replacement character; the default handler
  // would throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void rewrite_perch_info(const Perch& perch, const PerchInfo& info) {
  write_file_atomic(perch.info_file(), render_perch_info(info));
}

void write_perch(const Perch& perch, const PerchInfo& info) {
  ensure_private_dir(perch.dir().parent_path(), AtLink::kFollow, true);
  // Parent before child, and links refused from here down.
  ensure_private_dir(perch.dir(), AtLink::kRefuse, true);
  ensure_private_dir(perch.inbox(), AtLink::kRefuse, true);
  write_file_atomic(perch.info_file(), render_perch_info(info));
  // Written last: on a first registration, a failure in any step above leaves no ready file.
  write_file_atomic(perch.ready_file(), "");
}

bool owner_alive(const PerchInfo& info) {
  return os::process_alive(info.pid, info.pid_start.value_or(0));
}

}  // namespace kiv
