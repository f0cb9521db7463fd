#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. CI runs exactly this, as root.
#
# Run by an ordinary user it installs what is missing (sudo for Debian packages), builds in TARNWICK_BUILD_DIR
# (default build/) and runs the tests. Run as root it installs the Debian packages, then does the rest as the
# unprivileged account TARNWICK_TEST_USER (default "tarnwick-test", created when missing): root passes every
# permission check that users meet, so a test run as root hides faults. That account builds from its own copy of
# this tree (its home's trees/<digest of this folder's path>/src, refreshed on every run, node_modules kept), so
# it never needs to reach the folder the tree was cloned into; its build folder is trees/<digest>/build unless
# TARNWICK_BUILD_DIR names one it can reach. TARNWICK_TEST_JOBS caps ctest's parallel tests; TARNWICK_TEST_REGEX
# runs only the tests whose names match it (ctest -R); TARNWICK_TEST_SANITIZED=1 (set by CI) then runs
# scripts/test-sanitized.sh --ci in the build folder's "-sanitize" sibling.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

run_as_user() {
  "$top/scripts/install-deps.sh"
  local build="${TARNWICK_BUILD_DIR:-$top/build}"
  # An include against the rooms' directions fails before anything is built.
  python3 "$top/scripts/check-layout.py"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build"
  cd "$build"
  local only=()
  if [[ -n "${TARNWICK_TEST_REGEX:-}" ]]; then only=(-R "$TARNWICK_TEST_REGEX"); fi
  # A test that fails is run once more: a few browser runs are sensitive to a machine loaded by all the others
  # at once (the shell's Ctrl+N focus); a fault that fails twice still fails the run.
  ctest --output-on-failure --repeat until-pass:2 -j "${TARNWICK_TEST_JOBS:-$(nproc)}" "${only[@]+"${only[@]}"}"
  # CI adds the sanitized run of the tests that read outside input or cross threads (README says which).
  if [[ "${TARNWICK_TEST_SANITIZED:-}" == 1 ]]; then
    TARNWICK_SANITIZE_BUILD_DIR="$build-sanitize" "$top/scripts/test-sanitized.sh" --ci
  fi
}

ensure_account() {
  local account="$1"
  id -u "$account" >/dev/null 2>&1 && return
  useradd --system --user-group --create-home --home-dir "/var/lib/$account" --shell /usr/sbin/nologin \
    "$account" || id -u "$account" >/dev/null
}

# Replaces the account's copy of the tree with the current files (uncommitted changes included). Times are kept,
# so the next build only redoes what changed; node_modules is kept, so npm only runs when the lock file changed.
refresh_copy() {
  local account="$1" tree="$2"
  runuser -u "$account" -- mkdir -p "$tree/src" "$tree/build"
  if [[ -d "$tree/src/frontend/node_modules" ]]; then
    rm -rf "$tree/node_modules.kept"
    mv "$tree/src/frontend/node_modules" "$tree/node_modules.kept"
  fi
  rm -rf "$tree/src"
  runuser -u "$account" -- mkdir "$tree/src"
  tar -C "$top" --exclude=./.git --exclude='./build*' --exclude=node_modules --exclude=./frontend/dist -cf - . |
    runuser -u "$account" -- tar -C "$tree/src" -xf -
  if [[ -d "$tree/node_modules.kept" ]]; then
    mv "$tree/node_modules.kept" "$tree/src/frontend/node_modules"
  fi
}

# The SQLite amalgamation root fetched, copied into the account's cache (the build checks its digests again).
share_sqlite() {
  local account="$1" home="$2"
  local from="${TARNWICK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-deps}/sqlite-3.54.1"
  local to="$home/.cache/tarnwick-deps/sqlite-3.54.1"
  runuser -u "$account" -- mkdir -p "$to"
  local f
  for f in sqlite3.c sqlite3.h; do
    cmp -s "$from/$f" "$to/$f" || runuser -u "$account" -- tee "$to/$f" <"$from/$f" >/dev/null
  done
}

if [[ $(id -u) -ne 0 ]]; then
  run_as_user
  exit
fi

"$top/scripts/install-deps.sh"
account="${TARNWICK_TEST_USER:-tarnwick-test}"
ensure_account "$account"
home="$(getent passwd "$account" | cut -d: -f6)"
tree="$home/trees/$(printf '%s' "$top" | sha256sum | cut -c1-16)"
refresh_copy "$account" "$tree"
share_sqlite "$account" "$home"
build="${TARNWICK_BUILD_DIR:-$tree/build}"
mkdir -p "$build"
chown -R "$account:" "$build"
echo "testing as $account in $tree/src, build folder $build"

# A clean environment: nothing of root's (its HOME, caches, runtime folder, display) leaks into the run.
keep=(PATH="$PATH" HOME="$home" USER="$account" LOGNAME="$account" LANG="${LANG:-C.UTF-8}"
  TARNWICK_BUILD_DIR="$build")
for name in TERM CI CMAKE_BUILD_PARALLEL_LEVEL TARNWICK_TEST_JOBS TARNWICK_TEST_REGEX TARNWICK_TEST_SANITIZED \
  CCACHE_BASEDIR CCACHE_NOHASHDIR; do
  if [[ -n "${!name:-}" ]]; then keep+=("$name=${!name}"); fi
done
cd "$tree/src"
exec runuser -u "$account" -- env -i "${keep[@]}" "$tree/src/scripts/test.sh"
