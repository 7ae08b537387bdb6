#!/usr/bin/env bash
# A guided tour: builds kalmet and kalmet-sim (a simulated Kalmet app), starts
# the simulator on a private pipe folder, drives a meeting with real commands
# and shows their output, then stops the simulator. Takes under a minute once
# built.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/deps.sh native
cmake --preset default >/dev/null
cmake --build --preset default --target kalmet kalmet-sim

bin=$PWD/build/default
tour=$bin/tour
mkdir -p "$tour"
export KALMET_PIPE_DIR
KALMET_PIPE_DIR=$(mktemp -d)
log=$tour/kalmet-sim.log
sim_pid=
cleanup() {
  if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$KALMET_PIPE_DIR"
}
trap cleanup EXIT

kalmet() { "$bin/cli/kalmet" "$@"; }
say() { printf '\n\033[1m# %s\033[0m\n' "$*"; }
show() { printf '\033[36m$ kalmet %s\033[0m\n' "$*"; kalmet "$@"; }

# "kalmet mcp" answering one tools/call, as an agent host would ask it.
mcp_call() {
  printf '%s\n' \
    '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"tour","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":${2:-{\}}}}" |
    kalmet mcp | tail -n 1
}
say "Start the simulated Kalmet app (its log of every request and reply goes to $log)"
printf '\033[36m$ KALMET_PIPE_DIR=%s kalmet-sim --seed 42 --check-seconds 2 &\033[0m\n' \
  "$KALMET_PIPE_DIR"
"$bin/sim/kalmet-sim" --seed 42 --check-seconds 2 2>"$log" &
sim_pid=$!
for _ in $(seq 50); do
  [[ -S "$KALMET_PIPE_DIR/Kalmet_Control_CP_$(id -u)" ]] && break
  sleep 0.1
done

say "Who is signed in, and which app answers"
show version
show status

say "Create a meeting: the user now hosts a session with three participants"
show meeting create
show participants

say "Chat: send a message, then read the chat"
show chat send "Hello from the command line"
show chat read

say "Five seconds of events, as they come: a guest asks to be let in, chat, captions"
printf '\033[36m$ kalmet events\033[0m\n'
timeout 5 "$bin/cli/kalmet" events || true

say "Let the guest in; the participants list shows them"
show participant admit linus@example.org
show participants
show transcript

say "What the user could share, and a frame of Grace's shared screen"
show share sources
png=$tour/grace-screen.png
show screen -o "$png" --participant p2
printf 'wrote %s, %s bytes\n' "$png" "$(wc -c <"$png")"

say "The device check (the real one takes about ten seconds)"
show check

say "kalmet mcp, as an AI agent's host starts it: tools/list, then one tools/call"
printf '\033[36m$ kalmet mcp   # tools/list\033[0m\n'
printf '%s\n' \
  '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"tour","version":"1"}}}' \
  '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' |
  kalmet mcp | tail -n 1 | grep -o '"name":"[a-z_]*"' | cut -d'"' -f4 |
  tr '\n' ' ' | fold -s -w 78
echo
printf '\033[36m$ kalmet mcp   # tools/call get_session\033[0m\n'
mcp_call get_session

say "The simulator's log shows the protocol at work (last lines)"
tail -n 6 "$log" | cut -c1-160

say "Stop the simulator"
kill -TERM "$sim_pid"
wait "$sim_pid" && echo "kalmet-sim stopped"
sim_pid=
show status || true
