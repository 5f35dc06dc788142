"""What both host drivers share: a failed check, and the kiv under test in one home with what
they read back from it."""
import json
import os
import shlex
import sqlite3
import subprocess
from pathlib import Path


class ScenarioFailure(Exception):
    pass


def check(condition: bool, message: str):
    if not condition:
        raise ScenarioFailure(message)


def short(text: str, limit: int = 1500) -> str:
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


def parse_list(text: str) -> dict:
    rows = {}
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("{"):
            row = json.loads(line)
            rows[row["name"]] = row
    return rows


class Kiv:
    def __init__(self, executable: Path, home: Path):
        self.executable = executable
        self.home = home

    def env(self) -> dict:
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
                "LANG": "C.UTF-8"}

    def command_line(self, args: tuple) -> list:
        return [str(self.executable), *args]

    def run(self, *args: str, stdin: str = "") -> subprocess.CompletedProcess:
        done = subprocess.run(self.command_line(args), input=stdin, capture_output=True,
                              text=True, env=self.env(), timeout=60)
        check(done.returncode == 0, f"kiv {' '.join(args)} exited {done.returncode}: "
              f"{done.stderr.strip()}")
        return done

    def command(self, *args: str) -> str:
        """The shell command a scripted Bash call runs to call this kiv."""
        return shlex.join([str(self.executable), *args])

    def deliver_command(self, to: str, sender: str, body: str) -> str:
        return f"printf %s {shlex.quote(body)} | {self.command('deliver', to, sender)}"

    def agents(self) -> dict:
        return parse_list(self.run("list", "--json").stdout)

    def perch(self, agent: str) -> Path:
        return self.home / ".qel" / "kivery" / agent

    def spool_counts(self, agent: str) -> tuple:
        """(delivered, pending) rows in the agent's spool."""
        uri = (self.perch(agent) / "spool.db").as_uri() + "?mode=ro"
        with sqlite3.connect(uri, uri=True) as db:
            delivered, pending = db.execute(
                "SELECT COALESCE(SUM(delivered <> 0), 0), COALESCE(SUM(delivered = 0), 0) "
                "FROM messages").fetchone()
        return delivered, pending
