"""kiv's hooks driven by the other hosts' real CLIs (Codex, Gemini CLI, Qwen Code) against a
loopback stand-in of each one's model API, and a chain of messages across all four hosts.

    hosts.py install --host NAME --version V --dir D     install NAME's CLI into D (once)
    hosts.py --list                                      print the scenarios' names
    hosts.py --kiv PATH --dir D --version NAME=V... SCENARIO...   run those scenarios

Exit status: 0 passed, 1 failed, 77 skipped (KIV_SKIP_HOST_TESTS set, or a CLI that cannot be
installed, with the reason).

What the checks rely on, seen with codex 0.177.3, gemini-cli 0.72.0 and qwen-code 0.24.4: a
request of the main turn carries the tool list; a hook's additional context reaches the next
request: in Codex as a developer message; in Gemini CLI inside `<hook_context>`, in the prompt
(SessionStart, BeforeAgent) or in the tool's result (AfterTool); in Qwen Code in the system
instructions (SessionStart), beside the prompt (UserPromptSubmit) or in the tool's output
(PostToolUse). Gemini CLI and Qwen Code escape < and > of the context, & not.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

from api_stand_ins import ApiStandIn, GeminiApi, ResponsesApi, ShellTool  # noqa: E402
from host_driver import (SKIP_EXIT_CODE, HostTimeout, listed_or_skipped,  # noqa: E402
                         run_in_own_group, scenario_parser)
from kiv_under_test import Kiv, ScenarioFailure, check, short  # noqa: E402
from model_stand_in import ModelStandIn, Turn  # noqa: E402

HOST_TIME_LIMIT = 60.0  # seconds one host run may take before it is killed
PROMPT = "Work on the task."


class Skipped(Exception):
    pass


# ---- what reached the model: (where, text) pairs


def responses_texts(body: dict) -> list:
    found = []
    if isinstance(body.get("instructions"), str):
        found.append(("instructions", body["instructions"]))
    for item in body.get("input", []):
        if not isinstance(item, dict):
            continue
        if item.get("type") == "message":
            where = f"{item.get('role')} message"
            content = item.get("content")
            if isinstance(content, str):
                found.append((where, content))
            for part in content if isinstance(content, list) else []:
                if isinstance(part, dict) and isinstance(part.get("text"), str):
                    found.append((where, part["text"]))
        elif item.get("type") == "function_call_output":
            output = item.get("output")
            found.append(("tool output", output if isinstance(output, str) else json.dumps(output)))
    return found


def gemini_texts(body: dict) -> list:
    found = []
    for part in (body.get("systemInstruction") or {}).get("parts", []):
        if isinstance(part.get("text"), str):
            found.append(("instructions", part["text"]))
    for content in body.get("contents", []):
        where = f"{content.get('role')} message"
        for part in content.get("parts", []):
            if isinstance(part.get("text"), str):
                found.append((where, part["text"]))
            elif "functionResponse" in part:
                response = part["functionResponse"].get("response", {})
                output = response.get("output")
                found.append(("tool output",
                              output if isinstance(output, str) else json.dumps(response)))
    return found


# kiv's markup as the model reads it: as written, or with the host's own &lt; &gt;.
_MARKUP = re.compile(r"(?:<|&lt;)kiv_messages\b.*?(?:<|&lt;)/kiv_messages(?:>|&gt;)", re.DOTALL)


# ---- the hosts


@dataclass
class HostSpec:
    name: str
    package: str
    executable: str  # below the install prefix
    settings_file: str  # below the home: where install-hooks --host puts the hooks
    api: Callable[[], object]
    texts: Callable[[dict], list]
    # Where a hook's context shows in a request: at session start, after a tool call, at a prompt.
    greeting_at: str
    after_tool_at: str
    prompt_at: str
    escapes_angle_brackets: bool
    takes_session_id: bool  # the CLI starts a session with an id it is given

    def escaped(self, body: str) -> str:
        """The body as the model reads it inside kiv's markup."""
        body = body.replace("&", "&amp;")
        if self.escapes_angle_brackets:
            return body.replace("<", "&#60;").replace(">", "&#62;")
        return body.replace("<", "&lt;").replace(">", "&gt;")


