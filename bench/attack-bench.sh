#!/usr/bin/env bash
# Attack benchmark: slow and hostile clients against a Release server on loopback, with a probe
# request every 2 seconds from 127.0.0.1 that must still be answered within a second, and the
# server's resident memory sampled against its idle figure.
#
#   ./bench/attack-bench.sh           BENCH_SECONDS=60 per attack by default
#
# Builds the server in Release (build-release/), starts it twice in temporary homes (HTTP, and
# HTTPS with a certificate made for the run), installs slowhttptest and wrk with apt-get when they
# are missing, and prints a Markdown section for bench/RESULTS.md. The attacks:
#   slowloris (1,000 connections, reopened when closed), slow POST (500), idle connections
#   (1,000) and half TLS handshakes (200), each from one address (127.0.0.2: 127.0.0.1 is the
#   probe's own, whose per-address cap an attacker there would share) and again spread over 20
#   addresses (127.0.1.1 to 127.0.1.20), by bench/SlowClients.cpp, which binds its source addresses;
#   slowhttptest's slowloris and slow body from 127.0.0.1 (it cannot bind a source address), probed
#   from 127.0.0.2; log-on guessing through the log-on form with a wrong password from one
#   address (password checks counted in the server log); wrk with 30 connections from one address
#   (slowest request, errors).
#
# All traffic stays on 127.0.0.0/8; every loop is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
ATTACK_SECONDS=${BENCH_SECONDS:-60}
WRK_SECONDS=${BENCH_WRK_SECONDS:-30}
PLAIN_PORT=${BENCH_PORT:-18281}
TLS_PORT=$((PLAIN_PORT + 1))
BUILD=${BENCH_BUILD_DIR:-build-release}

# --- tools ---------------------------------------------------------------------------------------
./scripts/install-deps.sh
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v slowhttptest >/dev/null || missing+=(slowhttptest)
command -v curl >/dev/null || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A thousand connections on each side of loopback, and the server keeps 128 descriptors in reserve.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 4096 ]; then
  echo "The open-file limit is $(ulimit -n); 4096 or more are needed (raise the hard limit)." >&2
  exit 1
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target zunacast slow_clients >/dev/null
LOAD_BEFORE=$(cut -d" " -f1-3 /proc/loadavg)

