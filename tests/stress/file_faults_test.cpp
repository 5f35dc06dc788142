// Damaged or hostile files in a kivery, one at a time, against each command that meets them.
// Hooks never break the host's turn: exit 0, one "kiv: " line, nothing on stdout, and the files
// left as they were (byte for byte, modes included) apart from the hook's own idle marker.
// deliver refuses with one line and queues nothing. POSIX only (modes, uids, tmpfs).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "kiv/testing/test_support.h"
#include "stress_support.h"

namespace stress {
namespace {

namespace fs = std::filesystem;

// Each value names one way SetUp damages the tree; apply holds the code for it. A new value needs
// a branch there, a name in fault_name and at least one row in kCases.
enum class Fault {
  kTruncatedSpool,
  kGarbageSpool,
  kReadOnlyPerch,
  kMarkerIsDirectory,
  kCorruptCache,
  kGarbageInfo,
  kDiskFull,
  kSymlinkedInbox,     // its target holds the waiting file: never read, never removed
  kForeignPerch,       // another user's directory, readable to us
  kFifoPendingMarker,  // a FIFO nobody writes to: opening or reading it would block
  kFifoIdleMarker,
};
// The two hooks get the session payload on standard input, deliver gets a message body; run makes
// that choice.
enum class Command { kHookCheck, kHookIdle, kDeliver };
// CommandKeepsItsFailureRules turns this into three checks: which paths may change, how many lines
// stderr holds and which exit code is right.
enum class Expect {
  kRefusedQuietly,  // a hook: exit 0, one line on stderr, nothing on stdout, files as they were
  kRefused,         // deliver: exit non-zero, one line on stderr, files as they were
  kHandsOverWarns,  // hook-check: hands everything over and says what it could not tidy
  kUnaffected,      // the command does its job as on a sound tree, silently
};

// One row of kCases and the parameter of one test: SetUp reads only the fault, run gets the
// command and the test body compares with the expectation.
struct FaultCase {
  Fault fault;
  Command command;
  Expect expect;
};

// These strings become part of the gtest test names, so they hold letters only and must differ
// from one another. The switch has no default, which lets a compiler with switch warnings point
// out a value that was forgotten.
std::string fault_name(Fault fault) {
  switch (fault) {
    case Fault::kTruncatedSpool:
      return "TruncatedSpool";
    case Fault::kGarbageSpool:
      return "GarbageSpool";
    case Fault::kReadOnlyPerch:
      return "ReadOnlyPerch";
    case Fault::kMarkerIsDirectory:
      return "HasMessagesIsADirectory";
    case Fault::kCorruptCache:
      return "CorruptSessionCache";
    case Fault::kGarbageInfo:
      return "GarbageInfoJson";
    case Fault::kDiskFull:
      return "DiskFull";
    case Fault::kSymlinkedInbox:
      return "SymlinkedInbox";
    case Fault::kForeignPerch:
      return "ForeignPerch";
    case Fault::kFifoPendingMarker:
      return "HasMessagesIsAFifo";
    case Fault::kFifoIdleMarker:
      return "IdleReadyIsAFifo";
  }
  return "?";
}

// More than a label: run passes the hook names to kiv as its argument, so changing the spelling
// here changes what is executed.
std::string command_name(Command command) {
  switch (command) {
    case Command::kHookCheck:
      return "hook-check";
    case Command::kHookIdle:
      return "hook-idle";
    case Command::kDeliver:
      return "deliver";
  }
  return "?";
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of FaultCase;
// without it a failing parameter would be printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << fault_name(c.fault) << " / " << command_name(c.command);
}

// Not the full product: eleven faults times three commands would make 33 rows, and 29 are listed.
// A fault and command pair may appear only once, because the pair alone forms the test name and
// gtest wants those unique.
const FaultCase kCases[] = {
    {Fault::kTruncatedSpool, Command::kHookCheck, Expect::kRefusedQuietly},
    {Fault::kTruncatedSpool, Command::kDeliver, Expect::kRefused},
    {Fault::kGarbageSpool, Command::kHookCheck, Expect::kRefusedQuietly},
    {Fault::kGarbageSpool, Command::kHookIdle, Expect::kUnaffected},  // idle never reads the spool
    {Fault::kGarbageSpool, Command::kDeliver, Expect::kRefused},
    {Fault::kReadOnlyPerch, Command::kHookCheck, Expect::kRefusedQuietly},
    {Fault::kReadOnlyPerch, Command::kHookIdle, Expect::kRefusedQuietly},
    {Fault::kReadOnlyPerch, Command::kDeliver, Expect::kRefused},
    {Fault::kMarkerIsDirectory, Command::kHookCheck, Expect::kHandsOverWarns},
    {Fault::kMarkerIsDirectory, Command::kHookIdle, Expect::kUnaffected},
    {Fault::kMarkerIsDirectory, Command::kDeliver, Expect::kRefused},
    {Fault::kCorruptCache, Command::kHookCheck, Expect::kUnaffected},  // rebuilt from the perches
    {Fault::kCorruptCache, Command::kHookIdle, Expect::kUnaffected},
    {Fault::kGarbageInfo, Command::kHookCheck, Expect::kRefusedQuietly},
    {Fault::kGarbageInfo, Command::kHookIdle, Expect::kRefusedQuietly},
    {Fault::kGarbageInfo, Command::kDeliver, Expect::kRefused},
    {Fault::kDiskFull, Command::kHookCheck, Expect::kRefusedQuietly},
    {Fault::kDiskFull, Command::kDeliver, Expect::kRefused},
    {Fault::kSymlinkedInbox, Command::kHookCheck, Expect::kRefusedQuietly},
    {Fault::kSymlinkedInbox, Command::kHookIdle, Expect::kRefusedQuietly},
    {Fault::kSymlinkedInbox, Command::kDeliver, Expect::kRefused},
    {Fault::kForeignPerch, Command::kHookCheck, Expect::kRefusedQuietly},
    {Fault::kForeignPerch, Command::kHookIdle, Expect::kRefusedQuietly},
    {Fault::kForeignPerch, Command::kDeliver, Expect::kRefused},
    {Fault::kFifoPendingMarker, Command::kHookCheck, Expect::kUnaffected},  // removed, not opened
    {Fault::kFifoPendingMarker, Command::kHookIdle, Expect::kUnaffected},
    {Fault::kFifoPendingMarker, Command::kDeliver, Expect::kRefused},
    {Fault::kFifoIdleMarker, Command::kHookCheck, Expect::kUnaffected},
    {Fault::kFifoIdleMarker, Command::kHookIdle, Expect::kRefusedQuietly},
};

// In the order hook-check must hand them over: the three spool rows, then the inbox file. SetUp
// writes the same bodies, so both places change together, and they must stay plain letters, digits
// and hyphens or message_bodies drops them.
const std::vector<std::string> kWaiting = {"body-a", "body-b", "body-c", "inbox-d"};
// Has to equal the uid spelled out in the setpriv arguments, since the tree is given to this uid
// and the commands run under that one.
constexpr uid_t kNobody = 65534;

// What a tree holds: per path below the root, its kind, mode and bytes (or link target).
using Snapshot = std::map<std::string, std::string>;

// An entry reads like "mode 644 file abc" for a file holding abc. Owner and timestamps are left
// out, so rewriting a file with the same bytes and mode does not count as a change.
Snapshot snapshot(const fs::path& root) {
  Snapshot tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // The status of the entry itself, not of what a link points to; a following status would never
    // report a link.
    const auto status = it->symlink_status();
    std::string entry = fmt::format("mode {:o} ", static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status))
      entry += "link " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status))
      entry += "dir";
    else if (fs::is_fifo(status))
      entry += "fifo";  // never opened: that would block
    else
      entry += "file " + kiv::testing::read_bytes(it->path());
    tree[fs::relative(it->path(), root).string()] = std::move(entry);
  }
  return tree;
}