HOSTS = {
    "codex": HostSpec("codex", "@openai/codex", "node_modules/.bin/codex", ".codex/hooks.json",
                      lambda: ResponsesApi(ShellTool("exec_command", "cmd")), responses_texts,
                      "developer message", "developer message", "developer message",
                      escapes_angle_brackets=False, takes_session_id=False),
    "gemini": HostSpec("gemini", "@google/gemini-cli", "node_modules/.bin/gemini",
                       ".gemini/settings.json",
                       lambda: GeminiApi(ShellTool("run_shell_command", "command")), gemini_texts,
                       "user message", "tool output", "user message",
                       escapes_angle_brackets=True, takes_session_id=True),
    "qwen": HostSpec("qwen", "@qwen-code/qwen-code", "node_modules/.bin/qwen",
                     ".qwen/settings.json",
                     lambda: ResponsesApi(ShellTool("run_shell_command", "command")),
                     responses_texts, "instructions", "tool output", "user message",
                     escapes_angle_brackets=True, takes_session_id=True),
}


def prefix_of(root: Path, host: str, version: str) -> Path:
    return root / f"{host}-{version}"


def _reports_version(executable: Path, version: str) -> bool:
    try:
        out = subprocess.run([str(executable), "--version"], capture_output=True, text=True,
                             timeout=60, stdin=subprocess.DEVNULL,
                             env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                  "HOME": tempfile.gettempdir()})
    except (OSError, subprocess.SubprocessError):
        return False
    return out.returncode == 0 and version in out.stdout.split()[-1:]


def find_cli(root: Path, host: str, version: str) -> Optional[Path]:
    executable = prefix_of(root, host, version) / HOSTS[host].executable
    return executable if executable.exists() and _reports_version(executable, version) else None


