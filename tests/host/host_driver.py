"""Installs the host assistant's CLI at a pinned version and runs it against a model stand-in.

As a program: `host_driver.py install --version V --dir D` installs the CLI into D/V (once; a
later call finds it there) and prints the path of its executable.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, Optional

PACKAGE = "@anthropic-ai/claude-code"
SKIP_VARIABLE = "KIV_SKIP_HOST_TESTS"
SKIP_EXIT_CODE = 77  # CTest's SKIP_RETURN_CODE for the host tests


def skip_requested() -> bool:
    return os.environ.get(SKIP_VARIABLE, "") not in ("", "0")


def skip_status() -> Optional[int]:
    """SKIP_EXIT_CODE, said on standard output, when the host tests are to be skipped; else
    None."""
    if not skip_requested():
        return None
    print(f"host tests skipped: {SKIP_VARIABLE} is set")
    return SKIP_EXIT_CODE


def scenario_parser(doc: str) -> argparse.ArgumentParser:
    """The command line of a program of scenarios, `doc` its help: --list and what it adds."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the scenarios' names")
    return parser


def listed_or_skipped(args: argparse.Namespace, names) -> Optional[int]:
    """The exit status of a run that ends before any scenario: --list prints `names`, and a
    skip is said (skip_status). None when the scenarios are to run."""
    if args.list:
        print("\n".join(names))
        return 0
    return skip_status()


def _candidates(prefix: Path) -> list:
    # The package's own bin is a copy of the native binary once its install script has run; the
    # platform package holds the same binary when the script was not allowed to run.
    found = [prefix / "node_modules" / ".bin" / "claude"]
    found += sorted((prefix / "node_modules" / "@anthropic-ai").glob("claude-code-linux-*/claude"))
    return found


def _reports_version(executable: Path, version: str) -> bool:
    try:
        out = subprocess.run([str(executable), "--version"], capture_output=True, text=True,
                             timeout=60, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return False
    return out.returncode == 0 and out.stdout.strip().startswith(version + " ")


def find_host(prefix: Path, version: str) -> Optional[Path]:
    for candidate in _candidates(prefix):
        if candidate.exists() and _reports_version(candidate, version):
            return candidate
    return None


def _first_lines(text: str, count: int) -> str:
    return "\n".join(text.strip().splitlines()[:count])


def install(version: str, root: Path) -> Path:
    """The host CLI of `version` under root/version, installed by npm unless already there."""
    prefix = root / version
    host = find_host(prefix, version)
    if host:
        return host
    npm = shutil.which("npm")
    if not npm:
        raise RuntimeError("npm is not installed (scripts/install-deps.sh installs it)")
    root.mkdir(parents=True, exist_ok=True)
    # Installed beside its final place and renamed into it, so that a run cut short or another
    # build installing at the same time never leaves a half-installed CLI where it is looked for.
    staging = Path(tempfile.mkdtemp(prefix=f".{version}-", dir=root))
    try:
        (staging / "package.json").write_text(json.dumps({"private": True}) + "\n")
        result = subprocess.run(
            [npm, "install", "--prefix", str(staging), "--save-exact", "--no-audit", "--no-fund",
             "--loglevel=error", f"{PACKAGE}@{version}"],
            capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise RuntimeError(f"npm install {PACKAGE}@{version} failed (exit "
                               f"{result.returncode}): {_first_lines(result.stderr, 4)}")
        if not find_host(staging, version):
            raise RuntimeError(f"npm installed {PACKAGE}@{version} but no executable of it "
                               f"reports version {version}")
        try:
            staging.rename(prefix)
        except OSError:
            if not find_host(prefix, version):  # another build's install won the race
                raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    host = find_host(prefix, version)
    assert host is not None
    return host


@dataclass
class HostRun:
    exit_code: int
    stdout: str
    stderr: str

    def result(self) -> dict:
        """The host's result (--output-format json, or the last line of stream-json), or {}
        when it printed none."""
        try:
            return json.loads(self.stdout)
        except ValueError:
            pass
        for event in reversed(self.events()):
            if event.get("type") == "result":
                return event
        return {}

    def events(self) -> list:
        """The objects of a stream-json run, one per line."""
        found = []
        for line in self.stdout.splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict):
                found.append(event)
        return found

    def user_notices(self) -> list:
        """What hooks told the user (their systemMessage) in a stream-json run, each as the
        host shows it: "<Event>:<Tool> says: <message>"."""
        return [e.get("content", "") for e in self.events()
                if e.get("type") == "system" and e.get("subtype") == "informational"]


class HostTimeout(Exception):
    pass


def host_environment(home: Path, model_url: str, agent: Optional[str]) -> dict:
    # Only what the host needs to run offline against the stand-in: no key of the caller's
    # environment may point it at a real endpoint or a real home.
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "LANG": "C.UTF-8",
        "TMPDIR": str(home / "tmp"),  # the host keeps per-project files there
        "ANTHROPIC_BASE_URL": model_url,
        "ANTHROPIC_API_KEY": "stand-in-key",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        "DISABLE_AUTOUPDATER": "1",
    }
    if os.geteuid() == 0:
        env["IS_SANDBOX"] = "1"  # the host refuses to skip permissions as root without it
    if agent is not None:
        env["KIV_AGENT"] = agent
    return env