WORK=$(mktemp -d /tmp/zunacast-attack.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -days 2 -nodes -subj /CN=127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1

# --- the servers: default connector settings but for the address, the port and TLS -----------------
server_xml() {  # port ssl
  cat <<EOF
<?xml version="1.0" encoding="iso-8859-1" standalone="yes" ?>
<server>
    <httpServer>
        <connector>
            <serverAddress>127.0.0.1</serverAddress>
            <serverPort>$1</serverPort>
            <sslEnabled>$2</sslEnabled>
            <sslCertificateFile>$WORK/cert.pem</sslCertificateFile>
            <sslCertificateKeyFile>$WORK/key.pem</sslCertificateKeyFile>
        </connector>
    </httpServer>
</server>
EOF
}

wait_for_port() {  # port
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

start_server() {  # name port ssl -> sets PID_<name>
  local home="$WORK/$1"
  mkdir -p "$home/conf" "$home/webroot/_public"
  printf 'bench\n' | "./$BUILD/zunacast" --home "$home" --add-user bench >/dev/null
  server_xml "$2" "$3" >"$home/conf/server.xml"
  printf 'probe\n' >"$home/webroot/_public/probe.txt"
  "./$BUILD/zunacast" --headless --home "$home" >"$home/out.log" 2>&1 &
  pids+=($!)
  eval "PID_$1=$!"
  wait_for_port "$2"
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

start_server plain "$PLAIN_PORT" false
start_server tls "$TLS_PORT" true
PLAIN_URL="http://127.0.0.1:$PLAIN_PORT/_public/probe.txt"
TLS_URL="https://127.0.0.1:$TLS_PORT/_public/probe.txt"
for url in "$PLAIN_URL" "$TLS_URL"; do
  status=$(curl -sk -o /dev/null -w '%{http_code}' "$url")
  [ "$status" = 200 ] || { echo "the probe $url answers $status" >&2; exit 1; }
done
# A few requests touch every worker's stack and buffers once, as any day's use does.
wrk -t2 -c20 -d2s -H 'Connection: close' "$PLAIN_URL" >/dev/null
wrk -t2 -c20 -d2s -H 'Connection: close' "$TLS_URL" >/dev/null
sleep 1
IDLE_plain=$(rss_kb "$PID_plain")
IDLE_tls=$(rss_kb "$PID_tls")

# --- one attack -----------------------------------------------------------------------------------
# Probes every 2 s while `command` runs (from the second second on), samples the server's RSS every
# half second, and prints one table row.
ROWS=()
DETAILS=()
attack() {  # label server probe-source command...
  local label=$1 server=$2 source=$3
  shift 3
  local url pid idle
  if [ "$server" = tls ]; then url=$TLS_URL; else url=$PLAIN_URL; fi
  pid=$(eval echo "\$PID_$server")
  idle=$(eval echo "\$IDLE_$server")
  echo "attack: $label" >&2
  : >"$WORK/probes" && : >"$WORK/rss"
  "$@" >"$WORK/attacker" 2>&1 &
  local attacker=$!
  local end=$((SECONDS + ATTACK_SECONDS))
  sleep 2
  while kill -0 "$attacker" 2>/dev/null && [ $SECONDS -lt $((end + 30)) ]; do
    local began=$EPOCHREALTIME
    curl -sk -o /dev/null --interface "$source" --max-time 10 -w '%{http_code} %{time_total}\n' "$url" \
      >>"$WORK/probes" 2>/dev/null || true
    rss_kb "$pid" >>"$WORK/rss"
    # The rest of the 2 seconds, in two halves, with a memory sample each.
    local left
    left=$(awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN {l = 2 - (b - a); printf "%.3f", (l > 0 ? l / 2 : 0)}')
    sleep "$left"
    rss_kb "$pid" >>"$WORK/rss"
    sleep "$left"
  done
  wait "$attacker" || true
  local sent answered slowest late peak
  sent=$(wc -l <"$WORK/probes")
  answered=$(awk '$1 == 200' "$WORK/probes" | wc -l)
  slowest=$(awk 'BEGIN {m = 0} {if ($2 > m) m = $2} END {printf "%.3f", m}' "$WORK/probes")
  late=$(awk '$1 != 200 || $2 >= 1' "$WORK/probes" | wc -l)
  peak=$(sort -n "$WORK/rss" | tail -n 1)
  ROWS+=("| $label | $answered of $sent | $slowest | $late | $(mib "$idle") | $(mib "$peak") | $(mib $((peak - idle))) |")
  if [ "$1" = slowhttptest ]; then
    DETAILS+=("$label: $(summarise_slowhttptest "$WORK/attacker")")
  else
    DETAILS+=("$label: $(tail -n 1 "$WORK/attacker")")
  fi
  # The attacker's sockets are gone; give the server a moment to see every close.
  sleep 3
}

slow() { "./$BUILD/slow_clients" "$@"; }

# The figures of slowhttptest's status reports: its most connections held at once, the closed and
# failed ones at the end, and how often its own probe (from 127.0.0.1, under the attack's
# per-address cap) found the service unavailable.
summarise_slowhttptest() {  # output file
  sed 's/\x1b\[[0-9;]*m//g' "$1" | awk '
    /^connected:/ {if ($2 > held) held = $2}
    /^closed:/ {closed = $2}
    /^error:/ {errors = $2}
    /^service available:/ {reports++; if ($3 != "YES") unavailable++}
    /^Exit status:/ {sub(/^Exit status: */, ""); status = $0}
    END {printf "slowhttptest: connected at once: max %d; at the end %d closed, %d errors; its own probe found the service unavailable in %d of %d reports; exit: %s\n", held, closed, errors, unavailable, reports, status}'
}

attack "slowloris, 1,000 connections, 1 address" plain 127.0.0.1 \
  slow slowloris "$PLAIN_PORT" 1000 "$ATTACK_SECONDS" 127.0.0.2 1
attack "slowloris, 1,000 connections, 20 addresses" plain 127.0.0.1 \
  slow slowloris "$PLAIN_PORT" 1000 "$ATTACK_SECONDS" 127.0.1.1 20
attack "slow POST, 500 connections, 1 address" plain 127.0.0.1 \
  slow slowpost "$PLAIN_PORT" 500 "$ATTACK_SECONDS" 127.0.0.2 1
attack "slow POST, 500 connections, 20 addresses" plain 127.0.0.1 \
  slow slowpost "$PLAIN_PORT" 500 "$ATTACK_SECONDS" 127.0.1.1 20
attack "idle, 1,000 connections, 1 address" plain 127.0.0.1 \
  slow idle "$PLAIN_PORT" 1000 "$ATTACK_SECONDS" 127.0.0.2 1
attack "idle, 1,000 connections, 20 addresses" plain 127.0.0.1 \
  slow idle "$PLAIN_PORT" 1000 "$ATTACK_SECONDS" 127.0.1.1 20
attack "half TLS handshakes, 200 connections, 1 address" tls 127.0.0.1 \
  slow halftls "$TLS_PORT" 200 "$ATTACK_SECONDS" 127.0.0.2 1
attack "half TLS handshakes, 200 connections, 20 addresses" tls 127.0.0.1 \
  slow halftls "$TLS_PORT" 200 "$ATTACK_SECONDS" 127.0.1.1 20
# slowhttptest connects from 127.0.0.1 only: the probe comes from 127.0.0.2 here.
attack "slowhttptest slowloris, 1,000 connections, from 127.0.0.1 (probe from 127.0.0.2)" plain 127.0.0.2 \
  slowhttptest -H -c 1000 -r 200 -i 10 -l "$ATTACK_SECONDS" -p 3 -u "$PLAIN_URL"
attack "slowhttptest slow body, 500 connections, from 127.0.0.1 (probe from 127.0.0.2)" plain 127.0.0.2 \
  slowhttptest -B -c 500 -r 200 -i 2 -s 4096 -l "$ATTACK_SECONDS" -p 3 -u "$PLAIN_URL"

# --- wrk with 30 connections from one address ----------------------------------------------------------
echo "wrk, 30 connections" >&2
WRK_OUT=$(wrk -t2 -c30 -d"${WRK_SECONDS}s" --latency -H 'Connection: close' "$PLAIN_URL")
WRK_MAX=$(awk '/^ *Latency/ {print $4; exit}' <<<"$WRK_OUT")
WRK_RATE=$(awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$WRK_OUT")
WRK_ERRORS=$(grep -E 'Socket errors|Non-2xx' <<<"$WRK_OUT" | tr -s ' ' | tr '\n' ' ' || true)

# --- log-on guessing from one address ---------------------------------------------------------------
echo "log-on guessing" >&2
cat >"$WORK/status.lua" <<'EOF'
wrk.method = "POST"
wrk.body = "auth_username=bench&auth_password=wrong"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Connection"] = "close"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() counts = {} end
function response(status) counts[status] = (counts[status] or 0) + 1 end
function done()
  local total = {}
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("counts")) do total[status] = (total[status] or 0) + n end
  end
  local line = "statuses:"
  for status, n in pairs(total) do line = line .. " " .. status .. "=" .. n end
  print(line)
end
EOF
LOG_FILE() { ls "$WORK/plain/logs/"server-*.log 2>/dev/null | tail -n 1; }
checks_before=$(grep -c 'Failed log-on of user' "$(LOG_FILE)" || true)
# The shipped default site logs on through its form: each guess is a POST of the form's fields.
GUESS_OUT=$(wrk -t4 -c4 -d"${ATTACK_SECONDS}s" -s "$WORK/status.lua" "http://127.0.0.1:$PLAIN_PORT/auth/")
checks_after=$(grep -c 'Failed log-on of user' "$(LOG_FILE)" || true)
GUESSES=$(awk '/requests in/ {print $1}' <<<"$GUESS_OUT")
CHECKS=$((checks_after - checks_before))
STATUSES=$(grep '^statuses:' <<<"$GUESS_OUT" | sed 's/^statuses: //')

# --- the section ----------------------------------------------------------------------------------------
echo
echo "Attack benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $ATTACK_SECONDS s per attack"
echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo); open-file limit $(ulimit -n); load before: $LOAD_BEFORE"
echo "Server: Release, default connector settings (20 workers, clientTimeout 45000, maxConnectionsPerAddress 32,"
echo "maxConnections 4096, minBodyRate 1024); the probe is GET /_public/probe.txt from 127.0.0.1 every 2 s."
echo
echo "| attack | probes answered (200) | slowest probe, s | probes failed or >= 1 s | RSS idle, MiB | RSS peak, MiB | above idle, MiB |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
echo
echo "Attackers' own figures:"
for line in "${DETAILS[@]}"; do echo "- $line"; done
echo
echo "wrk -t2 -c30 -d${WRK_SECONDS}s, Connection: close, from 127.0.0.1: slowest request $WRK_MAX, $WRK_RATE requests/s; errors: ${WRK_ERRORS:-none}"
echo "Log-on guessing, wrk -t4 -c4 -d${ATTACK_SECONDS}s posting the log-on form with a wrong password from 127.0.0.1: $GUESSES requests"
echo "(statuses: $STATUSES), $CHECKS password checks in those $ATTACK_SECONDS s (failed log-ons in the server log; a 429 is refused unchecked)"
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
