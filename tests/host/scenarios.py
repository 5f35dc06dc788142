"""kiv's hooks driven by the real host assistant, against a scripted model stand-in.

Each scenario makes a throw-away home, installs kiv's hooks there with the kiv under test, runs
the host's CLI in it (`claude -p`) and checks what reached the model and what kiv left behind.

    scenarios.py --kiv PATH --host-version V --host-dir D [FILTER...]   run those whose names
                                                                        hold a FILTER (all)
    scenarios.py --list                                                 print their names
    scenarios.py --wine --kiv KIV.EXE --host-version V --host-dir D --prng-dll DLL [FILTER...]
        the same against the host's Windows build and kiv.exe under Wine (those that Wine
        allows; the others are listed as skipped, with the reason)

Exit status: 0 all passed, 1 one failed, 77 skipped (KIV_SKIP_HOST_TESTS set).

What the checks rely on in the host (seen with 2.1.328): the main turn's requests carry the tool
list; a hook's additional context reaches the next request as text "<Event> hook additional
context: <context>", where <Event> is "PostToolUse:Bash" after a Bash call and "SessionStart" or
"UserPromptSubmit" at the start, possibly inside a longer text block; a Bash call's output comes
back as the content of a tool_result block.
"""

import concurrent.futures
import difflib
import json
import os
import re
import shlex
import sqlite3
import subprocess
import sys
import tempfile
import threading
import traceback
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent / "windows"))

from host_driver import (HostRun, find_host, listed_or_skipped, run_host,  # noqa: E402
                         scenario_parser)
from model_stand_in import ModelStandIn, Request, Turn  # noqa: E402
import wine_host  # noqa: E402
from kiv_under_test import Kiv, ScenarioFailure, check, parse_list, short  # noqa: E402

HOST_TIME_LIMIT = 60.0  # seconds one host run may take before it is killed
WAIT_LIMIT = 30.0  # seconds a scripted step waits for the other host of a scenario
PROMPT = "Work on the task."


# ---- what reached the model


def texts(request: Request) -> list:
    """Every piece of text the request shows the model: text blocks, string contents and
    tool results, in order."""
    found = []

    def walk(content):
        if isinstance(content, str):
            found.append(content)
        elif isinstance(content, list):
            for block in content:
                if not isinstance(block, dict):
                    continue
                if block.get("type") == "text":
                    found.append(block.get("text", ""))
                elif block.get("type") == "tool_result":
                    walk(block.get("content"))

    walk(request.body.get("system"))
    for message in request.body.get("messages", []):
        walk(message.get("content"))
    return found


_CONTEXT = re.compile(r"(\S+) hook additional context: (<kiv_messages\b.*?</kiv_messages>)",
                      re.DOTALL)


def kiv_contexts(request: Request) -> list:
    """(event label, <kiv_messages> markup) for each kiv hand-over shown in the request."""
    return [match.groups() for text in texts(request) for match in _CONTEXT.finditer(text)]


def occurrences(request: Request, needle: str) -> int:
    return sum(text.count(needle) for text in texts(request))


def tool_results(request: Request) -> list:
    """The text of each tool_result in the request's last message."""
    results = []
    last = request.body.get("messages", [{}])[-1].get("content")
    for block in last if isinstance(last, list) else []:
        if isinstance(block, dict) and block.get("type") == "tool_result":
            content = block.get("content")
            if isinstance(content, list):
                content = "".join(b.get("text", "") for b in content if isinstance(b, dict))
            results.append(content or "")
    return results


