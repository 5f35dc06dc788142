"""The host's Windows build and kiv.exe under Wine, for the host scenarios' --wine mode.

As a program: `wine_host.py install --version V --dir D --prng-dll DLL` installs the host's
Windows build into D/V-win32 (once) with the DLL beside it, and prints claude.exe's path.

Wine hands a Windows program neither Linux's HOME nor a USERPROFILE of the caller's: it sets
USERPROFILE from its prefix. So every Windows program of a scenario starts through a batch file
in the scenario's home that points USERPROFILE, TEMP and TMP at that home first: each scenario
has a user profile of its own, as both the host and kiv.exe see it, in the one Wine prefix.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PACKAGE = "@anthropic-ai/claude-code-win32-x64"
REPO = Path(__file__).resolve().parents[3]
WINE = REPO / "scripts" / "windows" / "wine.sh"
# Where a user would install it; a path that must be quoted in every shell.
KIV_DIR = r"C:\Program Files\kiv tool"
PROFILE_SCRIPT = "profile.bat"
# cmd.exe reads these in a batch file's arguments; no scenario passes them.
_CMD_SPECIALS = set('&|<>^%"\r\n')


def windows_path(path: Path) -> str:
    """The Windows path of a Linux path: Wine maps drive Z: to the root."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def prefix(environment: dict) -> Path:
    """The Wine prefix wine.sh runs programs in."""
    return Path(environment.get("WINEPREFIX") or REPO / "build" / "windows" / "wineprefix")


def drive_c_path(wine_prefix: Path, windows: str) -> Path:
    """The Linux path of a C:\\ path inside the prefix."""
    assert windows[:3].upper() == "C:\\", windows
    return wine_prefix / "drive_c" / Path(*windows[3:].split("\\"))


def _host_in(prefix_dir: Path) -> Path:
    return prefix_dir / "node_modules" / "@anthropic-ai" / "claude-code-win32-x64" / "claude.exe"


def install_host(version: str, root: Path, prng_dll: Path) -> Path:
    """claude.exe of `version` under root/<version>-win32 with the ProcessPrng DLL beside it,
    installed by npm unless already there."""
    target = root / f"{version}-win32"
    host = _host_in(target)
    if not host.exists():
        npm = shutil.which("npm")
        if not npm:
            raise RuntimeError("npm is not installed (scripts/install-deps.sh installs it)")
        root.mkdir(parents=True, exist_ok=True)
        staging = Path(tempfile.mkdtemp(prefix=f".{version}-win32-", dir=root))
        try:
            (staging / "package.json").write_text(json.dumps({"private": True}) + "\n")
            # The package says it is for Windows only; --force installs it here all the same.
            result = subprocess.run(
                [npm, "install", "--prefix", str(staging), "--save-exact", "--no-audit",
                 "--no-fund", "--loglevel=error", "--force", f"{PACKAGE}@{version}"],
                capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
            if result.returncode != 0 or not _host_in(staging).exists():
                raise RuntimeError(f"npm install {PACKAGE}@{version} failed (exit "
                                   f"{result.returncode}): {result.stderr.strip()[:600]}")
            try:
                staging.rename(target)
            except OSError:
                if not host.exists():  # another install won the race
                    raise
        finally:
            shutil.rmtree(staging, ignore_errors=True)
    # Wine 8 has no bcryptprimitives.dll, whose ProcessPrng the host imports; this one is ours.
    dll = host.parent / "bcryptprimitives.dll"
    if not dll.exists() or dll.read_bytes() != prng_dll.read_bytes():
        shutil.copyfile(prng_dll, dll.with_suffix(".tmp"))
        dll.with_suffix(".tmp").replace(dll)
    return host


def install_kiv(kiv_exe: Path, wine_prefix: Path) -> str:
    """Copies kiv.exe to KIV_DIR in the prefix, as a user installs it; returns its Windows path."""
    target = drive_c_path(wine_prefix, KIV_DIR) / "kiv.exe"
    target.parent.mkdir(parents=True, exist_ok=True)
    staging = target.with_name(".kiv.exe.tmp")
    shutil.copyfile(kiv_exe, staging)
    staging.replace(target)
    return KIV_DIR + "\\kiv.exe"


def start_prefix(environment: dict):
    """Makes sure the prefix exists before anything is copied into it."""
    subprocess.run([str(WINE), "cmd", "/c", "exit"], env=environment, timeout=300,
                   stdin=subprocess.DEVNULL, capture_output=True, check=True)


def set_up_profile(home: Path):
    """The batch file that gives a program started through it `home` as its user profile."""
    (home / "tmp").mkdir(exist_ok=True)
    lines = [f'@set "USERPROFILE={windows_path(home)}"',
             f'@set "TEMP={windows_path(home / "tmp")}"',
             f'@set "TMP={windows_path(home / "tmp")}"',
             "@%*", ""]
    (home / PROFILE_SCRIPT).write_text("\r\n".join(lines))


def command(home: Path, program: str, args: list) -> list:
    """The Linux command line that runs the Windows `program` with `args` in `home`'s profile."""
    for arg in [program, *args]:
        if _CMD_SPECIALS & set(arg):
            raise ValueError(f"cmd.exe would misread {arg!r}")
    return [str(WINE), "cmd", "/c", windows_path(home / PROFILE_SCRIPT), program, *args]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    inst = sub.add_parser("install", help="install the host's Windows build unless it is there")
    inst.add_argument("--version", required=True)
    inst.add_argument("--dir", required=True, type=Path)
    inst.add_argument("--prng-dll", required=True, type=Path)
    args = parser.parse_args()
    if os.environ.get("KIV_SKIP_HOST_TESTS", "") not in ("", "0"):
        print("host tests skipped: KIV_SKIP_HOST_TESTS is set")
        return 0
    try:
        print(install_host(args.version, args.dir.resolve(), args.prng_dll.resolve()))
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print(f"cannot install {PACKAGE}@{args.version} for the host tests under Wine: {e}\n"
              f"They need npm and the npm registry; KIV_SKIP_HOST_TESTS=1 skips them.",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
