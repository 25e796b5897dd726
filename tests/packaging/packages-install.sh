#!/usr/bin/env bash
# packages_install: the Debian packages as a person gets them. Makes velmora and velmora-relay
# from this build with CPack, checks them with lintian, installs them with apt-get, runs the
# installed relay on a free loopback port and the installed app, set up for that relay through
# /etc/velmora/velmora.conf, until a listener hears the room; then purges both and checks that
# nothing they installed is left. Prints the packages' sizes and how long installing and reaching
# a room took.
#
# It changes the system, so it needs root, and it puts the system back also when it fails. The
# app's control bridge has a fixed port and its worker needs the tests' PipeWire session: CTest
# runs it alone.
#
# usage: packages-install.sh BUILD_DIR NODE
set -euo pipefail

build=$(cd "$1" && pwd)
node=$2
here=$(cd "$(dirname "$0")" && pwd)
bridge_port=43117
packages=(velmora velmora-relay)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# Waits up to $1 seconds for the command after it to succeed.
wait_until() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

if [ "$(id -u)" -ne 0 ]; then
  fail "packages_install needs root: it installs the velmora packages with apt-get and purges them again"
fi
if [ "${VELMORA_TEST_PIPEWIRE:-}" != 1 ] || [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  fail "packages_install needs the tests' PipeWire session for the app's worker (scripts/test runs ctest inside one; by hand: eval \"\$(scripts/pipewire-test-session start DIR)\")"
fi
for tool in cpack lintian desktop-file-validate apt-get curl python3 man; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps"
done
[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPackConfig.cmake: configure it first"

# A person's own installation or settings are not this test's to remove.
for package in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [ -n "$state" ] && [ "$state" != not-installed ]; then
    fail "$package is already on this system ($state); purge it first (apt-get purge ${packages[*]}) or run this elsewhere"
  fi
done
[ ! -e /etc/velmora ] || fail "/etc/velmora already exists; this test would overwrite and remove it"
if curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$bridge_port/status"; then
  fail "something already answers on 127.0.0.1:$bridge_port; quit the Velmora app running there"
fi

work=$(mktemp -d /tmp/velmora-packages.XXXXXX)
# apt's download user reads local packages from here.
chmod 755 "$work"
installed=0
relay_pid=""
app_pid=""
cleanup() {
  local status=$?
  set +e
  for pid in $app_pid $relay_pid; do
    kill -TERM "$pid" 2>/dev/null && timeout 15 tail --pid="$pid" -f /dev/null
    kill -KILL "$pid" 2>/dev/null
  done
  if [ "$installed" = 1 ]; then
    echo "putting the system back: purging ${packages[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 ||
      dpkg --purge "${packages[@]}" >/dev/null 2>&1
    rm -rf /etc/velmora
  fi
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -s "$log" ] && { echo "--- ${log##*/}"; tail -n 40 "$log"; }
    done >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# --- The packages, from what this build already compiled.
started=$(now)
cpack --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 ||
  fail "cpack could not make the packages"
app_deb=$(echo "$work"/debs/velmora_*.deb)
relay_deb=$(echo "$work"/debs/velmora-relay_*.deb)
[ -f "$app_deb" ] && [ -f "$relay_deb" ] || fail "cpack made $(ls "$work/debs"), not one velmora and one velmora-relay package"
echo "cpack: both packages in $(seconds_since "$started") s"
for deb in "$app_deb" "$relay_deb"; do
  echo "package ${deb##*/}: $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB;" \
    "Depends: $(dpkg-deb -f "$deb" Depends)"
done

# Errors fail the test; warnings and notes are printed for the person reading its output.
lintian --fail-on error --display-info --tag-display-limit 0 "$app_deb" "$relay_deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian found errors: $(grep '^E:' "$work/lintian.log" | tr '\n' ' ')"
grep -v "running with root privileges" "$work/lintian.log" | sed 's/^/lintian: /' || echo "lintian: no tags"

# --- Installing, as the README says.
install_started=$(now)
installed=1
(cd "$work/debs" && DEBIAN_FRONTEND=noninteractive apt-get install -y "./${app_deb##*/}" "./${relay_deb##*/}") \
  >"$work/apt-install.log" 2>&1 || fail "apt-get install failed"
echo "apt-get install: $(seconds_since "$install_started") s"
dpkg -L "${packages[@]}" | grep -vx '/\.' | sort -u >"$work/installed-paths"

version=$(dpkg-query -W -f='${Version}' velmora-relay)
[ "$(/usr/bin/velmora-relay --version)" = "velmora-relay $version" ] ||
  fail "velmora-relay --version says \"$(/usr/bin/velmora-relay --version)\", the package is $version"
# The app answers without a display: "velmora <version> (<build>)".
app_version=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 10 /usr/bin/velmora --version 2>&1 || true)
[[ $app_version =~ ^velmora\ ${version//./\\.}(\ \([^()]*\))?$ ]] ||
  fail "velmora --version says \"$app_version\", the package is $version"
for page in "1 velmora" "8 velmora-relay"; do
  found=$(man -w $page 2>/dev/null) || fail "man $page finds no page"
  [[ $found == /usr/share/man/* ]] || fail "man $page finds $found, not the package's page"
done
desktop-file-validate /usr/share/applications/velmora.desktop >"$work/desktop-file-validate.log" 2>&1 ||
  fail "desktop-file-validate refuses the installed desktop entry: $(cat "$work/desktop-file-validate.log")"
dpkg-query -W -f='${Conffiles}' velmora | grep -q '^ /etc/velmora/velmora.conf ' ||
  fail "/etc/velmora/velmora.conf is not a conffile of velmora"
if grep -v '^[[:space:]]*#' /etc/velmora/velmora.conf | grep -q '[^[:space:]]'; then
  fail "the installed /etc/velmora/velmora.conf sets something; it must only explain: $(grep -v '^[[:space:]]*#' /etc/velmora/velmora.conf)"
fi

# --- The installed relay, started from elsewhere as an operator starts it, with its own pages.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd / && exec /usr/bin/velmora-relay --listen "127.0.0.1:$port" --threads 2) >"$work/relay.log" 2>&1 &
relay_pid=$!
wait_until 10 grep -q "velmora-relay listening" "$work/relay.log" || fail "the installed velmora-relay did not start"
grep -q "web /usr/share/velmora/web)" "$work/relay.log" ||
  fail "the installed relay serves other pages than /usr/share/velmora/web: $(cat "$work/relay.log")"
code=$(curl -sS -o "$work/join.html" -w '%{http_code}' "http://127.0.0.1:$port/join?code=ABC123")
[ "$code" = 200 ] || fail "GET /join?code=ABC123 answered $code"
cmp -s "$work/join.html" /usr/share/velmora/web/join.html ||
  fail "GET /join?code=ABC123 is not /usr/share/velmora/web/join.html"

# --- The installed app, set up for that relay by the system's settings file alone.
origin="http://127.0.0.1:$port"
cat >/etc/velmora/velmora.conf <<EOF
# Written by the packages_install test.
relay-url = ws://127.0.0.1:$port
web-origin = $origin
EOF
home="$work/home"
for dir in config data cache state runtime; do mkdir -p -m 700 "$home/$dir"; done
# Private settings, runtime and cache folders, so only the system file speaks; the sound server
# is the test session's.
env -u VELMORA_RELAY_URL -u VELMORA_WEB_ORIGIN QT_QPA_PLATFORM=offscreen \
  XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" PIPEWIRE_RUNTIME_DIR="$XDG_RUNTIME_DIR" \
  /usr/bin/velmora >"$work/app.log" 2>&1 &
app_pid=$!
bridge() { curl -sS --max-time 5 -H "Host: localhost:$bridge_port" "$@"; }
app_answers() {
  kill -0 "$app_pid" 2>/dev/null || fail "the installed app exited before its bridge answered"
  bridge -o /dev/null "http://127.0.0.1:$bridge_port/status" 2>/dev/null
}
wait_until 15 app_answers || fail "the installed app's bridge did not answer within 15 s"
grep -qF "settings relay=ws://127.0.0.1:$port relaySource=\"/etc/velmora/velmora.conf\" webOrigin=$origin webOriginSource=\"/etc/velmora/velmora.conf\"" "$work/app.log" ||
  fail "the app does not say it took both settings from /etc/velmora/velmora.conf: $(grep -i settings "$work/app.log")"

# The compiled-in origin is no longer the one the bridge trusts: the system file was read.
code=$(bridge -o /dev/null -w '%{http_code}' -X POST -H "Origin: https://velmora.app" "http://127.0.0.1:$bridge_port/start")
[ "$code" = 403 ] || fail "POST /start from https://velmora.app answered $code, not 403: the app did not take web-origin from /etc/velmora/velmora.conf"
code=$(bridge -o "$work/start.json" -w '%{http_code}' -X POST -H "Origin: $origin" "http://127.0.0.1:$bridge_port/start")
[ "$code" = 202 ] || fail "POST /start from $origin answered $code: $(cat "$work/start.json")"
room_code() {
  bridge "http://127.0.0.1:$bridge_port/status" 2>/dev/null |
    python3 -c 'import json, sys; s = json.load(sys.stdin); print(s["roomCode"]) if s.get("state") == "sharing" and s.get("roomCode") else sys.exit(1)'
}
wait_until 30 room_code >/dev/null || fail "no room within 30 s of POST /start; the bridge says $(bridge "http://127.0.0.1:$bridge_port/status")"
room=$(room_code)
echo "room $room: $(seconds_since "$install_started") s after apt-get install started"

# A listener on the installed relay hears the room: one second of frames.
"$node" --experimental-websocket "$here/listen.mjs" "ws://127.0.0.1:$port/listen" "$room" 50 15 \
  >"$work/listener.log" 2>&1 || fail "no listener heard room $room on the installed relay: $(cat "$work/listener.log")"
cat "$work/listener.log"

code=$(bridge -o /dev/null -w '%{http_code}' -X POST -H "Origin: $origin" "http://127.0.0.1:$bridge_port/stop")
[ "$code" = 202 ] || fail "POST /stop answered $code"
stopped() { bridge "http://127.0.0.1:$bridge_port/status" 2>/dev/null | grep -q '"state":"idle"'; }
wait_until 15 stopped || fail "the app still shares 15 s after POST /stop: $(bridge "http://127.0.0.1:$bridge_port/status")"
kill -TERM "$app_pid"
wait "$app_pid" && app_status=0 || app_status=$?
app_pid=""
[ "$app_status" = 0 ] || fail "the installed app exited with $app_status after SIGTERM"
kill -TERM "$relay_pid"
wait "$relay_pid" || true
relay_pid=""

# --- Purging leaves nothing: every file and folder the packages installed is gone, except
# folders that other packages own too, and folders (or the merged-/usr links to them, as /lib)
# that still hold what others put there: a file of ours left inside is caught on its own line.
DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >"$work/apt-purge.log" 2>&1 ||
  fail "apt-get purge failed"
installed=0
left=()
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
    if [ -d "$path" ] && [ -n "$(ls -A "$path")" ]; then continue; fi
    left+=("$path")
  fi
done <"$work/installed-paths"
[ ! -e /etc/velmora ] || left+=(/etc/velmora)
[ ${#left[@]} -eq 0 ] || fail "left behind after apt-get purge: ${left[*]}"
echo "purged: none of the $(wc -l <"$work/installed-paths") paths the packages installed is left"