def xml_escaped(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class WineKiv(Kiv):
    """kiv.exe (`executable` is its Windows path), run under Wine in the home's own profile."""

    def env(self) -> dict:
        return dict(super().env(), **wine_environment())

    def command_line(self, args: tuple) -> list:
        return wine_host.command(self.home, str(self.executable), list(args))


def wine_environment() -> dict:
    """What every Wine program of the lane shares. Wine keys its server to TMPDIR too: a host
    under another one would be in a Windows of its own, where kiv.exe run by the test sees no
    host process."""
    shared = {k: v for k, v in os.environ.items() if k in ("WINEPREFIX", "WINEDEBUG", "KIV_WINE")}
    return dict(shared, TMPDIR=os.environ.get("TMPDIR", "/tmp"))


# ---- one scenario's world: a home, the host, the kiv under test


@dataclass
class World:
    kiv: Kiv
    host: Path
    runs: list  # (label, HostRun, ModelStandIn) for the failure report
    wine: bool = False  # the host's Windows build and kiv.exe, under Wine

    @property
    def home(self) -> Path:
        return self.kiv.home

    # Under Wine the host's shell tool is PowerShell, which Wine only stubs: a tool call there is
    # a Read of a file in the home, and what the model would run, the stand-in runs itself while
    # the host waits for its answer.
    @property
    def tool(self) -> str:
        return "Read" if self.wine else "Bash"

    def tool_step(self, before: Optional[Callable[[], None]] = None) -> Turn:
        """A tool call that does nothing but fire the tool hooks."""
        if not self.wine:
            return Turn(bash="true", before=before)
        notes = self.home / "notes.txt"
        notes.write_text("notes\n")
        return Turn(tool=("Read", {"file_path": wine_host.windows_path(notes)}), before=before)

    def kiv_step(self, *args: str, stdin: Optional[str] = None,
                 before: Optional[Callable[[], None]] = None) -> tuple:
        """(a step in which kiv runs with `args` during the session, its standard output once
        the host has run: a function)."""
        if not self.wine:
            line = self.kiv.command(*args)
            if stdin is not None:
                line = f"printf %s {shlex.quote(stdin)} | {line}"
            turn = Turn(bash=line, before=before)
            return turn, lambda model: "".join(tool_results(model.main_requests()[1]))
        out = []

        def run():
            if before is not None:
                before()
            out.append(self.kiv.run(*args, stdin=stdin or "").stdout)
        return self.tool_step(before=run), lambda model: "".join(out)

    def settings_file(self) -> Path:
        return self.home / ".claude" / "settings.json"

    def run_host(self, model: ModelStandIn, session_id: str, agent: Optional[str] = None,
                 label: str = "host", resume: bool = False, stream: bool = False) -> HostRun:
        launch, extra_env = None, None
        if self.wine:
            launch = lambda line: wine_host.command(self.home, line[0], line[1:])  # noqa: E731
            extra_env = wine_environment()
        run = run_host(self.host, self.home, model.url, session_id, PROMPT, agent=agent,
                       time_limit=HOST_TIME_LIMIT, launch=launch, extra_env=extra_env,
                       resume=resume, stream=stream)
        self.runs.append((label, run, model))
        check(run.exit_code == 0, f"{label} exited {run.exit_code}: {short(run.stderr)}")
        check(not run.result().get("is_error"), f"{label} reports an error: {short(run.stdout)}")
        check(not model.failures(), f"{label}'s model stand-in: {model.failures()}")
        return run

    def report(self) -> str:
        lines = []
        for label, run, model in self.runs:
            lines.append(f"--- {label}: exit {run.exit_code}, stderr: {short(run.stderr, 800)}")
            for i, request in enumerate(model.main_requests()):
                lines.append(f"--- {label}, model request {i}, last message:")
                last = request.body.get("messages", [{}])[-1]
                lines.append(short(json.dumps(last, ensure_ascii=False), 2000))
        return "\n".join(lines)


def new_session() -> str:
    return str(uuid.uuid4())


def wait(event: threading.Event, what: str) -> Callable[[], None]:
    def step():
        if not event.wait(WAIT_LIMIT):
            raise TimeoutError(f"waited {WAIT_LIMIT:.0f} s for {what}")
    return step


# ---- scenarios


def session_start_registers_and_greets(world: World):
    session = new_session()
    world.kiv.run("install-hooks")
    # The exec form: the host starts kiv itself, with no shell between.
    hooks = json.loads(world.settings_file().read_text())["hooks"]
    shelled = [hook for entries in hooks.values() for entry in entries for hook in entry["hooks"]
               if "args" not in hook]
    check(not shelled, f"install-hooks wrote hooks that run through a shell: {shelled}")
    with ModelStandIn([Turn(text="hello")]) as model:
        world.run_host(model, session, agent="alice")
    agents = world.kiv.agents()
    check("alice" in agents, f"alice is not registered: {agents}")
    check(agents["alice"]["session_id"] == session,
          f"alice is registered for {agents['alice']['session_id']!r}, the host's session is "
          f"{session!r}")
    first = model.main_requests()[0]
    marker = "SessionStart hook additional context: "
    greetings = [t[t.index(marker) + len(marker):][:600] for t in texts(first) if marker in t]
    check(len(greetings) == 1, f"expected one SessionStart context in the first request, found "
          f"{len(greetings)}")
    check('"alice"' in greetings[0] and " deliver <to> alice" in greetings[0],
          f"the greeting does not tell alice her name and how to send: {greetings[0]!r}")
    if world.wine:
        # No Git Bash here: the model's shell is PowerShell, which runs a quoted path only
        # through the call operator.
        program = str(world.kiv.executable).replace("\\", "/")
        command = greeting_command(first)
        check(command == f"& '{program}' deliver <to> alice",
              f"the greeting's command is not PowerShell's for {program}: {command!r}")


GREETING_LEAD = "pipe the text into: "


def greeting_command(request: Request) -> str:
    """The send command the SessionStart greeting in `request` tells the model, "" if none."""
    marker = "SessionStart hook additional context: "
    for text in texts(request):
        if marker in text and GREETING_LEAD in text:
            greeting = text[text.index(marker):]
            return greeting[greeting.index(GREETING_LEAD) + len(GREETING_LEAD):].split("\n")[0]
    return ""


def greeting_command_sends_as_written(world: World):
    """The model runs the greeting's send command exactly as written, in the host's Bash tool,
    which knows no kiv on its PATH."""
    kiv = world.kiv
    kiv.run("install-hooks")
    kiv.run("register", "bob", "--session", new_session())
    send = Turn(bash="false")
    told = []

    def from_greeting():
        told.append(greeting_command(model.main_requests()[0]))
        send.bash = f"printf %s {shlex.quote(BODY)} | {told[0].replace('<to>', 'bob', 1)}"

    send.before = from_greeting
    with ModelStandIn([send, Turn(text="done")]) as model:
        world.run_host(model, new_session(), agent="alice")
    check(told and told[0], f"the greeting names no send command: {told}")
    words = shlex.split(told[0])
    check(Path(words[0]).resolve() == kiv.executable.resolve(),
          f"the greeting's command {told[0]!r} does not run the kiv the hooks run "
          f"({kiv.executable})")
    results = tool_results(model.main_requests()[1])
    check((kiv.perch("bob") / "spool.db").exists() and kiv.spool_counts("bob") == (0, 1),
          f"running the greeting's command {send.bash!r} queued nothing for bob: {results}")


# When a hand-over case queues its message.
BEFORE_SESSION = "before the session, for a session id registered in advance"
BY_THE_MODEL = "by the model's first Bash call"
WHILE_MODEL_THINKS = "by the test while the host waits for the model's first answer"


@dataclass
class HandOverCase:
    """A message queued for alice reaches the model once, through `label`, in main request
    `arrives_in` of the script [first step, a Bash call `true`, text]."""

    name: str
    queued: str  # one of the three above
    agent_env: Optional[str]  # KIV_AGENT of the host
    label: str
    arrives_in: int
    pre_tool_use: bool = False  # kiv's hook-check also wired to PreToolUse
    failing_call: bool = False  # the first step's tool call fails


HAND_OVER_CASES = [
    # PostToolUse hands it over right after the call that queued it.
    HandOverCase("mid_turn_delivery_reaches_next_request", BY_THE_MODEL, agent_env="alice",
                 label="PostToolUse", arrives_in=1),
    # No KIV_AGENT: the session was registered by hand, and the prompt itself carries it.
    HandOverCase("queued_before_session_reaches_first_request", BEFORE_SESSION, agent_env=None,
                 label="UserPromptSubmit", arrives_in=0),
    # Pending when PreToolUse runs, an event whose output cannot carry context: it must stay
    # pending there and come with the PostToolUse that follows.
    HandOverCase("pre_tool_use_check_loses_nothing", WHILE_MODEL_THINKS, agent_env="alice",
                 label="PostToolUse", arrives_in=1, pre_tool_use=True),
    # A failing call fires PostToolUseFailure instead of PostToolUse, and the host takes context
    # from it too: the message must not wait for the next call that succeeds.
    HandOverCase("failing_tool_call_hands_over", WHILE_MODEL_THINKS, agent_env="alice",
                 label="PostToolUseFailure", arrives_in=1, failing_call=True),
]

# A message that markup must escape, found by its token whatever became of the rest.
TOKEN = "7f3a1c"
BODY = f"build {TOKEN} <ok> & green"


def wire_like_post_tool_use(world: World, event: str):
    """Runs kiv's PostToolUse hook on `event` too, unless install-hooks wired the event itself."""
    settings = json.loads(world.settings_file().read_text())
    if event not in settings["hooks"]:
        settings["hooks"][event] = settings["hooks"]["PostToolUse"]
        world.settings_file().write_text(json.dumps(settings, indent=2))


def hand_over(case: HandOverCase, world: World):
    kiv = world.kiv
    session = new_session()
    kiv.run("install-hooks")
    if case.pre_tool_use:
        settings = json.loads(world.settings_file().read_text())
        hook = settings["hooks"]["PostToolUse"][-1]["hooks"][0]
        settings["hooks"]["PreToolUse"] = [{"matcher": "", "hooks": [hook]}]
        world.settings_file().write_text(json.dumps(settings, indent=2))
    step0 = world.tool_step()
    if case.failing_call:
        wire_like_post_tool_use(world, "PostToolUseFailure")
        if world.wine:
            missing = wine_host.windows_path(world.home / "no-such-file.txt")
            step0.tool = ("Read", {"file_path": missing})
        else:
            step0.bash = "false"
    if case.queued == BEFORE_SESSION:
        kiv.run("register", "alice", "--session", session)
        kiv.run("deliver", "alice", "bob", stdin=BODY)
    elif case.queued == BY_THE_MODEL:
        step0.bash = kiv.deliver_command("alice", "bob", BODY)
    else:
        step0.before = lambda: kiv.run("deliver", "alice", "bob", stdin=BODY)
    with ModelStandIn([step0, world.tool_step(), Turn(text="done")]) as model:
        world.run_host(model, session, agent=case.agent_env)
    tool_event = case.label in ("PostToolUse", "PostToolUseFailure")
    expected_label = f"{case.label}:{world.tool}" if tool_event else case.label

    requests = model.main_requests()
    check(len(requests) == 3, f"expected 3 model requests of the main turn, got {len(requests)}")
    escaped = xml_escaped(BODY)
    for i, request in enumerate(requests[:case.arrives_in]):
        check(not any(TOKEN in markup for _, markup in kiv_contexts(request)),
              f"the message reached request {i}, before the step that should bring it")
    contexts = kiv_contexts(requests[case.arrives_in])
    carriers = [(label, markup) for label, markup in contexts if TOKEN in markup]
    check(len(carriers) == 1, f"request {case.arrives_in} should carry the message in one "
          f"kiv_messages block, found {len(carriers)}: {contexts}; spool rows (delivered, "
          f"pending): {kiv.spool_counts('alice')}")
    label, markup = carriers[0]
    check(escaped in markup, f"the message did not reach the model escaped: {markup}")
    check(label == expected_label, f"the message came through {label}, expected {expected_label}")
    check(markup.count(escaped) == 1, f"the message appears more than once: {markup}")
    final = requests[-1]
    check(occurrences(final, escaped) == 1, f"the last request shows the message "
          f"{occurrences(final, escaped)} times, expected once (handed over again?)")
    check(kiv.spool_counts("alice") == (1, 0),
          f"spool rows (delivered, pending): {kiv.spool_counts('alice')}, expected (1, 0)")
    check(not (kiv.perch("alice") / ".has-messages").exists(), "the pending marker stayed up")


def stop_marks_idle_and_live_session_is_alive(world: World):
    kiv = world.kiv
    session = new_session()
    kiv.run("install-hooks")
    listing, output = world.kiv_step("list", "--json")
    with ModelStandIn([listing, Turn(text="done")]) as model:
        world.run_host(model, session, agent="alice")
    listed = output(model)
    during = parse_list(listed).get("alice")
    check(during is not None, f"kiv list inside the session shows no alice: {listed!r}")
    check(during["alive"] is True, f"inside the live session alice reads as not alive: {during}")
    check(during["state"] == "busy", f"alice is not busy while she works: {during}")
    after = kiv.agents()["alice"]
    check(after["state"] == "idle", f"after Stop alice is not idle: {after}")
    check((kiv.perch("alice") / ".idle-ready").exists(), "Stop left no .idle-ready")
    check(after["alive"] is False, f"alice still reads as alive after her session ended: {after}")


def two_hosts_deliver_while_running(world: World):
    kiv = world.kiv
    kiv.run("install-hooks")
    body = f"review {TOKEN} <#12> & merge"
    escaped = xml_escaped(body)
    bob_running, alice_delivered = threading.Event(), threading.Event()
    # alice sends only once bob's session runs (his perch exists); bob's first tool call waits
    # until alice's has delivered, so the message is pending when his PostToolUse runs.
    send, _ = world.kiv_step("deliver", "bob", "alice", stdin=body,
                             before=wait(bob_running, "bob's session to start"))
    alice_turns = [send, Turn(text="sent", before=alice_delivered.set)]

    def bob_first():
        bob_running.set()
        wait(alice_delivered, "alice's delivery")()

    bob_turns = [world.tool_step(before=bob_first), world.tool_step(), Turn(text="done")]
    with ModelStandIn(alice_turns) as alice_model, ModelStandIn(bob_turns) as bob_model:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            alice = pool.submit(world.run_host, alice_model, new_session(), "alice", "alice's host")
            bob = pool.submit(world.run_host, bob_model, new_session(), "bob", "bob's host")
            alice.result()
            bob.result()
    requests = bob_model.main_requests()
    check(len(requests) == 3, f"bob's host made {len(requests)} main requests, expected 3")
    check(not any(TOKEN in markup for _, markup in kiv_contexts(requests[0])),
          "bob's first request has the message already")
    carriers = [c for c in kiv_contexts(requests[1]) if TOKEN in c[1]]
    check(len(carriers) == 1 and carriers[0][0] == f"PostToolUse:{world.tool}",
          f"bob's next request should carry the message once, from PostToolUse: "
          f"{kiv_contexts(requests[1])}")
    check(escaped in carriers[0][1], f"the message did not reach bob escaped: {carriers[0][1]}")
    check(occurrences(requests[2], escaped) == 1,
          f"bob's last request shows the message {occurrences(requests[2], escaped)} times")
    check(all(not kiv_contexts(r) for r in alice_model.main_requests()),
          "alice's host received a hand-over meant for nobody but bob")
    check(kiv.spool_counts("bob") == (1, 0),
          f"bob's spool rows (delivered, pending): {kiv.spool_counts('bob')}, expected (1, 0)")


def greeting(request: Request) -> str:
    """The SessionStart context shown in the request ("" when there is none)."""
    marker = "SessionStart hook additional context: "
    found = [t[t.index(marker) + len(marker):][:1000] for t in texts(request) if marker in t]
    return found[0] if found else ""


def one_name_two_live_sessions(world: World):
    """Two hosts start with the same KIV_AGENT: the first, still running, keeps the name and its
    messages; the second is told the name it has instead."""
    kiv = world.kiv
    kiv.run("install-hooks")
    first_waiting, second_started = threading.Event(), threading.Event()
    body = f"for the first {TOKEN} session"

    def second_first_step():
        kiv.run("deliver", "alice", "bob", stdin=body)
        second_started.set()

    # The first host waits, its session running, until the second has started and a message
    # for alice is queued; then its tool call's hook hands that message over.
    first_turns = [world.tool_step(before=lambda: (first_waiting.set(),
                                                    wait(second_started, "the second host")())),
                   Turn(text="done")]
    second_turns = [world.tool_step(before=second_first_step), Turn(text="done")]
    with ModelStandIn(first_turns) as first_model, ModelStandIn(second_turns) as second_model:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            first = pool.submit(world.run_host, first_model, new_session(), "alice", "first host")
            wait(first_waiting, "the first host's session to start")()
            second = pool.submit(world.run_host, second_model, new_session(), "alice",
                                 "second host")
            first.result()
            second.result()
    first_greeting = greeting(first_model.main_requests()[0])
    second_greeting = greeting(second_model.main_requests()[0])
    check('kiv agent "alice"' in first_greeting, f"the first host is not alice: {first_greeting!r}")
    check('kiv agent "alice-2"' in second_greeting and '"alice" belongs to another session'
          in second_greeting, f"the second host is not told it is alice-2: {second_greeting!r}")
    carried = [m for m in kiv_contexts(first_model.main_requests()[1]) if TOKEN in m[1]]
    check(len(carried) == 1, f"alice's message did not reach the first host once: "
          f"{kiv_contexts(first_model.main_requests()[1])}")
    check(all(TOKEN not in text for r in second_model.main_requests() for text in texts(r)),
          "the second host received the first host's message")
    check(kiv.spool_counts("alice") == (1, 0),
          f"alice's spool rows (delivered, pending): {kiv.spool_counts('alice')}")


class SpoolHeld:
    """The test's own connection keeps a spool locked while the block runs: a writer's exclusive
    lock, or a reader part-way through a read (which makes a writer's commit wait)."""

    def __init__(self, spool: Path, reader: bool):
        self.spool, self.reader = spool, reader

    def __enter__(self):
        self.db = sqlite3.connect(self.spool, isolation_level=None, timeout=0,
                                  check_same_thread=False)
        if self.reader:
            self.db.execute("BEGIN")
            self.db.execute("SELECT COUNT(*) FROM messages").fetchall()
        else:
            self.db.execute("BEGIN EXCLUSIVE")
        return self

    def __exit__(self, *exc):
        self.db.execute("ROLLBACK")
        self.db.close()


def busy_spool(world: World, reader: bool):
    """While another process keeps alice's spool locked, her hooks give up and hand nothing
    over, so nothing can come out twice; a deliver goes to her inbox. Her next session gets
    both messages, once each."""
    kiv = world.kiv
    kiv.run("install-hooks")
    queued, sent = f"queued {TOKEN} before", f"sent {TOKEN} during"
    held = SpoolHeld(kiv.perch("alice") / "spool.db", reader)

    def queue_and_lock():  # alice's session has started: her perch is there
        kiv.run("deliver", "alice", "bob", stdin=queued)
        held.__enter__()

    step, deliver_output = world.kiv_step("deliver", "alice", "bob", stdin=sent,
                                          before=queue_and_lock)
    try:
        with ModelStandIn([step, Turn(text="done")]) as held_model:
            held_run = world.run_host(held_model, new_session(), agent="alice",
                                      label="host, spool locked", stream=True)
    finally:
        if hasattr(held, "db"):
            held.__exit__()
    shown = [text for r in held_model.main_requests() for text in texts(r) if TOKEN in text
             and "hook additional context" in text]
    check(not shown, f"a hook handed over from the locked spool: {short(str(shown))}")
    output = deliver_output(held_model)
    check("in the inbox (the spool is busy)" in output,
          f"deliver did not take the inbox while the spool was locked: {output!r}")
    check(kiv.spool_counts("alice") == (0, 1),
          f"spool rows (delivered, pending): {kiv.spool_counts('alice')}, expected (0, 1)")
    check((kiv.perch("alice") / ".has-messages").exists(), "the pending marker went down")
    told = [n for n in held_run.user_notices() if "kiv: " in n]
    check(len(told) == 1 and "messages for alice stay pending" in told[0],
          f"the user was not told once that messages stay pending: {told}")

    with ModelStandIn([world.tool_step(), Turn(text="done")]) as model:
        world.run_host(model, new_session(), agent="alice", label="host, spool free")
    final = model.main_requests()[-1]
    for body in (queued, sent):
        check(occurrences(final, xml_escaped(body)) == 1,
              f"{body!r} shows {occurrences(final, xml_escaped(body))} times in the last request")
    start = greeting(model.main_requests()[0])
    check(0 <= start.find(queued) < start.find(sent),
          f"the next session's greeting lacks the messages in order: {start}")


def damaged_spool_is_told_once(world: World):
    """A hook that cannot do its work tells the user in one line, once in the session, and the
    turn goes on."""
    kiv = world.kiv
    kiv.run("install-hooks")

    def damage():  # alice's session has started: her perch is there
        kiv.run("deliver", "alice", "bob", stdin=BODY)
        (kiv.perch("alice") / "spool.db").write_bytes(b"x" * 4096)

    turns = [world.tool_step(before=damage), world.tool_step(), Turn(text="done")]
    with ModelStandIn(turns) as model:
        run = world.run_host(model, new_session(), agent="alice", stream=True)
    check(len(model.main_requests()) == 3,
          f"the turn did not go on: {len(model.main_requests())} main requests, expected 3")
    told = [n for n in run.user_notices() if "kiv: " in n]
    check(len(told) == 1, f"expected one line for the user over two tool calls, got {told}")
    check("PostToolUse" in told[0] and "not a database" in told[0] and "reset-spool" in told[0],
          f"the line does not say what is wrong and what to do: {told[0]!r}")


SUBAGENT_MARK = "subagent-task-5e1d"


def signal_after_stop_hook(world: World) -> threading.Event:
    """Makes kiv's Stop hook tell the test, through a FIFO, each time it has run."""
    fifo = world.home / "stop-hook-ran"
    os.mkfifo(fifo)
    ran = threading.Event()

    def listen():
        while True:
            with open(fifo) as f:
                f.read()
            ran.set()

    threading.Thread(target=listen, daemon=True).start()
    settings = json.loads(world.settings_file().read_text())
    command = f"{world.kiv.command('hook-idle')}; : > {shlex.quote(str(fifo))}"
    settings["hooks"]["Stop"] = [{"matcher": "", "hooks": [{"type": "command", "command": command}]}]
    world.settings_file().write_text(json.dumps(settings, indent=2))
    return ran


def subagent_leaves_main_messages_alone(world: World):
    """A background subagent works after alice's turn ended: its tool calls run kiv's hooks with
    alice's session id. They must neither take her message nor make her busy; her next hook of
    her own brings it."""
    kiv = world.kiv
    kiv.run("install-hooks")
    stopped = signal_after_stop_hook(world)
    idle = kiv.perch("alice") / ".idle-ready"
    seen = {}

    def after_main_stop():
        wait(stopped, "alice's turn to end (her Stop hook)")()
        kiv.run("deliver", "alice", "bob", stdin=BODY)

    def after_subagent_call():
        seen["idle"] = idle.exists()
        seen["spool"] = kiv.spool_counts("alice")

    subagent = {"description": "side task", "prompt": f"{SUBAGENT_MARK}: run true",
                "subagent_type": "general-purpose"}
    main_turns = [Turn(tool=("Agent", subagent)), Turn(text="waiting for the side task"),
                  Turn(bash="true"), Turn(text="done")]
    subagent_turns = [Turn(bash="true", before=after_main_stop),
                      Turn(text="side task done", before=after_subagent_call)]
    with ModelStandIn(main_turns, subagent_turns, SUBAGENT_MARK) as model:
        world.run_host(model, new_session(), agent="alice")

    escaped = xml_escaped(BODY)
    sub_requests = model.subagent_requests()
    check(len(sub_requests) == 2, f"expected 2 requests of the subagent, got {len(sub_requests)}")
    check(not any(TOKEN in text for r in sub_requests for text in texts(r)),
          f"alice's message reached the subagent: {kiv_contexts(sub_requests[-1])}")
    check(seen.get("idle") is True, "the subagent's tool call made alice busy")
    check(seen.get("spool") == (0, 1), f"after the subagent's tool call alice's spool rows "
          f"(delivered, pending) are {seen.get('spool')}, expected (0, 1)")
    requests = model.main_requests()
    carriers = [i for i, r in enumerate(requests)
                for _, markup in kiv_contexts(r) if escaped in markup]
    check(len(carriers) >= 1 and carriers[0] >= 2, f"alice's own next hook should bring the "
          f"message (request 2 or later), it came in requests {carriers}")
    check(occurrences(requests[-1], escaped) == 1, f"alice's last request shows the message "
          f"{occurrences(requests[-1], escaped)} times, expected once")
    check(kiv.spool_counts("alice") == (1, 0),
          f"spool rows (delivered, pending): {kiv.spool_counts('alice')}, expected (1, 0)")


# kiv's own record of the host's cap, read so the measure below checks the value kiv uses.
HOST_CAP_HEADER = Path(__file__).resolve().parents[2] / "src" / "kiv" / "delivery" / "host_cap.h"
PERSISTED = "<persisted-output>"  # what the host shows instead of a context over its cap


def host_cap() -> int:
    found = re.search(r"kHostContextCap = ([0-9']+);", HOST_CAP_HEADER.read_text())
    check(found is not None, f"no kHostContextCap in {HOST_CAP_HEADER}")
    return int(found.group(1).replace("'", ""))


def host_cap_is_what_kiv_assumes(world: World):
    """The pinned host keeps a context of exactly kiv's cap whole, counted in UTF-16 units,
    and no more."""
    cap = host_cap()
    contexts = world.home / "contexts"
    contexts.mkdir()
    wide = "\U0001F600" * 100  # two units each
    for i, context in enumerate([wide + "x" * (cap - 200), wide + "x" * (cap - 199)]):
        (contexts / str(i)).write_text(json.dumps({"hookSpecificOutput": {
            "hookEventName": "PostToolUse", "additionalContext": context}}))
    hook = world.home / "hook.sh"
    hook.write_text(f'#!/bin/sh\ncat > /dev/null\ncd {shlex.quote(str(contexts))} || exit 1\n'
                    f'next=$(ls | head -n 1)\ncat "$next"\nrm "$next"\n')
    hook.chmod(0o755)
    world.settings_file().parent.mkdir(parents=True, exist_ok=True)
    world.settings_file().write_text(json.dumps({"hooks": {"PostToolUse": [
        {"matcher": "", "hooks": [{"type": "command", "command": str(hook)}]}]}}))
    with ModelStandIn([Turn(bash="true"), Turn(bash="true"), Turn(text="done")]) as model:
        world.run_host(model, new_session())
    requests = model.main_requests()
    check(len(requests) == 3, f"expected 3 model requests, got {len(requests)}")
    label = "PostToolUse:Bash hook additional context: "
    at_cap = [t for t in texts(requests[1]) if label in t]
    check(len(at_cap) == 1 and wide + "x" * (cap - 200) in at_cap[0] and PERSISTED not in at_cap[0],
          f"a context of {cap} units did not reach the model whole: {short(str(at_cap), 300)}")
    over = [t for t in texts(requests[2]) if label in t and t not in at_cap]
    check(len(over) == 1 and PERSISTED in over[0], f"a context of {cap + 1} units reached the "
          f"model whole: the host's cap grew; measure it again for host_cap.h")


BIG_BYTES = 300 * 1024


def many_and_big_messages_fit_the_hosts_cap(world: World):
    """50 messages of 300 bytes and one of 300 KiB: every hand-over fits the host's cap, the
    small ones each reach the model whole once, in order, and the big one comes cut with a
    command that prints it whole."""
    kiv = world.kiv
    session = new_session()
    kiv.run("install-hooks")
    kiv.run("register", "alice", "--session", session)
    smalls = []
    for i in range(50):
        body = f"m{i:02}-{TOKEN} <&> " + "".join(chr(0x41 + (i + j) % 26) for j in range(300))
        smalls.append(body[:300])
        kiv.run("deliver", "alice", "bob", stdin=smalls[-1])
    big = "B" * (BIG_BYTES - 8) + "big-tail"
    kiv.run("deliver", "alice", "bob", stdin=big)

    cut = re.compile(r'cut="(\d+) of (\d+) bytes left out; the whole message: (.+?)"')
    read_whole = Turn(bash="echo no cut marker came")

    def ask_for_the_whole():
        found = cut.search("\n".join(texts(model.main_requests()[-1])))
        if found:
            command = found.group(3).replace("&quot;", '"').replace("&apos;", "'")
            read_whole.bash = command.replace("&amp;", "&") + " | wc -c"

    read_whole.before = ask_for_the_whole
    with ModelStandIn([Turn(bash="true"), Turn(bash="true"), read_whole,
                       Turn(text="done")]) as model:
        world.run_host(model, session, agent="alice")

    requests = model.main_requests()
    final = requests[-1]
    check(not any(PERSISTED in text for r in requests for text in texts(r)),
          "a hand-over went over the host's cap: the model got a preview instead")
    shown = "\n".join(texts(final))
    positions = [shown.find(xml_escaped(body)) for body in smalls]
    missing = [i for i, at in enumerate(positions) if at < 0]
    check(not missing, f"messages {missing} did not reach the model whole")
    check(all(shown.count(xml_escaped(body)) == 1 for body in smalls),
          "a message reached the model more than once")
    check(positions == sorted(positions), "the messages reached the model out of order")
    hand_overs = shown.count("<kiv_messages ")
    check(hand_overs >= 3, f"{hand_overs} hand-overs carried 51 messages: the cap held nothing "
          f"back")
    cuts = list(cut.finditer(shown))
    check(len(cuts) == 1, f"expected the big message cut in one hand-over, found {len(cuts)}")
    left_out, whole = int(cuts[0].group(1)), int(cuts[0].group(2))
    check(whole == len(big), f"the cut marker says the message has {whole} bytes, it has "
          f"{len(big)}")
    big_shown = shown[cuts[0].end() + 1:]
    big_shown = big_shown[:big_shown.index("</message>")]
    check(big.startswith(big_shown) and len(big_shown) + left_out == whole,
          f"the model saw {len(big_shown)} bytes of the big message, the marker says "
          f"{left_out} of {whole} were left out")
    results = tool_results(requests[3])
    check(results and results[0].strip() == str(len(big)),
          f"`{read_whole.bash}` printed {results}, expected {len(big)}")
    check(kiv.spool_counts("alice") == (51, 0),
          f"spool rows (delivered, pending): {kiv.spool_counts('alice')}, expected (51, 0)")


def delivered_between_runs_reaches_resumed_session(world: World):
    kiv = world.kiv
    session = new_session()
    kiv.run("install-hooks")
    with ModelStandIn([Turn(text="hello")]) as model:
        world.run_host(model, session, agent="alice", label="first run")
    kiv.run("deliver", "alice", "bob", stdin=BODY)
    with ModelStandIn([world.tool_step(), Turn(text="done")]) as model:
        world.run_host(model, session, agent="alice", label="resumed run", resume=True)
    escaped = xml_escaped(BODY)
    requests = model.main_requests()
    first = next((i for i, r in enumerate(requests) if occurrences(r, escaped)), None)
    check(first == 0, f"the message should reach the resumed session's first request, it "
          f"reached request {first} of {len(requests)}")
    check(occurrences(requests[-1], escaped) == 1, f"the resumed session's last request shows "
          f"the message {occurrences(requests[-1], escaped)} times, expected once")
    check(kiv.agents()["alice"]["session_id"] == session, "alice lost her session on resume")
    check(kiv.spool_counts("alice") == (1, 0),
          f"spool rows (delivered, pending): {kiv.spool_counts('alice')}, expected (1, 0)")


# A user's own settings as a person writes them: indented, a hook of their own, a final newline.
USER_SETTINGS = """{
  "permissions": {
    "allow": ["Bash(true)"]
  },
  "hooks": {
    "Stop": [
      { "matcher": "", "hooks": [{ "type": "command", "command": "touch \\"$HOME/user-hook-ran\\"" }] }
    ]
  }
}
"""
# The same on Windows, where a hook runs without PowerShell only as a program with its arguments
# (in the project's folder, the home here).
USER_SETTINGS_WINDOWS = r"""{
  "permissions": {
    "allow": ["Read"]
  },
  "hooks": {
    "Stop": [
      { "matcher": "", "hooks": [{ "type": "command", "command": "C:\\windows\\system32\\cmd.exe", "args": ["/c", "type nul > user-hook-ran"] }] }
    ]
  }
}
"""


def uninstall_restores_settings(world: World):
    kiv = world.kiv
    settings = world.settings_file()
    settings.parent.mkdir(parents=True, exist_ok=True)
    user_settings = USER_SETTINGS_WINDOWS if world.wine else USER_SETTINGS
    settings.write_bytes(user_settings.encode())
    kiv.run("install-hooks")
    with ModelStandIn([Turn(text="hello")]) as model:
        world.run_host(model, new_session(), agent="alice", label="host with kiv's hooks")
    check(occurrences(model.main_requests()[0], "SessionStart hook additional context") == 1,
          "kiv's installed hooks did not run in the host")
    kiv.run("uninstall-hooks")
    after = settings.read_bytes()
    diff = "\n".join(difflib.unified_diff(user_settings.splitlines(),
                                          after.decode(errors="replace").splitlines(),
                                          "before install-hooks", "after uninstall-hooks",
                                          lineterm=""))
    check(after == user_settings.encode(), f"the settings changed:\n{diff}")

    (world.home / "user-hook-ran").unlink(missing_ok=True)
    with ModelStandIn([world.tool_step(), Turn(text="done")]) as model:
        world.run_host(model, new_session(), agent="bob", label="host after uninstall-hooks")
    contexts = [t for r in model.main_requests() for t in texts(r) if "hook additional context" in t]
    check(not contexts, f"a hook still adds context after uninstall-hooks: {contexts}")
    check("bob" not in kiv.agents(), "kiv's SessionStart hook still registers agents")
    check((world.home / "user-hook-ran").exists(), "the user's own Stop hook no longer runs")


SCENARIOS = {
    "session_start_registers_and_greets": session_start_registers_and_greets,
    "greeting_command_sends_as_written": greeting_command_sends_as_written,
    **{case.name: (lambda world, case=case: hand_over(case, world)) for case in HAND_OVER_CASES},
    "stop_marks_idle_and_live_session_is_alive": stop_marks_idle_and_live_session_is_alive,
    "two_hosts_deliver_while_running": two_hosts_deliver_while_running,
    "subagent_leaves_main_messages_alone": subagent_leaves_main_messages_alone,
    "host_cap_is_what_kiv_assumes": host_cap_is_what_kiv_assumes,
    "many_and_big_messages_fit_the_hosts_cap": many_and_big_messages_fit_the_hosts_cap,
    "delivered_between_runs_reaches_resumed_session":
        delivered_between_runs_reaches_resumed_session,
    "uninstall_restores_settings": uninstall_restores_settings,
    "one_name_two_live_sessions": one_name_two_live_sessions,
    "busy_spool_write_lock_holds_messages": lambda world: busy_spool(world, reader=False),
    "busy_spool_reader_holds_messages": lambda world: busy_spool(world, reader=True),
    "damaged_spool_is_told_once": damaged_spool_is_told_once,
}


# What the Wine lane leaves out, and why; a scenario not named here runs there too.
NOT_UNDER_WINE = {
    "greeting_command_sends_as_written":
        "the model's shell tool is PowerShell without Git Bash, and Wine's PowerShell is a stub "
        "that runs nothing; session_start_registers_and_greets checks the command's PowerShell "
        "form instead",
    "mid_turn_delivery_reaches_next_request":
        "the model's own tool call cannot run kiv (PowerShell is a stub), so the message would "
        "be queued by the stand-in while the host waits, which is exactly "
        "pre_tool_use_check_loses_nothing",
    **{name: "the test's lock on the spool is a POSIX lock (Python's SQLite on Linux), which "
             "kiv.exe's Windows locks under Wine do not see; the CLI tests cover the lock there"
       for name in ("busy_spool_write_lock_holds_messages", "busy_spool_reader_holds_messages")},
    **{name: "not tried under Wine yet (its set-up there timed out when it was added); the CLI "
             "tests cover it there"
       for name in ("one_name_two_live_sessions", "damaged_spool_is_told_once")},
    "subagent_leaves_main_messages_alone":
        "the subagent's steps are shell calls and the test hears of the Stop hook through a "
        "POSIX shell; how kiv reads a subagent's payload is the same on Windows, where the CLI "
        "tests check it",
    "host_cap_is_what_kiv_assumes":
        "it measures the host's own cap, which its Windows build shares, through a POSIX shell "
        "hook",
    "many_and_big_messages_fit_the_hosts_cap":
        "the model runs the cut marker's command through its shell tool, which Wine only stubs; "
        "kiv sizes a hand-over the same way on Windows, where the CLI tests check it",
}


def run_scenario(name: str, kiv, host, wine: bool = False) -> bool:
    with tempfile.TemporaryDirectory(prefix="host-scenario-") as home:
        if wine:
            wine_host.set_up_profile(Path(home))
            world = World(WineKiv(kiv, Path(home)), host, [], wine=True)
        else:
            world = World(Kiv(kiv, Path(home)), host, [])
        try:
            SCENARIOS[name](world)
        except Exception as e:
            detail = str(e) if isinstance(e, ScenarioFailure) else traceback.format_exc()
            print(f"FAILED {name}: {detail}\n{world.report()}", file=sys.stderr, flush=True)
            return False
    print(f"ok {name}", flush=True)
    return True


def wine_setup(args) -> tuple:
    """(kiv.exe's Windows path, claude.exe's) once both are in place in the Wine prefix."""
    environment = dict(os.environ)
    wine_host.start_prefix(environment)
    kiv = wine_host.install_kiv(args.kiv.resolve(), wine_host.prefix(environment))
    host = wine_host.install_host(args.host_version, args.host_dir.resolve(),
                                  args.prng_dll.resolve())
    return kiv, wine_host.windows_path(host)


def main() -> int:
    parser = scenario_parser(__doc__)
    parser.add_argument("--kiv", type=Path)
    parser.add_argument("--host-version")
    parser.add_argument("--host-dir", type=Path)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--prng-dll", type=Path, help="(--wine) the ProcessPrng DLL to put "
                        "beside the host's claude.exe")
    parser.add_argument("--jobs", type=int, default=1, help="scenarios run at once")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    early = listed_or_skipped(args, SCENARIOS)
    if early is not None:
        return early
    if not (args.kiv and args.host_version and args.host_dir):
        parser.error("--kiv, --host-version and --host-dir are required")
    if args.wine and not args.prng_dll:
        parser.error("--wine needs --prng-dll")
    unmatched = [f for f in args.names if not any(f in name for name in SCENARIOS)]
    if unmatched:
        parser.error(f"no scenario name contains {unmatched}")
    selected = [name for name in SCENARIOS if not args.names or any(f in name for f in args.names)]
    if args.wine:
        for name in selected:
            if name in NOT_UNDER_WINE:
                print(f"skipped {name}: {NOT_UNDER_WINE[name]}")
        selected = [name for name in selected if name not in NOT_UNDER_WINE]
        try:
            kiv, host = wine_setup(args)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            print(f"cannot set up the host's Windows build under Wine: {e}", file=sys.stderr)
            return 1
    else:
        kiv = args.kiv.resolve()
        host = find_host(args.host_dir.resolve() / args.host_version, args.host_version)
        if host is None:
            print(f"the host CLI {args.host_version} is not installed under {args.host_dir} (the "
                  f"host.install test installs it)", file=sys.stderr)
            return 1
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        passed = list(pool.map(lambda name: run_scenario(name, kiv, host, args.wine), selected))
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main())