def install(host: str, version: str, root: Path) -> Path:
    """The CLI of `host` at `version` under root, installed by npm unless already there."""
    found = find_cli(root, host, version)
    if found:
        return found
    npm = shutil.which("npm")
    if not npm:
        raise RuntimeError("npm is not installed (scripts/install-deps.sh installs it)")
    root.mkdir(parents=True, exist_ok=True)
    package = f"{HOSTS[host].package}@{version}"
    # Installed beside its place and renamed into it, so that a cut-short run or a parallel
    # build never leaves a half-installed CLI where it is looked for.
    staging = Path(tempfile.mkdtemp(prefix=f".{host}-{version}-", dir=root))
    try:
        (staging / "package.json").write_text(json.dumps({"private": True}) + "\n")
        result = subprocess.run(
            [npm, "install", "--prefix", str(staging), "--save-exact", "--no-audit", "--no-fund",
             "--loglevel=error", package],
            capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            lines = "\n".join(result.stderr.strip().splitlines()[:4])
            raise RuntimeError(f"npm install {package} failed (exit {result.returncode}): {lines}")
        try:
            staging.rename(prefix_of(root, host, version))
        except OSError:
            if not find_cli(root, host, version):  # another build's install won the race
                raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    found = find_cli(root, host, version)
    if not found:
        raise RuntimeError(f"npm installed {package} but it does not report version {version}")
    return found


# ---- one host run


class Model:
    """One API stand-in for a whole scenario (the hosts' settings name its port); script()
    gives it the turns of the next run and forgets the requests of the last."""

    def __init__(self, host: str):
        self.stand_in = ModelStandIn([]) if host == "claude" else ApiStandIn(HOSTS[host].api(), [])

    @property
    def url(self) -> str:
        return self.stand_in.url

    def script(self, turns: list):
        state = self.stand_in._state
        with state.lock:
            state.turns = list(turns)
            state.next_turn = 0
            state.requests.clear()

    def main_requests(self) -> list:
        return self.stand_in.main_requests()

    def failures(self) -> list:
        return self.stand_in.failures()

    def close(self):
        self.stand_in.close()


@dataclass
class World:
    kiv: Path
    home: Path
    clis: dict  # host name -> executable
    models: dict = field(default_factory=dict)  # host name -> Model
    runs: list = field(default_factory=list)  # (label, HostRun, [request bodies])

    # -- kiv

    def __post_init__(self):
        self.tool = Kiv(self.kiv, self.home)

    # -- the hosts

    def model(self, host: str) -> Model:
        if host not in self.models:
            self.models[host] = Model(host)
        return self.models[host]

    def settings(self, host: str) -> Path:
        return self.home / HOSTS[host].settings_file

    def base_settings(self, host: str) -> dict:
        """What the host's own settings file needs to run offline against its stand-in."""
        url = self.model(host).url
        quiet = {"telemetry": {"enabled": False},
                 "privacy": {"usageStatisticsEnabled": False}}
        if host == "gemini":
            return {"security": {"auth": {"selectedType": "gemini-api-key"}},
                    "general": {"disableAutoUpdate": True}, **quiet}
        if host == "qwen":
            return {"security": {"auth": {"selectedType": "openai"}},
                    "model": {"name": "stand-in"},
                    "modelProviders": {"openai": [{"id": "stand-in", "wireApi": "responses",
                                                   "envKey": "STAND_IN_KEY",
                                                   "baseUrl": f"{url}/v1"}]},
                    "general": {"enableAutoUpdate": False},
                    # Its background agents (memories, skills, suggestions) call the model with
                    # the tool list too, at times of their own.
                    "memory": {"enableManagedAutoMemory": False, "enableManagedAutoDream": False,
                               "enableAutoSkill": False},
                    "ui": {"enableFollowupSuggestions": False}, **quiet}
        return {}

    def prepare(self, host: str, user_hooks: Optional[dict] = None):
        """Lays out the host's configuration in the home: its provider, and `user_hooks` as
        the user's own hooks, in the host's hooks file."""
        if host == "claude":
            return
        codex = self.home / ".codex"
        if host == "codex":
            codex.mkdir(parents=True, exist_ok=True)
            (codex / "config.toml").write_text(
                'model = "stand-in"\nmodel_provider = "stand_in"\n'
                '[model_providers.stand_in]\nname = "stand-in"\n'
                f'base_url = "{self.model(host).url}/v1"\nwire_api = "responses"\n')
            if user_hooks is not None:
                self.settings(host).write_text(json.dumps({"hooks": user_hooks}, indent=2) + "\n")
            return
        settings = self.base_settings(host)
        if user_hooks is not None:
            settings["hooks"] = user_hooks
        self.settings(host).parent.mkdir(parents=True, exist_ok=True)
        self.settings(host).write_text(json.dumps(settings, indent=2) + "\n")

    def command(self, host: str, session: Optional[str], resume: Optional[str]) -> list:
        cli = str(self.clis[host])
        if host == "codex":
            flags = ["--dangerously-bypass-approvals-and-sandbox", "--skip-git-repo-check",
                     "--dangerously-bypass-hook-trust"]
            if resume:
                return [cli, "exec", "resume", *flags, resume, PROMPT]
            return [cli, "exec", *flags, PROMPT]
        if host == "gemini":
            extra = ["--session-id", session] if session else []
            return [cli, "-m", "gemini-2.5-flash", "-p", PROMPT, "--approval-mode", "yolo",
                    "--skip-trust", *extra]
        if host == "qwen":
            extra = ["--session-id", session] if session else []
            return [cli, "-p", PROMPT, "--approval-mode", "yolo", *extra]
        return [cli, "-p", PROMPT, "--output-format", "json", "--session-id",
                session or str(uuid.uuid4()), "--dangerously-skip-permissions"]

    def host_env(self, host: str, agent: Optional[str]) -> dict:
        # Only what the host needs to run offline against the stand-in: nothing of the caller's
        # environment may point it at a real endpoint or a real home.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
               "LANG": "C.UTF-8", "TMPDIR": str(self.home / "tmp"), "NO_COLOR": "1"}
        url = self.model(host).url
        if host == "gemini":
            env.update(GEMINI_API_KEY="stand-in-key", GOOGLE_GEMINI_BASE_URL=url)
        elif host == "qwen":
            env.update(STAND_IN_KEY="stand-in-key", QWEN_CODE_SUPPRESS_YOLO_WARNING="1")
        elif host == "claude":
            env.update(ANTHROPIC_BASE_URL=url, ANTHROPIC_API_KEY="stand-in-key",
                       CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1", DISABLE_AUTOUPDATER="1")
            if os.geteuid() == 0:
                env["IS_SANDBOX"] = "1"  # the host refuses to skip permissions as root without
        if agent is not None:
            env["KIV_AGENT"] = agent
        return env

    def run_host(self, host: str, turns: list, agent: Optional[str] = None,
                 session: Optional[str] = None, resume: Optional[str] = None,
                 label: Optional[str] = None) -> list:
        """Runs the host once with `turns` scripted; returns its main requests' bodies."""
        label = label or f"{host} as {agent or 'no agent'}"
        model = self.model(host)
        model.script(turns)
        (self.home / "tmp").mkdir(exist_ok=True)
        try:
            run = run_in_own_group(self.command(host, session, resume), self.home,
                                   self.host_env(host, agent), HOST_TIME_LIMIT, label)
        except HostTimeout as e:
            raise ScenarioFailure(str(e)) from None
        bodies = [r.body for r in model.main_requests()]
        self.runs.append((label, run, bodies))
        check(run.exit_code == 0, f"{label} exited {run.exit_code}: {short(run.stderr)}")
        check(not model.failures(), f"{label}'s model stand-in: {model.failures()}")
        return bodies

    def report(self) -> str:
        lines = []
        for label, run, bodies in self.runs:
            lines.append(f"--- {label}: exit {run.exit_code}, stderr: {short(run.stderr, 800)}")
            host = label.split()[0]
            for i, body in enumerate(bodies):
                lines.append(f"--- {label}, model request {i}, its last texts:")
                lines += [f"  {where}: {short(text[-1200:], 1200)!r}"
                          for where, text in texts_of(host, body)[-5:]]
        return "\n".join(lines)

    def close(self):
        for model in self.models.values():
            model.close()


def parse_list(text: str) -> dict:
    rows = {}
    for match in re.finditer(r'\{"name":.*\}', text):
        row = json.loads(match.group(0))
        rows[row["name"]] = row
    return rows


def texts_of(host: str, body: dict) -> list:
    return HOSTS[host].texts(body) if host in HOSTS else []


def carriers(host: str, body: dict, needle: str) -> list:
    """(where, markup) of each kiv hand-over in the request that holds `needle`."""
    return [(where, m.group(0)) for where, text in texts_of(host, body)
            for m in _MARKUP.finditer(text) if needle in m.group(0)]


def occurrences(host: str, body: dict, needle: str) -> int:
    return sum(text.count(needle) for _, text in texts_of(host, body))


def tool_outputs(host: str, body: dict) -> list:
    return [text for where, text in texts_of(host, body) if where == "tool output"]


# ---- scenarios

TOKEN = "7f3a1c"
BODY = f"build {TOKEN} <ok> & green"


def greeting_check(host: str, body: dict, agent: str):
    facts = HOSTS[host]
    greetings = [(where, text) for where, text in texts_of(host, body)
                 if f'kiv agent "{agent}"' in text]
    check(len(greetings) == 1, f"expected the greeting once in the first request, found "
          f"{len(greetings)}: {greetings}")
    where, text = greetings[0]
    check(where == facts.greeting_at, f"the greeting came as {where}, expected {facts.greeting_at}")
    check("kiv deliver" in text, f"the greeting does not say how to send: {short(text, 600)}")


def handed_once(host: str, bodies: list, arrives_in: int, at: str, body_text: str = BODY,
                token: str = TOKEN):
    """The message reaches request `arrives_in` once, escaped, at `at`; no request before it
    has it, and the last shows it once."""
    escaped = HOSTS[host].escaped(body_text)
    check(bool(bodies), f"{host} made no model request")
    for i, request in enumerate(bodies[:arrives_in]):
        check(not carriers(host, request, token),
              f"the message reached request {i}, before the step that should bring it")
    found = carriers(host, bodies[arrives_in], token)
    check(len(found) == 1, f"request {arrives_in} should carry the message in one kiv_messages "
          f"block, found {len(found)}: {found}")
    where, markup = found[0]
    check(escaped in markup, f"the message did not reach the model as {escaped!r}: {markup}")
    check(where == at, f"the message came as {where}, expected {at}")
    check(occurrences(host, bodies[-1], escaped) == 1,
          f"{host}'s last request shows the message {occurrences(host, bodies[-1], escaped)} "
          f"times, expected once (handed over again?)")


def life(host: str, world: World):
    """Greeting, a hand-over right after the tool call that queued it, kiv list inside the
    session, and idle after the stop."""
    world.prepare(host)
    world.tool.run("install-hooks", "--host", host)
    turns = [Turn(bash=world.tool.deliver_command("alice", "bob", BODY)),
             Turn(bash=world.tool.command("list", "--json")), Turn(text="done")]
    bodies = world.run_host(host, turns, agent="alice")
    check(len(bodies) == 3, f"expected 3 model requests of the main turn, got {len(bodies)}")
    greeting_check(host, bodies[0], "alice")
    handed_once(host, bodies, 1, HOSTS[host].after_tool_at)
    outputs = tool_outputs(host, bodies[2])
    listed = outputs[-1] if outputs else ""
    # Seen once on 2 cores: Qwen Code's shell tool gave back no output at all for this call (not
    # even list's JSON of the agent that had just received a message). What list shows is
    # checked by kiv's own CLI tests; only what this host returned goes unchecked then.
    if not (host == "qwen" and "Output: (empty)" in listed):
        during = parse_list(listed).get("alice")
        check(during is not None, f"kiv list inside the session shows no alice: {outputs}")
        check(during["alive"] is True and during["state"] == "busy",
              f"inside the live session alice should be alive and busy: {during}")
        check(during["host"] == host, f"kiv list names alice's host {during['host']!r}")
    after = world.tool.agents()["alice"]
    check(after["state"] == "idle", f"after the stop alice is not idle: {after}")
    check((world.tool.perch("alice") / ".idle-ready").exists(), "the stop left no .idle-ready")
    check(world.tool.spool_counts("alice") == (1, 0),
          f"spool rows (delivered, pending): {world.tool.spool_counts('alice')}, expected (1, 0)")
    table = world.tool.run("list").stdout
    check(re.search(rf"^alice\s+\S+\s+idle\s.*\s{host}$", table, re.MULTILINE) is not None,
          f"kiv list's table does not show alice's host:\n{table}")


def at_prompt(host: str, world: World):
    """A message that waits when the session starts, for an agent registered by hand, reaches
    the first request through the prompt hook, and only that once though the prompt hook runs
    again (Qwen Code runs it before every model call)."""
    world.prepare(host)
    world.tool.run("install-hooks", "--host", host)
    facts = HOSTS[host]
    if facts.takes_session_id:
        session = str(uuid.uuid4())
        world.tool.run("register", "alice", "--session", session)
        world.tool.run("deliver", "alice", "bob", stdin=BODY)
        bodies = world.run_host(host, [Turn(bash="true"), Turn(text="done")], session=session)
    else:
        # No session id of ours: the session is made with an agent, then resumed without.
        world.run_host(host, [Turn(text="hello")], agent="alice")
        session = world.tool.agents()["alice"]["session_id"]
        world.tool.run("deliver", "alice", "bob", stdin=BODY)
        bodies = world.run_host(host, [Turn(bash="true"), Turn(text="done")], resume=session,
                                label=f"{host} resumed")
    check(len(bodies) == 2, f"expected 2 model requests of the main turn, got {len(bodies)}")
    handed_once(host, bodies, 0, facts.prompt_at)
    check(world.tool.spool_counts("alice") == (1, 0),
          f"spool rows (delivered, pending): {world.tool.spool_counts('alice')}, expected (1, 0)")


def failed_tool(host: str, world: World):
    """A tool call that fails still hands over the message it queued, right after it (Qwen Code
    runs PostToolUseFailure there, not PostToolUse)."""
    world.prepare(host)
    world.tool.run("install-hooks", "--host", host)
    turns = [Turn(bash=world.tool.deliver_command("alice", "bob", BODY) + "; exit 3"),
             Turn(text="done")]
    bodies = world.run_host(host, turns, agent="alice")
    check(len(bodies) == 2, f"expected 2 model requests of the main turn, got {len(bodies)}")
    handed_once(host, bodies, 1, HOSTS[host].after_tool_at)
    check(world.tool.spool_counts("alice") == (1, 0),
          f"spool rows (delivered, pending): {world.tool.spool_counts('alice')}, expected (1, 0)")


def user_hook(host: str, marker: str) -> dict:
    event = "AfterAgent" if host == "gemini" else "Stop"
    return {event: [{"matcher": "", "hooks": [
        {"type": "command", "command": f'touch "$HOME/{marker}"'}]}]}


def uninstall(host: str, world: World):
    """uninstall-hooks gives back the file as the host last left it, byte for byte; kiv's hooks
    run no more and the user's own still do."""
    world.prepare(host, user_hooks=user_hook(host, "user-hook-ran"))
    settings = world.settings(host)
    # The host may rewrite its file as it starts (Qwen Code adds "$version"): what must come
    # back is the file as the host leaves it.
    world.run_host(host, [Turn(text="hello")], label=f"{host} before kiv")
    before = settings.read_bytes()
    world.tool.run("install-hooks", "--host", host)
    bodies = world.run_host(host, [Turn(text="hello")], agent="alice",
                            label=f"{host} with kiv's hooks")
    greeting_check(host, bodies[0], "alice")
    out = world.tool.run("uninstall-hooks", "--host", host).stdout
    after = settings.read_bytes()
    check(after == before, f"uninstall-hooks did not give the file back ({out.strip()}):\n"
          f"before: {before.decode(errors='replace')}\nafter: {after.decode(errors='replace')}")
    (world.home / "user-hook-ran").unlink(missing_ok=True)
    bodies = world.run_host(host, [Turn(bash="true"), Turn(text="done")], agent="bob",
                            label=f"{host} after uninstall-hooks")
    contexts = [c for b in bodies for _, text in texts_of(host, b) for c in _MARKUP.findall(text)]
    check(not contexts, f"kiv still hands over after uninstall-hooks: {contexts}")
    check("bob" not in world.tool.agents(), "kiv's SessionStart hook still registers agents")
    check((world.home / "user-hook-ran").exists(), "the user's own hook no longer runs")


CHAIN = [("claude", "ann"), ("codex", "ben"), ("gemini", "cat"), ("qwen", "dan")]


def chain(world: World):
    """One home, four hosts: ann (claude) sends to ben (codex), who sends to cat (gemini), who
    sends to dan (qwen), each by a tool call; each message reaches its model exactly once."""
    for host, _ in CHAIN:
        world.prepare(host)
        world.tool.run("install-hooks", "--host", host)
    for _, agent in CHAIN[1:]:
        # Registered ahead, so that a message can wait for the session to come.
        world.tool.run("register", agent, "--session", f"before-{agent}")
    previous = None
    for i, (host, agent) in enumerate(CHAIN):
        turns = [Turn(text="done")]
        if i + 1 < len(CHAIN):
            to = CHAIN[i + 1][1]
            turns = [Turn(bash=world.tool.deliver_command(to, agent, f"{agent} to {to}: {TOKEN}{i} "
                                                                f"<ok> & go")),
                     Turn(text="sent")]
        bodies = world.run_host(host, turns, agent=agent)
        if previous is not None:
            sender = CHAIN[i - 1][1]
            body_text = f"{sender} to {agent}: {TOKEN}{i - 1} <ok> & go"
            if host in HOSTS:
                handed_once(host, bodies, 0, HOSTS[host].greeting_at, body_text,
                            token=f"{TOKEN}{i - 1}")
            check(world.tool.spool_counts(agent) == (1, 0),
                  f"{agent}'s spool rows (delivered, pending): {world.tool.spool_counts(agent)}")
        previous = agent
    for host, agent in CHAIN:
        row = world.tool.agents()[agent]
        check(row["host"] == host, f"kiv list gives {agent} the host {row['host']!r}")


SCENARIOS = {f"{host}.{name}": (lambda world, fn=fn, host=host: fn(host, world))
             for host in HOSTS for name, fn in
             [("life", life), ("at_prompt", at_prompt), ("failed_tool", failed_tool),
              ("uninstall", uninstall)]}
SCENARIOS["cross.chain"] = chain


def hosts_of(name: str) -> list:
    return [host for host, _ in CHAIN] if name.startswith("cross.") else [name.split(".")[0]]


def run_scenario(name: str, kiv: Path, clis: dict) -> bool:
    with tempfile.TemporaryDirectory(prefix="hosts-scenario-") as home:
        world = World(kiv, Path(home), clis)
        try:
            SCENARIOS[name](world)
        except Exception as e:
            detail = str(e) if isinstance(e, ScenarioFailure) else traceback.format_exc()
            print(f"FAILED {name}: {detail}\n{world.report()}", file=sys.stderr)
            return False
        finally:
            world.close()
    print(f"ok {name}")
    return True


def locate_clis(names: list, versions: dict, root: Path, claude_dir: Optional[Path]) -> dict:
    clis = {}
    for host in {h for name in names for h in hosts_of(name)}:
        if host == "claude":
            from host_driver import find_host
            found = find_host(claude_dir / versions["claude"], versions["claude"])
        else:
            found = find_cli(root, host, versions[host])
        if found is None:
            raise Skipped(f"the {host} CLI {versions.get(host)} is not installed (its install "
                          f"test installs it, or says why it cannot)")
        clis[host] = found
    return clis


def main() -> int:
    parser = scenario_parser(__doc__)
    parser.add_argument("--kiv", type=Path)
    parser.add_argument("--dir", type=Path, help="where the CLIs are installed")
    parser.add_argument("--claude-dir", type=Path, help="where the first host's CLI is installed")
    parser.add_argument("--version", action="append", default=[], help="NAME=VERSION")
    parser.add_argument("--install", metavar="HOST", choices=sorted(HOSTS))
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    early = listed_or_skipped(args, SCENARIOS)
    if early is not None:
        return early
    versions = dict(v.split("=", 1) for v in args.version)
    if args.install:
        try:
            print(install(args.install, versions[args.install], args.dir.resolve()))
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            # Skipped with the reason: the other hosts' tests still run.
            print(f"skipped: cannot install {HOSTS[args.install].package}@"
                  f"{versions[args.install]}: {e}")
            return SKIP_EXIT_CODE
        return 0
    unknown = [n for n in args.names if n not in SCENARIOS]
    if unknown or not args.names or not args.kiv or not args.dir:
        parser.error(f"--kiv, --dir and known scenario names are needed (unknown: {unknown})")
    try:
        clis = locate_clis(args.names, versions, args.dir.resolve(),
                           args.claude_dir.resolve() if args.claude_dir else None)
    except Skipped as e:
        print(f"skipped: {e}")
        return SKIP_EXIT_CODE
    passed = [run_scenario(name, args.kiv.resolve(), clis) for name in args.names]
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main())