def run_host(host: Path, home: Path, model_url: str, session_id: str, prompt: str,
             agent: Optional[str] = None, time_limit: float = 60.0,
             launch: Optional[Callable[[list], list]] = None, extra_env: Optional[dict] = None,
             resume: bool = False, stream: bool = False) -> HostRun:
    """One `claude -p` run in `home`, of a new session or (`resume`) of an earlier one;
    everything it started is killed when it ends or overruns. `launch` turns the host's command
    line into the one to run (under Wine, say). With `stream` its output is stream-json, which
    also shows what hooks told the user."""
    (home / "tmp").mkdir(exist_ok=True)
    output = ["stream-json", "--verbose"] if stream else ["json"]
    command = [str(host), "-p", prompt, "--output-format", *output,
               "--resume" if resume else "--session-id", session_id,
               "--dangerously-skip-permissions"]
    if launch is not None:
        command = launch(command)
    env = dict(host_environment(home, model_url, agent), **(extra_env or {}))
    return run_in_own_group(command, home, env, time_limit, "the host")


def run_in_own_group(command: list, cwd: Path, env: dict, time_limit: float,
                     what: str) -> HostRun:
    """Runs `command` in a process group of its own, killed whole when it ends or overruns
    `time_limit` (HostTimeout, saying `what` ran too long)."""
    child = subprocess.Popen(command, cwd=cwd, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=time_limit)
    except subprocess.TimeoutExpired:
        _kill_group(child.pid)
        try:
            stdout, stderr = child.communicate(timeout=10)
        except subprocess.TimeoutExpired:  # a grandchild outside the group holds the pipes
            stdout, stderr = "", ""
        raise HostTimeout(f"{what} ran longer than {time_limit:.0f} s; killed. "
                          f"stderr: {stderr[-2000:]}")
    finally:
        _kill_group(child.pid)  # hooks or tool commands the host left behind
    return HostRun(child.returncode, stdout, stderr)


def _kill_group(pgid: int):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


@dataclass
class Recorded:
    """What a loopback stand-in records from its handler threads, under `lock`: each request,
    and what failed in a scripted step."""

    requests: list = field(default_factory=list)
    failures: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)


class LoopbackHandler(BaseHTTPRequestHandler):
    """The HTTP a stand-in's handler shares: HTTP/1.1, no log, a JSON body in, bytes out."""

    protocol_version = "HTTP/1.1"
    state: Recorded  # set on the subclass each server makes

    def log_message(self, *args):  # the host's traffic is the test's business, not the log's
        pass

    def read_json(self) -> dict:
        """The request's body as JSON; {} when it has none or it is not JSON."""
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw) if raw else {}
        except ValueError:
            return {}

    def send_bytes(self, data: bytes, content_type: str, headers: tuple = ()):
        self.send_response(200)
        self.send_header("content-type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def send_json(self, payload: dict):
        self.send_bytes(json.dumps(payload).encode(), "application/json")

    def run_step(self, step: Optional[Callable[[], None]]):
        """A scripted step, run inside the request before the answer goes out."""
        if step is None:
            return
        try:
            step()
        except Exception as e:  # reported by the scenario, which owns the failure
            with self.state.lock:
                self.state.failures.append(f"scripted step failed: {e!r}")


class LoopbackServer:
    """Serves `handler` on 127.0.0.1 at a free port from the moment it is made until close().
    The handler reaches `state` as self.state, and `attributes` as its own."""

    def __init__(self, handler: type, state: Recorded, **attributes):
        self._state = state
        bound = type("Handler", (handler,), dict(attributes, state=state))
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), bound)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def requests(self) -> list:
        with self._state.lock:
            return list(self._state.requests)

    def failures(self) -> list:
        with self._state.lock:
            return list(self._state.failures)

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    inst = sub.add_parser("install", help="install the host CLI unless it is there")
    inst.add_argument("--version", required=True)
    inst.add_argument("--dir", required=True, type=Path)
    args = parser.parse_args()
    skipped = skip_status()
    if skipped is not None:
        return skipped
    try:
        print(install(args.version, args.dir.resolve()))
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print(f"cannot install the host CLI {PACKAGE}@{args.version} for the host tests: {e}\n"
              f"The host tests need npm and the npm registry. To run the other tests without "
              f"them, set {SKIP_VARIABLE}=1.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