// Paths of `before` and `after` that differ, outside `allowed`.
std::vector<std::string> changes(const Snapshot& before, const Snapshot& after,
                                 const std::set<std::string>& allowed) {
  // The union of both key sets, so that a path present on one side only is still looked at; being
  // a set, it also gives the report a stable order.
  std::set<std::string> paths;
  for (const auto& [path, _] : before) paths.insert(path);
  for (const auto& [path, _] : after) paths.insert(path);
  std::vector<std::string> changed;
  for (const auto& path : paths) {
    // Exact match, not a prefix: allowing a directory does not allow what appears inside it.
    if (allowed.count(path)) continue;
    const auto b = before.find(path);
    const auto a = after.find(path);
    if (b == before.end())
      changed.push_back("appeared: " + path);
    else if (a == after.end())
      changed.push_back("vanished: " + path);
    else if (a->second != b->second)
      changed.push_back("changed: " + path);
  }
  return changed;
}

using kiv::testing::lines_of;

// The root is visited before the iteration opens it, and a directory before the iterator descends
// into it. TearDown relies on this to regain access from the top down.
void for_each_entry(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  visit(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) visit(entry.path());
}

// Hooks do not run as root, and root ignores modes: as root, the commands run as nobody through
// setpriv on a tree nobody owns. False when that is not possible here.
bool can_run_as_nobody() {
  // Probed once per process by really running /bin/true through setpriv, because the program can
  // exist and still be denied the switch. SetUp and run both ask, and must get the same answer or
  // the tree would belong to a different user than the command.
  static const bool possible = [] {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) return false;
    return kiv::testing::run_program(
               "/usr/bin/setpriv",
               {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"}, {})
               .code == 0;
  }();
  return possible;
}

class FileFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  // The order matters: mount, skip checks, sound tree, damage, ownership. Each step works on what
  // the one before left behind.
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    // Before anything is written, as the kivery lies under .qel and a later mount would hide it.
    if (GetParam().fault == Fault::kDiskFull) mount_small_tmpfs(dir_.path() / ".qel");
    // GTEST_SKIP inside mount_small_tmpfs returns from that helper only, so SetUp has to stop by
    // itself.
    if (IsSkipped()) return;
    if (GetParam().fault == Fault::kReadOnlyPerch && ::geteuid() == 0 && !can_run_as_nobody()) {
      GTEST_SKIP() << "running as root and cannot drop to an unprivileged uid (setpriv): root "
                      "ignores the modes that make a perch read-only";
    }
    if (GetParam().fault == Fault::kForeignPerch && ::geteuid() != 0) {
      GTEST_SKIP() << "giving the perch to another user needs root";
    }
    // A sound tree first: three rows in the spool, one inbox file whose first line names the reply
    // address, the pending marker and a correct session cache. Each test then differs from it by a
    // single fault.
    home_ = make_agent_home_in(dir_.path(), "alpha", "s-alpha");
    seed_rows(home_.perch / "spool.db", {"body-a", "body-b", "body-c"});
    inbox_file_ = kiv::testing::write_inbox_file(home_.perch, "1000000000000000000",
                                                 "__REPLY_TO__:bob\ninbox-d");
    kiv::testing::write_bytes(home_.perch / ".has-messages", "");
    kiv::testing::write_bytes(home_.kivery / ".session-cache", R"({"s-alpha":"alpha"})");
    // After all the writing above, which a full disk or a read-only perch would make fail.
    apply(GetParam().fault);
    // After the fault, so that what apply created (filler, FIFO, link) changes hands too. lchown
    // acts on a link itself and leaves its target to its own visit.
    if (can_run_as_nobody()) {
      for_each_entry(dir_.path(), [](const fs::path& p) {
        ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p << ": " << std::strerror(errno);
      });
    }
    // Must follow the loop above, which would otherwise give the perch back to nobody. Only the
    // directory changes owner, not the files in it.
    if (GetParam().fault == Fault::kForeignPerch) {
      // Someone other than the user the commands run as.
      const uid_t other = can_run_as_nobody() ? 0 : kNobody;
      ASSERT_EQ(::lchown(home_.perch.c_str(), other, other), 0) << std::strerror(errno);
    }
  }

  // gtest calls this even when SetUp skipped, hence the test for an empty perch path: a skip can
  // come before home_ is filled.
  void TearDown() override {
    // Writable again, so the temp dir can go even when we are no root.
    if (!home_.perch.empty() && fs::exists(home_.perch)) {
      for_each_entry(home_.perch, [](const fs::path& p) {
        std::error_code ignored;
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                        ignored);
      });
    }
    // Has to happen before dir_ is destroyed, since a mount point cannot be removed. MNT_DETACH
    // lets the unmount succeed even if something still has a file open there.
    if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
  }

  void mount_small_tmpfs(const fs::path& at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (" << std::strerror(errno)
                   << "): the disk-full case needs one";
    }
    // Set only after a successful mount, so TearDown unmounts nothing it did not mount.
    mounted_ = at;
  }

  static void make_fifo(const fs::path& at) {
    // mkfifo fails with EEXIST on an existing path; removing one that is not there is no error,
    // which is the case for .idle-ready.
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at << ": " << std::strerror(errno);
  }

  // Expects the complete sound tree from SetUp, and runs as the test's own user before ownership
  // is changed.
  void apply(Fault fault) {
    const fs::path spool = home_.perch / "spool.db";
    switch (fault) {
      case Fault::kTruncatedSpool:
        // A spool of 8192 bytes, say, would be cut to 4196, which is 100 bytes past a 4096
        // boundary, so the last page is incomplete and not merely absent.
        fs::resize_file(spool, fs::file_size(spool) / 2 + 100);  // cut inside a page
        break;
      case Fault::kGarbageSpool: {
        // A fixed seed gives the same garbage on every run, so a failure can be repeated. The file
        // keeps its size; only the content is wrong.
        std::mt19937 random(7);
        std::string bytes(fs::file_size(spool), '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        kiv::testing::write_bytes(spool, bytes);
        break;
      }
      case Fault::kReadOnlyPerch:
        // Write bits go from the perch and everything below it, so neither replacing a file nor
        // changing one in place is possible. Root would not notice, which is why SetUp skips when
        // it cannot drop to nobody.
        for_each_entry(home_.perch, [](const fs::path& p) {
          fs::permissions(p,
                          fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                          fs::perm_options::remove);
        });
        break;
      case Fault::kMarkerIsDirectory:
        fs::remove(home_.perch / ".has-messages");
        fs::create_directory(home_.perch / ".has-messages");
        break;
      case Fault::kCorruptCache:
        kiv::testing::write_bytes(home_.kivery / ".session-cache", "{\"s-alpha\":\"al");
        break;
      case Fault::kGarbageInfo:
        // The length is given because the text starts with a NUL byte: without it the string would
        // come out empty. Two bytes plus the nine of the broken JSON make 11.
        kiv::testing::write_bytes(home_.perch / "info.json", std::string("\x00\xff{not json", 11));
        break;
      // The inbox moves within the temp dir, so the snapshots still cover the waiting file at its
      // new place.
      case Fault::kSymlinkedInbox: {
        const fs::path target = dir_.path() / "elsewhere";
        fs::rename(home_.perch / "inbox", target);
        fs::create_directory_symlink(target, home_.perch / "inbox");
        break;
      }
      case Fault::kForeignPerch:
        // 0755 keeps the perch readable to the user running the command, so ownership is what
        // differs and not access for reading.
        fs::permissions(home_.perch, static_cast<fs::perms>(0755));
        break;
      case Fault::kFifoPendingMarker:
        make_fifo(home_.perch / ".has-messages");
        break;
      case Fault::kFifoIdleMarker:
        make_fifo(home_.perch / ".idle-ready");
        break;
      case Fault::kDiskFull: {
        // Everything but the last few bytes: the file system is full.
        const int fd = ::open((dir_.path() / ".qel" / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(512, 'f');
        // Blocks of 512 bytes until one fails, then single bytes to use up the remainder; the loop
        // ends when not even one byte fits.
        while (::write(fd, block.data(), block.size()) > 0 || ::write(fd, block.data(), 1) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        ::close(fd);
        break;
      }
    }
  }

  // hook-check as nobody becomes setpriv, its three options, the kiv executable, then hook-check.
  // Clearing the groups matters because root's supplementary groups would otherwise survive the
  // change of uid.
  kiv::testing::ProgramRun run(Command command) {
    std::vector<std::string> args;
    std::string input = home_.payload();
    if (command == Command::kDeliver) {
      args = {"deliver", "alpha", "bob"};
      input = "new-message";
    } else {
      args = {command_name(command)};
    }
    if (!can_run_as_nobody()) return home_.kiv(args, input);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", KIV_EXECUTABLE});
    return kiv::testing::run_program("/usr/bin/setpriv", args, home_.env, input);
  }

  // Relative to the same root as snapshot uses, so the results match its keys.
  std::string below_home(const fs::path& path) const {
    return fs::relative(path, dir_.path()).string();
  }

  // Owns the whole tree; home_ comes from make_agent_home_in and so owns no directory itself.
  testkit::TempDir dir_ = testkit::TempDir::create();
  std::optional<fs::path> mounted_;
  AgentHome home_;
  fs::path inbox_file_;
};

// Snapshots the tree around a single run and compares, then checks stderr and exit code, and last
// what was handed over.
TEST_P(FileFaultTest, CommandKeepsItsFailureRules) {
  const FaultCase& c = GetParam();
  const Snapshot before = snapshot(dir_.path());
  const auto result = run(c.command);
  const Snapshot after = snapshot(dir_.path());
  const std::string perch = below_home(home_.perch);
  const std::string idle = perch + "/.idle-ready";

  std::set<std::string> allowed;
  if (c.command != Command::kDeliver) allowed.insert(idle);  // the hook's own marker
  if (c.command == Command::kHookCheck) {                    // what it told the user, remembered
    // Both paths are needed, because the allowed set covers neither parents nor children.
    allowed.insert(
        {below_home(home_.kivery / ".told"), below_home(home_.kivery / ".told/sessions")});
  }
  // Commands that do their job may rewrite the cache. Only hook-check may also touch the spool,
  // the inbox file and the pending marker, so hook-idle changing any of those is a failure.
  if (c.expect == Expect::kUnaffected || c.expect == Expect::kHandsOverWarns) {
    allowed.insert(below_home(home_.kivery / ".session-cache"));
    if (c.command == Command::kHookCheck) {
      allowed.insert({perch + "/spool.db", below_home(inbox_file_), perch + "/.has-messages"});
    }
  }
  const auto changed = changes(before, after, allowed);
  // The streamed part is evaluated only on failure, so front() is not reached with an empty list.
  EXPECT_TRUE(changed.empty()) << changed.size()
                               << " unexpected changes, first: " << changed.front();

  RecordProperty("stderr", result.err);
  const auto err = lines_of(result.err);
  if (c.expect == Expect::kUnaffected) {
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
  } else {
    // Applies to refusals and to the warning alike: exactly one line, neither silence nor a second
    // message.
    EXPECT_EQ(err.size(), 1u) << result.err;
    for (const auto& line : err) EXPECT_EQ(line.rfind("kiv: ", 0), 0u) << line;
    if (c.expect == Expect::kRefused) {
      EXPECT_NE(result.code, 0);
    } else {
      EXPECT_EQ(result.code, 0);
    }
  }

  if (c.command == Command::kHookIdle) {
    // A FIFO at this path is not a regular file, so it counts as not set, which fits the refusal
    // expected for it.
    EXPECT_EQ(fs::is_regular_file(home_.perch / ".idle-ready"), c.expect == Expect::kUnaffected)
        << "the idle marker is set exactly when hook-idle did its job";
  }
  const bool hands_over = c.command == Command::kHookCheck &&
                          (c.expect == Expect::kUnaffected || c.expect == Expect::kHandsOverWarns);
  // Covers hook-idle and deliver as well as a refusing hook-check; the checks below make sense
  // only after a hand-over.
  if (!hands_over) {
    EXPECT_TRUE(kiv::testing::hands_nothing_over(result.out))
        << "nothing may be handed over that could not be marked: " << result.out;
    return;
  }
  std::vector<std::string> bodies;
  ASSERT_NO_THROW(bodies = handed_over_bodies(result.out)) << result.out;
  EXPECT_EQ(bodies, kWaiting);
  // Three and not four, since inbox-d came from a file, whose removal is checked next.
  EXPECT_EQ(kiv::testing::count_rows(home_.perch / "spool.db", 1), 3);
  EXPECT_FALSE(fs::exists(inbox_file_));
  // The marker path is in the allowed set for this case, so the comparison of snapshots would not
  // notice the directory vanishing.
  if (c.fault == Fault::kMarkerIsDirectory) {
    EXPECT_TRUE(fs::is_directory(home_.perch / ".has-messages"));
  }
  // Parsing without exceptions yields a discarded value for broken JSON, which fails the
  // comparison below instead of throwing. For the corrupt cache this proves that it was rebuilt.
  const auto cache = nlohmann::json::parse(
      kiv::testing::read_bytes(home_.kivery / ".session-cache"), nullptr, false);
  EXPECT_EQ(cache, nlohmann::json({{"s-alpha", "alpha"}}));
}

// gtest allows only letters, digits and underscores here, so the hyphen goes: a row becomes
// TruncatedSpool_hookcheck.
INSTANTIATE_TEST_SUITE_P(Faults, FileFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string command = command_name(info.param.command);
                           command.erase(std::remove(command.begin(), command.end(), '-'),
                                         command.end());
                           return fault_name(info.param.fault) + "_" + command;
                         });

}  // namespace
}  // namespace stress
