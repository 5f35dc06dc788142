#!/usr/bin/env bash
# Fetches Debian's sqlitecpp source package (SQLiteCpp plus the SQLite amalgamation) into
# build/windows-deps/src. Source entries are enabled only in a throw-away apt configuration
# derived from this machine's own Debian entries, so the system's package lists stay intact.
# Usage: scripts/windows/fetch-sources.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

dest=build/windows-deps/src
package=sqlitecpp
if compgen -G "$dest/$package-*/sqlite3/sqlite3.c" >/dev/null; then
  exit 0
fi
mkdir -p "$dest"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/archives/partial"

# The machine's Debian entries, deb822 or one-line form, with the source type instead.
sources="$work/sources.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] && sed -n '/^Types:/,/^$/p' "$f" | grep -qi debian || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >>"$sources"
  echo >>"$sources"
done
list="$work/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$f" ]] || continue
  grep -E '^deb[[:space:]].*debian' "$f" | sed 's/^deb[[:space:]]/deb-src /' >>"$list" || true
done
[[ -s "$sources" || -s "$list" ]] || { echo "no Debian sources entry found" >&2; exit 1; }

apt_opts=(
  -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache::Archives=$work/archives"
)
mkdir -p "$work/parts"
[[ -s "$sources" ]] && cp "$sources" "$work/parts/"
if [[ -s "$list" ]]; then
  apt_opts+=(-o "Dir::Etc::SourceList=$list")
else
  apt_opts+=(-o "Dir::Etc::SourceList=/dev/null")
fi

apt-get "${apt_opts[@]}" update -qq
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "$package")

# Unpacked by hand (upstream tarball, then Debian's directory), so dpkg-dev is not needed.
orig=$(ls "$work"/${package}_*.orig.tar.* | head -n1)
version=$(basename "$orig" | sed -E "s/^${package}_(.*)\.orig\.tar\..*/\1/")
target="$dest/$package-$version"
rm -rf "$target"
mkdir -p "$target"
tar -xf "$orig" -C "$target" --strip-components=1
test -f "$target/sqlite3/sqlite3.c" || { echo "$orig holds no sqlite3/sqlite3.c" >&2; exit 1; }
echo "fetched $package $version into $target"
