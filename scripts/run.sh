#!/usr/bin/env bash
# One command from a fresh clone to a running Quillory with a relay of its own: installs what is
# missing, builds the release preset, starts quillory-relay on 127.0.0.1:8443 unless something
# listens there already, starts Quillory (headless when there is no display) and prints the two
# lines that pair an agent and use it. Ctrl-C stops Quillory and the relay this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

relay_host=127.0.0.1
relay_port=8443
build="$root/build/release"
quillory="$build/app/quillory"
relay="$build/tools/relay/quillory-relay"
agent="$build/tools/agent/quillory-agent"

bash scripts/setup.sh
cmake --preset release >/dev/null
# Only the programs: the tests and benchmarks are for scripts/test.sh and bench/.
cmake --build --preset release --target quillory quillory-screencapture quillory-relay quillory-agent

for binary in "$quillory" "$agent"; do
  if [ ! -x "$binary" ]; then
    echo "run: $binary was not built" >&2
    exit 1
  fi
done

# Whether anything accepts connections on the relay's address (bash's own /dev/tcp: no extra tools).
listening() {
  (exec 3<>"/dev/tcp/$relay_host/$relay_port") 2>/dev/null
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tries=$1
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then return 1; fi
    sleep 0.1
  done
}

relay_pid=""
quillory_pid=""
stop() {
  trap - INT TERM EXIT
  # SIGTERM: each ends through its orderly path.
  if [ -n "$quillory_pid" ]; then kill -TERM "$quillory_pid" 2>/dev/null || true; fi
  if [ -n "$relay_pid" ]; then kill -TERM "$relay_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  echo "run: stopped"
}
trap stop INT TERM EXIT

if listening; then
  echo "run: something already listens on $relay_host:$relay_port; using it as the relay"
else
  if [ ! -x "$relay" ]; then
    echo "run: $relay was not built, and no relay listens on $relay_host:$relay_port" >&2
    exit 1
  fi
  "$relay" --listen "$relay_host:$relay_port" &
  relay_pid=$!
  if ! wait_for 100 listening; then
    echo "run: quillory-relay did not start listening on $relay_host:$relay_port" >&2
    exit 1
  fi
fi

if "$quillory" status >/dev/null 2>&1; then
  echo "run: Quillory already runs for this user; using it"
else
  "$quillory" &
  quillory_pid=$!
  if ! wait_for 300 "$quillory" status >/dev/null 2>&1; then
    echo "run: Quillory did not start; see ~/.local/state/quillory/app.log" >&2
    exit 1
  fi
fi

online() { "$quillory" status --json 2>/dev/null | grep -q '"state":"online"'; }
if ! wait_for 300 online; then
  echo "run: Quillory is not online yet; \`$quillory status\` tells why" >&2
fi

"$quillory" status
cat <<LINES

In another terminal, pair an agent and use it:

  $quillory pair | $agent pair -
  $agent run -- uname -a

Each request waits for your approval: on the panel, or without a display with
  $quillory pending
  $quillory answer ID once

Ctrl-C here stops Quillory and the relay this script started.
LINES

# Runs until Ctrl-C, or until Quillory ends by itself (its menu's Quit, \`quillory quit\`).
if [ -n "$quillory_pid" ]; then
  wait "$quillory_pid" || true
  quillory_pid=""
else
  while true; do sleep 3600; done
fi
