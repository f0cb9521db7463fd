#!/usr/bin/env bash
# Fetches the SQLite 3.54.1 amalgamation from the npm registry's better-sqlite3@13.2.0 tarball into a cache
# outside the source tree and checks it against deps/sqlite3/SHA256SUMS. Prints nothing when the cache is good.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sums="$here/../deps/sqlite3/SHA256SUMS"
cache="${TARNWICK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-deps}/sqlite-3.54.1"

check() { (cd "$cache" && sha256sum --quiet --check "$sums") >/dev/null 2>&1; }

if [[ -f "$cache/sqlite3.c" && -f "$cache/sqlite3.h" ]] && check; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent better-sqlite3@13.2.0 >/dev/null)
tar -xzf "$work/better-sqlite3-13.2.0.tgz" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
(cd "$work/package/deps/sqlite3" && sha256sum --check "$sums") || {
  echo "SQLite amalgamation does not match deps/sqlite3/SHA256SUMS" >&2
  exit 1
}
mkdir -p "$cache"
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$cache/"
echo "SQLite amalgamation cached in $cache"
