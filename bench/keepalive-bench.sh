#!/usr/bin/env bash
# Keep-alive benchmark: Zunacast and nginx side by side in one run, as serve-bench.sh does, with
# connections kept open. Builds the server in Release (build-release/), makes its files in a
# temporary folder (a 25 KB MP3 and 200 small pictures), installs nginx and wrk with apt-get when
# they are missing, and prints medians over BENCH_RUNS runs (default 5):
#   - the 25 KB MP3 with keep-alive, wrk -c20 and -c200, plain and TLS, against nginx;
#   - a page of 200 pictures over HTTPS: 6 keep-alive connections as a browser opens them against
#     one connection per picture (TLS session resumed);
#   - the server's resident memory with 10,000 idle keep-alive connections, per connection.
#
#   ./bench/keepalive-bench.sh        BENCH_RUNS=5 BENCH_SECONDS=10 BENCH_IDLE=10000 by default
#   BENCH_BUILD=build ./bench/...     uses an existing build folder instead of a Release build
#   BENCH_BASE=path/to/zunacast       also measures that binary (an earlier build, copied into the
#                                     build folder so that it finds dist/) for a before-and-after
#                                     column in the keep-alive rows, in turn with the others
#
# After the timed runs, one short run at -c200 against each server counts the answers' statuses
# (a Lua script of wrk, kept out of the timed runs because it slows wrk down).
#
# All traffic goes to 127.0.0.1; every loop is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${BENCH_RUNS:-5}
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
IDLE=${BENCH_IDLE:-10000}
OURS_PLAIN=${BENCH_PORT:-18281}
OURS_TLS=$((OURS_PLAIN + 1))
NGINX_PLAIN=$((OURS_PLAIN + 2))
NGINX_TLS=$((OURS_PLAIN + 3))
BASE_PLAIN=$((OURS_PLAIN + 4))
BASE_TLS=$((OURS_PLAIN + 5))
BASE=${BENCH_BASE:-}

# --- tools -------------------------------------------------------------------------------------
./scripts/install-deps.sh
missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
LOAD_BEFORE=$(cut -d" " -f1-3 /proc/loadavg)
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
ulimit -n "$(ulimit -Hn)"

BUILD=${BENCH_BUILD:-build-release}
[ "$BUILD" = build-release ] && cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target zunacast make_mp3 picture_grid idle_connections >/dev/null
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD/CMakeCache.txt")

