#!/usr/bin/env bash
# tw-invoke against a fresh data directory: one answer line per request in input order, the data survives a
# second run, and a second process on a directory in use is refused.
# Usage: tw-invoke-roundtrip.sh PATH/TO/tw-invoke
set -euo pipefail

tool="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
data="$work/journal"
# The cloud client keeps its private folder under the user's local application data: keep it in the scratch folder.
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME

failures=0
expect() {  # expect NAME ACTUAL EXPECTED
  if [[ "$2" != "$3" ]]; then
    echo "FAIL $1"
    echo "  expected: $3"
    echo "  actual:   $2"
    failures=$((failures + 1))
  fi
}

first="$("$tool" --data-dir "$data" <<'EOF'
{"cmd":"create_entry","args":{"input":{"kind":"thought","title":"kept","clientRequestId":"tw-invoke-0001"}}}
{"cmd":"set_setting","args":{"key":"theme","value":{"mode":"dark","accent":1}}}

not json
[1,2]
{"cmd":"nope"}
{"cmd":"get_entry","args":{}}
{"cmd":"create_entry","args":{"input":{"kind":"holiday"}}}
EOF
)"
mapfile -t lines <<<"$first"
expect "answer count" "${#lines[@]}" 7
id="$(sed -n 's/^{"ok":true,"value":{"id":"\([0-9a-f-]*\)",.*"title":"kept".*/\1/p' <<<"${lines[0]}")"
expect "created entry" "${#id}" 36
expect "unit answer" "${lines[1]}" '{"ok":true,"value":null}'
prefix='{"ok":false,"error":"request line is not valid JSON: '
expect "bad json" "${lines[2]:0:${#prefix}}" "$prefix"
expect "not an object" "${lines[3]}" \
  '{"ok":false,"error":"request line must be an object {\"cmd\": NAME, \"args\": {...}}"}'
expect "unknown command" "${lines[4]}" '{"ok":false,"error":"Command nope not found"}'
expect "bridge rejection" "${lines[5]}" \
  '{"ok":false,"error":"invalid args `id` for command `get_entry`: command get_entry missing required key id"}'
expect "error object" "${lines[6]}" \
  '{"ok":false,"error":{"code":"INVALID_INPUT","message":"unknown kind: holiday"}}'

second="$("$tool" --data-dir "$data" <<EOF
{"cmd":"get_entry","args":{"id":"$id"}}
{"cmd":"get_settings"}
{"cmd":"create_entry","args":{"input":{"kind":"moment","clientRequestId":"tw-invoke-0001"}}}
EOF
)"
mapfile -t lines <<<"$second"
expect "answer count (second run)" "${#lines[@]}" 3
expect "entry survived" "$(grep -c "\"id\":\"$id\".*\"title\":\"kept\"" <<<"${lines[0]}")" 1
expect "settings survived" "${lines[1]}" '{"ok":true,"value":{"theme":{"accent":1,"mode":"dark"}}}'
expect "request id replayed" "$(grep -c "\"id\":\"$id\",\"dimension\":\"present\",\"kind\":\"thought\"" <<<"${lines[2]}")" 1

# While one tw-invoke holds the directory (it has answered a request, so it holds the instance lock), another
# start on it fails.
mkfifo "$work/in" "$work/out"
"$tool" --data-dir "$data" <"$work/in" >"$work/out" &
holder=$!
exec 3>"$work/in" 4<"$work/out"
echo '{"cmd":"get_settings"}' >&3
read -r answer <&4
expect "holder answers" "${answer:0:10}" '{"ok":true'
if refused="$("$tool" --data-dir "$data" </dev/null 2>&1)"; then
  expect "second process refused" "exit 0" "exit 1"
else
  expect "second process message" "$(grep -c 'another Tarnwick process is using' <<<"$refused")" 1
fi
exec 3>&-
wait "$holder"
exec 4<&-

# set_data_directory finishes through tw-invoke: the journal is copied, the registry store of the environment
# names the new folder, and the next start on that folder finds the entry.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
mkdir -p "$HOME"
moved="$("$tool" --data-dir "$data" 2>/dev/null <<EOF
{"cmd":"set_data_directory","args":{"path":"$work/moved"}}
{"cmd":"get_settings"}
EOF
)"
mapfile -t lines <<<"$moved"
expect "move answered" "$(grep -c '^{"ok":true,"value":{"dataDir":".*moved","restarting":true}}$' <<<"${lines[0]}")" 1
expect "journal locked after the move" "$(grep -c '"code":"CONFLICT"' <<<"${lines[1]}")" 1
value="$XDG_CONFIG_HOME/tarnwick-registry/HKEY_CURRENT_USER/Software/Tarnwick/DataDirectory.value"
expect "registry value written" "$(test -f "$value" && echo yes)" yes
after="$("$tool" --data-dir "$work/moved" <<EOF
{"cmd":"get_entry","args":{"id":"$id"}}
EOF
)"
expect "entry found in the new folder" "$(grep -c "\"id\":\"$id\".*\"title\":\"kept\"" <<<"$after")" 1

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "tw-invoke round trip: all checks passed"
