/*
 * Checks how the owner of a kiv run is found, first on made-up process facts and then on the
 * running system. A table of command lines fixes which processes count as wrappers around kiv.
 * Small invented process tables are then walked upward from a parent pid to see where the search
 * stops. The last tests ask the real system about this test program and about a child that has
 * ended, because an owner is known by its pid together with its start time.
 */
#include "kiv/sessions/session_owner.h"

#include <gtest/gtest.h>

#include <map>

#include "kiv/os/os.h"
#include "testkit/platform/process.h"

namespace kiv {
namespace {

// Leaves pid, parent and start time at their defaults, since only_runs_kiv reads just the program
// and its arguments. The two are given apart because the dialect is chosen from the program, not
// from args[0]: "dash" started as "/bin/sh" is judged as dash.
os::ProcessFacts shell(std::string program, std::vector<std::string> args) {
  os::ProcessFacts facts;
  facts.program = std::move(program);
  facts.args = std::move(args);
  return facts;
}

// The second entry is matched by its file name, which is what lets the bare command "kiv-1.2"
// count as kiv.
const std::vector<std::string> kKiv = {"kiv", "/opt/kiv/bin/kiv-1.2"};

// A command string passes when it splits into commands that are all kiv, another shell or a no-op,
// with at least one of the first two. "kiv register a --session s; true" gives two commands, kiv
// and a no-op, and passes; "true; exit 0" has no-ops alone and fails.
TEST(SessionOwnerTest, AShellCountsAsAWrapperOnlyWhenAllItRunsIsKiv) {
  struct Case {
    const char* what = "";
    os::ProcessFacts process;
    bool wrapper = false;
  };
  // In "timeout -k 1 -s TERM 5s kiv x" the two options take words 1 to 4 with their values, word 5
  // is skipped as the duration, and word 6, kiv, is judged. With empty arguments the program name
  // decides: bash.exe passes as a shell, claude does not.
  const Case cases[] = {
      {"the host's form", shell("dash", {"/bin/sh", "-c", "kiv hook-start"}), true},
      {"exec form", shell("bash", {"bash", "-c", "exec /usr/bin/kiv hook-check"}), true},
      {"non-exec form", shell("dash", {"sh", "-c", "kiv register a --session s; true"}), true},
      {"quoted path with a space",
       shell("bash", {"bash", "-lc", "\"/home/u/my tools/kiv\" hook-check || exit 0"}), true},
      {"assignment and redirection",
       shell("zsh", {"zsh", "-c", "KIV_AGENT=a kiv hook-start < /tmp/p 2>/dev/null"}), true},
      {"options before -c", shell("bash", {"bash", "--norc", "-o", "pipefail", "-c", "kiv x"}),
       true},
      {"a shell running a wrapper", shell("sh", {"sh", "-c", "bash -c 'kiv x; true'; true"}), true},
      {"kiv under another file name", shell("sh", {"sh", "-c", "kiv-1.2 hook-idle"}), true},
      // Wrappers that run kiv and nothing else, and commands that run nothing.
      {"env with an assignment", shell("dash", {"sh", "-c", "env K=V kiv hook-check"}), true},
      {"env with options", shell("dash", {"sh", "-c", "env -i -u X K=V /usr/bin/kiv x"}), true},
      {"cd first", shell("dash", {"sh", "-c", "cd /tmp/x && kiv hook-check"}), true},
      {"timeout", shell("dash", {"sh", "-c", "timeout 5 kiv hook-check"}), true},
      {"timeout with options", shell("dash", {"sh", "-c", "timeout -k 1 -s TERM 5s kiv x"}), true},
      {"nice", shell("dash", {"sh", "-c", "nice kiv hook-check"}), true},
      {"nice with a value", shell("dash", {"sh", "-c", "nice -n 5 nohup kiv x"}), true},
      {"the timeout process itself", shell("timeout", {"timeout", "5", "kiv", "hook-check"}), true},
      {"env running the agent", shell("dash", {"sh", "-c", "env K=V long-running-agent"}), false},
      {"timeout running the agent", shell("timeout", {"timeout", "5", "agent"}), false},
      {"env splitting a string", shell("dash", {"sh", "-c", "env -S 'kiv x' y"}), false},
      {"a wrapper with no command", shell("dash", {"sh", "-c", "nice; timeout 5"}), false},
      {"cmd.exe", shell("cmd.exe", {"cmd.exe", "/d", "/s", "/c", "C:\\kiv\\kiv.exe hook-check"}),
       true},
      {"a Windows shell seen by name only", shell("bash.exe", {}), true},
      {"interactive shell", shell("bash", {"bash"}), false},
      {"login shell", shell("bash", {"-bash"}), false},
      {"a script file", shell("sh", {"sh", "/usr/local/bin/start-agent"}), false},
      {"kiv then the agent's own work",
       shell("bash", {"bash", "-c", "kiv register a --session s; exec long-running-agent"}), false},
      {"a pipeline into kiv", shell("sh", {"sh", "-c", "echo hi | kiv deliver b a"}), false},
      {"a substitution", shell("sh", {"sh", "-c", "kiv deliver b a \"$(make report)\""}), false},
      {"a subshell", shell("sh", {"sh", "-c", "(kiv hook-check)"}), false},
      {"a program from a variable", shell("sh", {"sh", "-c", "$KIV hook-check"}), false},
      {"an unterminated quote", shell("sh", {"sh", "-c", "kiv 'hook-check"}), false},
      {"nothing but no-ops", shell("sh", {"sh", "-c", "true; exit 0"}), false},
      {"cmd /k stays", shell("cmd.exe", {"cmd.exe", "/k", "kiv.exe hook-check"}), false},
      {"not a shell", shell("node", {"node", "-c", "kiv"}), false},
      {"a host named like a shell option", shell("claude", {}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(only_runs_kiv(c.process, kKiv), c.wrapper) << c.what;
}

// A process table to walk: pid -> facts.
class FakeSystem {
 public:
  // The pid, parent and start time given here overwrite those in `facts`, and a pid added twice
  // keeps the later entry.
  void add(os::Pid pid, os::Pid parent, std::uint64_t start, os::ProcessFacts facts) {
    facts.pid = pid;
    facts.parent = parent;
    facts.start_time = start;
    table_[pid] = std::move(facts);
  }
  // The returned function holds a pointer to this object, so it must not outlive it. An unknown
  // pid gives nullopt, which the walk takes as a process that is not to be seen.
  FactsOf facts_of() const {
    return [this](os::Pid pid) -> std::optional<os::ProcessFacts> {
      const auto it = table_.find(pid);
      if (it == table_.end()) return std::nullopt;
      // A copy, so the walk may move from the result without changing the table.
      return it->second;
    };
  }

 private:
  std::map<os::Pid, os::ProcessFacts> table_;
};

// From 30 the walk passes two shells, with start times falling 300, 200, 100, and stops at 10
// because node is no shell or wrapper. From 99 there are no facts at all, so the pid comes back as
// given with start time 0, meaning unknown.
TEST(SessionOwnerTest, TheWalkStopsAtTheFirstProcessThatIsNoWrapper) {
  FakeSystem system;
  system.add(10, 1, 100, shell("node", {"node", "cli.js"}));
  system.add(20, 10, 200, shell("dash", {"/bin/sh", "-c", "bash -c 'kiv hook-start; true'"}));
  system.add(30, 20, 300, shell("bash", {"bash", "-c", "kiv hook-start; true"}));
  system.add(40, 10, 400, shell("bash", {"bash", "-c", "kiv hook-check; true"}));

  struct Case {
    const char* what;
    os::Pid parent;
    os::Pid owner;
    std::uint64_t start;
  };
  const Case cases[] = {
      {"the host itself started kiv", 10, 10, 100},
      {"one wrapper", 40, 10, 100},
      {"a wrapper's wrapper", 30, 10, 100},
      {"a parent the system does not show", 99, 99, 0},
  };
  for (const Case& c : cases) {
    const ProcessOwner owner = find_owner(c.parent, kKiv, system.facts_of());
    EXPECT_EQ(owner.pid, c.owner) << c.what;
    EXPECT_EQ(owner.start_time, c.start) << c.what;
  }
}

// Each shell here would count as a wrapper, so it is the missing or newer parent that ends the
// walk. For 50, the parent's start 900 is later than 500; for 70, parent 0 ends the loop before
// the shell is judged.
TEST(SessionOwnerTest, AWrapperWhoseParentIsGoneOrReusedIsTheOwner) {
  FakeSystem system;
  system.add(50, 60, 500, shell("sh", {"sh", "-c", "kiv hook-start; true"}));
  system.add(60, 1, 900, shell("node", {"node"}));  // started after the shell: a reused pid
  system.add(70, 0, 700, shell("cmd.exe", {}));     // Windows: no parent to be seen
  system.add(80, 81, 800, shell("sh", {"sh", "-c", "kiv x; true"}));
  EXPECT_EQ(find_owner(50, kKiv, system.facts_of()).pid, 50);
  EXPECT_EQ(find_owner(70, kKiv, system.facts_of()).pid, 70);
  EXPECT_EQ(find_owner(80, kKiv, system.facts_of()).pid, 80) << "81 is not to be seen";
}

// The running system: this process, and one that has exited.
TEST(ProcessIdentityTest, ARunningProcessIsKnownByItsIdAndStartTime) {
  const auto self = os::process_facts(os::current_pid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, os::current_pid());
  EXPECT_EQ(self->parent, os::parent_pid());
  // Zero stands for an unknown start time, which would leave the owner to be judged by pid alone.
  EXPECT_NE(self->start_time, 0u);
  // Ties the test to the name of the test binary; searching for the name lets a path or an
  // extension around it pass.
  EXPECT_NE(self->program.find("kiv_unit_tests"), std::string::npos) << self->program;
  EXPECT_TRUE(os::process_alive(os::current_pid(), 0));
  EXPECT_TRUE(os::process_alive(os::current_pid(), self->start_time));
  EXPECT_FALSE(os::process_alive(os::current_pid(), self->start_time + 1))
      << "the same pid with another start time is another process";
  // None of these may pass for a process. On POSIX, kill() takes 0 and -1 as groups of processes,
  // and 2000000000 is far above the largest pid Linux gives out.
  for (const os::Pid pid : {os::Pid{0}, os::Pid{-1}, os::Pid{2000000000}}) {
    EXPECT_FALSE(os::process_alive(pid, 0)) << pid;
    EXPECT_FALSE(os::process_facts(pid)) << pid;
  }
}

// The filter excludes every test, so the child does not start this test again and exits with 0.
TEST(ProcessIdentityTest, AProcessThatHasExitedIsNotAlive) {
  // This test program run once more, doing nothing.
  testkit::Child child = testkit::Child::spawn(
      testkit::Command{os::executable_path(), {"--gtest_filter=-*"}, {}, std::nullopt});
  const os::Pid pid = child.id();
  child.drain();
  // The wait must come before the checks below: on POSIX an exited child keeps its pid until its
  // parent has waited for it.
  ASSERT_EQ(child.wait(), 0);
  // On Windows the child object still holds a handle, so the pid names the exited process.
  EXPECT_FALSE(os::process_alive(pid, 0));
  EXPECT_FALSE(os::pid_alive(pid));
}

}  // namespace
}  // namespace kiv