# --- files -------------------------------------------------------------------------------------
WORK=$(mktemp -d /tmp/zunacast-keepalive.XXXXXX)
chmod 755 "$WORK"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/media/pics" "$WORK/nginx/tmp"
./$BUILD/make_mp3 "$WORK/media/small.mp3" 25000
# 200 album pictures of 6-12 KB (their bytes do not matter to either server).
for i in $(seq -w 1 200); do head -c $((6000 + 10#$i * 30)) /dev/urandom >"$WORK/media/pics/cover$i.jpg"; done
chmod -R a+rX "$WORK/media"
openssl req -x509 -newkey rsa:2048 -days 2 -nodes -subj /CN=127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
chmod a+r "$WORK/key.pem"

# --- the servers ---------------------------------------------------------------------------------
server_xml() {  # port ssl
  cat <<EOF
<?xml version="1.0" encoding="iso-8859-1" standalone="yes" ?>
<server>
    <databaseManager><databases>
        <database><name>server</name><path>db/server.db</path><synchronous>false</synchronous></database>
        <database><name>index</name><path>db/index.db</path><synchronous>false</synchronous></database>
    </databases></databaseManager>
    <httpServer>
        <connector>
            <serverAddress>127.0.0.1</serverAddress>
            <serverPort>$1</serverPort>
            <sslEnabled>$2</sslEnabled>
            <sslCertificateFile>$WORK/cert.pem</sslCertificateFile>
            <sslCertificateKeyFile>$WORK/key.pem</sslCertificateKeyFile>
            <keepAliveTimeout>600000</keepAliveTimeout>
            <maxConnections>$((IDLE + 500))</maxConnections>
            <maxConnectionsPerAddress>-1</maxConnectionsPerAddress>
        </connector>
        <sessionManager><maxSessions>10</maxSessions><sessionTimeout>3600000</sessionTimeout></sessionManager>
        <requestHandlers>
            <requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>
            <requestHandler><handler>ShareHandler</handler><urlPattern>^/share/</urlPattern></requestHandler>
        </requestHandlers>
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

start_ours() {  # name port ssl [binary] -> sets PID_<name>
  local home="$WORK/$1" binary=${4:-./$BUILD/zunacast}
  mkdir -p "$home/conf"
  printf 'bench\n' | "$binary" --home "$home" --add-user bench >/dev/null
  "$binary" --home "$home" --add-share Media "$WORK/media" --everyone >/dev/null
  server_xml "$2" "$3" >"$home/conf/server.xml"
  "$binary" --headless --home "$home" >"$home/out.log" 2>&1 &
  pids+=($!)
  eval "PID_$1=$!"
  wait_for_port "$2"
}

hash_of() {  # name file
  local hash=""
  for _ in $(seq 1 300); do
    hash=$(sqlite3 "$WORK/$1/db/index.db" "SELECT hash FROM items WHERE path='$WORK/media/$2' LIMIT 1" 2>/dev/null || true)
    [ -n "$hash" ] && break
    sleep 0.1
  done
  [ -n "$hash" ] || { echo "$2 was not indexed" >&2; return 1; }
  echo "$hash"
}

cookie_of() {  # base url: logs on through the form of the shipped site
  curl -sk -o /dev/null -D - --data 'auth_username=bench&auth_password=bench' "$1/auth/" | tr -d '\r' |
    sed -n 's/^Set-Cookie: \(sessionguid=[^;]*\).*/\1/p'
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

start_ours plain "$OURS_PLAIN" false
start_ours tls "$OURS_TLS" true
SMALL_PLAIN=$(hash_of plain small.mp3)
SMALL_TLS=$(hash_of tls small.mp3)
hash_of tls pics/cover200.jpg >/dev/null
sqlite3 "$WORK/tls/db/index.db" "SELECT '/share/' || hash FROM items WHERE path LIKE '$WORK/media/pics/%' ORDER BY path" \
  >"$WORK/pictures-ours.txt"
for i in $(seq -w 1 200); do echo "/pics/cover$i.jpg"; done >"$WORK/pictures-nginx.txt"
COOKIE_PLAIN=$(cookie_of "http://127.0.0.1:$OURS_PLAIN")
COOKIE_TLS=$(cookie_of "https://127.0.0.1:$OURS_TLS")
[ -n "$COOKIE_PLAIN" ] && [ -n "$COOKIE_TLS" ] || { echo "could not log on" >&2; exit 1; }
if [ -n "$BASE" ]; then
  start_ours baseplain "$BASE_PLAIN" false "$BASE"
  start_ours basetls "$BASE_TLS" true "$BASE"
  SMALL_BASE_PLAIN=$(hash_of baseplain small.mp3)
  SMALL_BASE_TLS=$(hash_of basetls small.mp3)
  COOKIE_BASE_PLAIN=$(cookie_of "http://127.0.0.1:$BASE_PLAIN")
  COOKIE_BASE_TLS=$(cookie_of "https://127.0.0.1:$BASE_TLS")
  [ -n "$COOKIE_BASE_PLAIN" ] && [ -n "$COOKIE_BASE_TLS" ] || { echo "could not log on to the base" >&2; exit 1; }
fi
[ "$(wc -l <"$WORK/pictures-ours.txt")" -eq 200 ] || { echo "the pictures were not indexed" >&2; exit 1; }

cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 1000;
    access_log $WORK/nginx/access.log;
    client_body_temp_path $WORK/nginx/tmp;
    proxy_temp_path $WORK/nginx/tmp;
    fastcgi_temp_path $WORK/nginx/tmp;
    uwsgi_temp_path $WORK/nginx/tmp;
    scgi_temp_path $WORK/nginx/tmp;
    server { listen 127.0.0.1:$NGINX_PLAIN; root $WORK/media; }
    server {
        listen 127.0.0.1:$NGINX_TLS ssl;
        ssl_certificate $WORK/cert.pem;
        ssl_certificate_key $WORK/key.pem;
        root $WORK/media;
    }
}
EOF
"$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
PID_nginx=$!
wait_for_port "$NGINX_PLAIN"
wait_for_port "$NGINX_TLS"
sleep 1

# --- measuring ---------------------------------------------------------------------------------
# The CPU time (user and system, in clock ticks) the processes have used so far.
cpu_ticks() {  # pid...
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}

# A server's processes: ours is one, nginx its workers.
server_pids() {  # url
  case "$1" in
    *:$OURS_PLAIN/*) echo "$PID_plain" ;;
    *:$OURS_TLS/*) echo "$PID_tls" ;;
    *:$BASE_PLAIN/*) echo "$PID_baseplain" ;;
    *:$BASE_TLS/*) echo "$PID_basetls" ;;
    *) pgrep -P "$PID_nginx" | tr '\n' ' ' ;;
  esac
}

# Req/s with keep-alive; the server's CPU time for each answer goes to cpu.log, since a loaded
# machine moves req/s much more than the work each answer costs.
small() {  # connections url [cookie]
  local out before after answers
  local -a procs
  read -r -a procs <<<"$(server_pids "$2")"
  before=$(cpu_ticks "${procs[@]}")
  out=$(wrk -t2 -c"$1" -d"${SECONDS_PER_RUN}s" ${3:+-H "Cookie: $3"} "$2")
  after=$(cpu_ticks "${procs[@]}")
  answers=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "-c$1 $2 $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="${answers:-0}" \
    'BEGIN {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')" >>"$WORK/cpu.log"
  echo "-c$1 $2: $(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr '\n' ' ')" >>"$WORK/errors.log"
  awk '/^Requests\/sec/ {printf "%.0f\n", $2}' <<<"$out"
}

grid() {  # port list connections mode [cookie] -> milliseconds for the page
  local out
  out=$(./$BUILD/picture_grid "$1" "$2" "$3" "$4" 5 "${5:-}")
  echo "grid $1 $3 $4: ms, failed: $out" >>"$WORK/grid.log"
  awk '{print $1}' <<<"$out"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A results
measure() {  # key command...
  local key=$1
  shift
  results[$key]+="$("$@") "
}

: >"$WORK/errors.log"
: >"$WORK/cpu.log"
: >"$WORK/grid.log"
for run in $(seq 1 "$RUNS"); do
  echo "run $run of $RUNS" >&2
  for c in 20 200; do
    measure "c${c}_plain_ours" small "$c" "http://127.0.0.1:$OURS_PLAIN/share/$SMALL_PLAIN" "$COOKIE_PLAIN"
    measure "c${c}_plain_nginx" small "$c" "http://127.0.0.1:$NGINX_PLAIN/small.mp3"
    measure "c${c}_tls_ours" small "$c" "https://127.0.0.1:$OURS_TLS/share/$SMALL_TLS" "$COOKIE_TLS"
    measure "c${c}_tls_nginx" small "$c" "https://127.0.0.1:$NGINX_TLS/small.mp3"
    if [ -n "$BASE" ]; then
      measure "c${c}_plain_base" small "$c" "http://127.0.0.1:$BASE_PLAIN/share/$SMALL_BASE_PLAIN" "$COOKIE_BASE_PLAIN"
      measure "c${c}_tls_base" small "$c" "https://127.0.0.1:$BASE_TLS/share/$SMALL_BASE_TLS" "$COOKIE_BASE_TLS"
    fi
  done
  measure grid_keep_ours grid "$OURS_TLS" "$WORK/pictures-ours.txt" 6 keep "$COOKIE_TLS"
  measure grid_close_ours grid "$OURS_TLS" "$WORK/pictures-ours.txt" 6 close "$COOKIE_TLS"
  measure grid_keep_nginx grid "$NGINX_TLS" "$WORK/pictures-nginx.txt" 6 keep
  measure grid_close_nginx grid "$NGINX_TLS" "$WORK/pictures-nginx.txt" 6 close
done

# The statuses of the answers at -c200, in one short run against each server.
cat >"$WORK/statuses.lua" <<'EOF'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) statuses = {} end
function response(status, headers, body) statuses[status] = (statuses[status] or 0) + 1 end
function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses")) do total[status] = (total[status] or 0) + count end
  end
  local line = {}
  for status, count in pairs(total) do table.insert(line, status .. ": " .. count) end
  table.sort(line)
  print("statuses " .. table.concat(line, ", "))
end
EOF
statuses() {  # label url [cookie]
  echo "  $1: $(wrk -t2 -c200 -d3s -s "$WORK/statuses.lua" ${3:+-H "Cookie: $3"} "$2" | sed -n 's/^statuses //p')"
}
STATUSES=$(
  statuses "Zunacast plain" "http://127.0.0.1:$OURS_PLAIN/share/$SMALL_PLAIN" "$COOKIE_PLAIN"
  statuses "Zunacast TLS" "https://127.0.0.1:$OURS_TLS/share/$SMALL_TLS" "$COOKIE_TLS"
  statuses "nginx plain" "http://127.0.0.1:$NGINX_PLAIN/small.mp3"
  statuses "nginx TLS" "https://127.0.0.1:$NGINX_TLS/small.mp3"
)

# Idle connections: the plain server's resident size before and with them.
BEFORE_IDLE=$(rss_kb "$PID_plain")
coproc IDLER { ./$BUILD/idle_connections "$OURS_PLAIN" "/share/$SMALL_PLAIN" "$IDLE" 300 "$COOKIE_PLAIN"; }
read -r -t 300 _ OPENED ANSWERED <&"${IDLER[0]}"
sleep 2
WITH_IDLE=$(rss_kb "$PID_plain")
exec {IDLER[1]}>&-
wait "$IDLER_PID" 2>/dev/null || true

# --- the table -----------------------------------------------------------------------------------
med() { tr ' ' '\n' <<<"${results[$1]:-}" | { grep -v '^$' || true; } | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0 ? "%.2fx" : "-"), a / b}'; }
row() {  # label key
  local ours nginx base
  ours=$(med "$2_ours")
  nginx=$(med "$2_nginx")
  if [ -z "$BASE" ]; then
    printf '| %s | %s | %s | %s |\n' "$1" "$ours" "$nginx" "$(ratio "$ours" "$nginx")"
    return
  fi
  base=$(med "$2_base")
  if [ -z "$base" ]; then
    printf '| %s | %s | %s | %s | - | - |\n' "$1" "$ours" "$nginx" "$(ratio "$ours" "$nginx")"
  else
    printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$ours" "$nginx" "$(ratio "$ours" "$nginx")" "$base" \
      "$(ratio "$base" "$nginx")"
  fi
}

echo
echo "Keep-alive benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), median of $RUNS runs"
echo "Build: $BUILD ($BUILD_TYPE)"
echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo); $("$NGINX" -v 2>&1 | sed 's/.*: //'); load before: $LOAD_BEFORE"
echo
if [ -n "$BASE" ]; then
  echo "Base: $BASE"
  echo
  echo "| work | Zunacast | nginx | ratio | base | base ratio |"
  echo "|---|---|---|---|---|---|"
else
  echo "| work | Zunacast | nginx | ratio |"
  echo "|---|---|---|---|"
fi
row "25 KB MP3, keep-alive, wrk -t2 -c20 -d${SECONDS_PER_RUN}s, plain, req/s" c20_plain
row "25 KB MP3, keep-alive, wrk -t2 -c200, plain, req/s" c200_plain
row "25 KB MP3, keep-alive, wrk -t2 -c20, TLS, req/s" c20_tls
row "25 KB MP3, keep-alive, wrk -t2 -c200, TLS, req/s" c200_tls
row "200 pictures over HTTPS, 6 keep-alive connections, ms a page" grid_keep
row "200 pictures over HTTPS, one connection each (session resumed), ms a page" grid_close
echo
echo "Zunacast 200 pictures, one connection each / keep-alive: $(ratio "$(med grid_close_ours)" "$(med grid_keep_ours)") faster with keep-alive"
echo "Zunacast resident size with $OPENED idle keep-alive connections ($ANSWERED answered 200): ${BEFORE_IDLE} kB before, ${WITH_IDLE} kB with them, $(awk -v a="$WITH_IDLE" -v b="$BEFORE_IDLE" -v n="$OPENED" 'BEGIN {printf "%.2f", (a - b) * 1024 / (n > 0 ? n : 1)}') bytes a connection"
echo "Server CPU time an answer, user and system, microseconds (median of the runs; ours: the whole process, nginx: its workers):"
cpu_of() { awk -v key="-c$1 $2" '$1 " " $2 == key {print $3}' "$WORK/cpu.log" | median; }
for c in 20 200; do
  line="  -c$c plain: Zunacast $(cpu_of "$c" "http://127.0.0.1:$OURS_PLAIN/share/$SMALL_PLAIN"), nginx $(cpu_of "$c" "http://127.0.0.1:$NGINX_PLAIN/small.mp3")"
  [ -n "$BASE" ] && line+=", base $(cpu_of "$c" "http://127.0.0.1:$BASE_PLAIN/share/$SMALL_BASE_PLAIN")"
  line+="; TLS: Zunacast $(cpu_of "$c" "https://127.0.0.1:$OURS_TLS/share/$SMALL_TLS"), nginx $(cpu_of "$c" "https://127.0.0.1:$NGINX_TLS/small.mp3")"
  [ -n "$BASE" ] && line+=", base $(cpu_of "$c" "https://127.0.0.1:$BASE_TLS/share/$SMALL_BASE_TLS")"
  echo "$line"
done
echo "wrk errors (non-zero only):"
grep -E 'Socket errors|Non-2xx' "$WORK/errors.log" | sed 's/^/  /' || echo "  none"
echo "Statuses of the answers, wrk -t2 -c200 -d3s once each:"
echo "$STATUSES"
echo "Pictures (last run: ms, failed):"
tail -n 4 "$WORK/grid.log" | sed 's/^/  /'
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
