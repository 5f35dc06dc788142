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
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

PACKAGE = "@anthropic-ai/claude-code"
SKIP_VARIABLE = "KIV_SKIP_HOST_TESTS"
SKIP_EXIT_CODE = 77  # CTest's SKIP_RETURN_CODE for the host tests


def skip_requested() -> bool:
    return os.environ.get(SKIP_VARIABLE, "") not in ("", "0")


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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    inst = sub.add_parser("install", help="install the host CLI unless it is there")
    inst.add_argument("--version", required=True)
    inst.add_argument("--dir", required=True, type=Path)
    args = parser.parse_args()
    if skip_requested():
        print(f"host tests skipped: {SKIP_VARIABLE} is set")
        return SKIP_EXIT_CODE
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
