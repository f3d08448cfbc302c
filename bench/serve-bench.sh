#!/usr/bin/env bash
# Serving benchmark: Zunacast and nginx side by side on the same files, the same clients and the
# same loopback, in one run. Builds the server in Release (build-release/), makes its own files in
# a temporary folder (a 1 GiB file and a 25 KB MP3), installs nginx and wrk with apt-get when they
# are missing, and prints one table of medians over BENCH_RUNS runs (default 5).
#
#   ./bench/serve-bench.sh            BENCH_RUNS=5 BENCH_SECONDS=10 by default
#
# All traffic goes to 127.0.0.1; every loop is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${BENCH_RUNS:-5}
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
OURS_PLAIN=${BENCH_PORT:-18181}
OURS_TLS=$((OURS_PLAIN + 1))
NGINX_PLAIN=$((OURS_PLAIN + 2))
NGINX_TLS=$((OURS_PLAIN + 3))

# --- tools -------------------------------------------------------------------------------------
./scripts/install-deps.sh
missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
LOAD_BEFORE=$(cut -d" " -f1-3 /proc/loadavg)
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)" --target zunacast make_mp3 tls_load >/dev/null

# --- files -------------------------------------------------------------------------------------
WORK=$(mktemp -d /tmp/zunacast-bench.XXXXXX)
chmod 755 "$WORK"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/media" "$WORK/nginx/tmp"
head -c $((1 << 30)) /dev/zero >"$WORK/media/stream.txt"
./build-release/make_mp3 "$WORK/media/small.mp3" 25000
chmod -R a+rX "$WORK/media"
# RSA 2048, the key most self-made certificates have; its signature is what a resumed session skips.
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

start_ours() {  # name port ssl -> sets PID_<name>
  local home="$WORK/$1"
  mkdir -p "$home/conf"
  printf 'bench\n' | ./build-release/zunacast --home "$home" --add-user bench >/dev/null
  ./build-release/zunacast --home "$home" --add-share Media "$WORK/media" --everyone >/dev/null
  server_xml "$2" "$3" >"$home/conf/server.xml"
  ./build-release/zunacast --headless --home "$home" >"$home/out.log" 2>&1 &
  pids+=($!)
  eval "PID_$1=$!"
  wait_for_port "$2"
}

hash_of() {  # name file
  local hash=""
  for _ in $(seq 1 200); do
    hash=$(sqlite3 "$WORK/$1/db/index.db" "SELECT hash FROM items WHERE path='$WORK/media/$2' LIMIT 1" 2>/dev/null || true)
    [ -n "$hash" ] && break
    sleep 0.1
  done
  [ -n "$hash" ] || { echo "$2 was not indexed" >&2; return 1; }
  echo "$hash"
}

cookie_of() {  # url (logs on once; the session then serves every request of the run)
  curl -sk -u bench:bench -o /dev/null -D - "$1" | tr -d '\r' | sed -n 's/^Set-Cookie: \(sessionguid=[^;]*\).*/\1/p'
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

start_ours plain "$OURS_PLAIN" false
start_ours tls "$OURS_TLS" true
SMALL_PLAIN=$(hash_of plain small.mp3)
BIG_PLAIN=$(hash_of plain stream.txt)
SMALL_TLS=$(hash_of tls small.mp3)
BIG_TLS=$(hash_of tls stream.txt)
COOKIE_PLAIN=$(cookie_of "http://127.0.0.1:$OURS_PLAIN/share/$SMALL_PLAIN")
COOKIE_TLS=$(cookie_of "https://127.0.0.1:$OURS_TLS/share/$SMALL_TLS")
[ -n "$COOKIE_PLAIN" ] && [ -n "$COOKIE_TLS" ] || { echo "could not log on" >&2; exit 1; }

cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events {}
http {
    default_type application/octet-stream;
    sendfile on;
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
wait_for_port "$NGINX_PLAIN"
wait_for_port "$NGINX_TLS"

sleep 1
IDLE_PLAIN=$(rss_kb "$PID_plain")
IDLE_TLS=$(rss_kb "$PID_tls")
# One second of load touches every worker's stack, buffers and malloc arena once; what the load
# adds beyond that would be growth.
wrk -t2 -c20 -d1s -H 'Connection: close' -H "Cookie: $COOKIE_PLAIN" "http://127.0.0.1:$OURS_PLAIN/share/$SMALL_PLAIN" >/dev/null
wrk -t2 -c20 -d1s -H 'Connection: close' -H "Cookie: $COOKIE_TLS" "https://127.0.0.1:$OURS_TLS/share/$SMALL_TLS" >/dev/null
WARM_PLAIN=$(rss_kb "$PID_plain")
WARM_TLS=$(rss_kb "$PID_tls")

# --- measuring ---------------------------------------------------------------------------------
stream() {  # url [cookie] -> MB/s
  curl -sk -o /dev/null -w '%{speed_download}\n' ${2:+-H "Cookie: $2"} "$1" | awk '{printf "%.0f\n", $1 / 1e6}'
}

small() {  # url [cookie] -> req/s; time-outs and errors other than the server's close go to errors.log
  local out
  out=$(wrk -t2 -c20 -d"${SECONDS_PER_RUN}s" -H 'Connection: close' ${2:+-H "Cookie: $2"} "$1")
  echo "$1: $(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr '\n' ' ')" >>"$WORK/errors.log"
  awk '/^Requests\/sec/ {printf "%.0f\n", $2}' <<<"$out"
}

sessions() {  # port path mode [cookie] -> req/s of 2 clients on new connections
  local out
  out=$(./build-release/tls_load "$1" "$2" "$SECONDS_PER_RUN" 2 "$3" "${4:-}")
  echo "tls_load $1 $2 $3: req/s, resumed, failed: $out" >>"$WORK/sessions.log"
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
: >"$WORK/sessions.log"
for run in $(seq 1 "$RUNS"); do
  echo "run $run of $RUNS" >&2
  measure stream_plain_ours stream "http://127.0.0.1:$OURS_PLAIN/share/$BIG_PLAIN" "$COOKIE_PLAIN"
  measure stream_plain_nginx stream "http://127.0.0.1:$NGINX_PLAIN/stream.txt"
  measure stream_tls_ours stream "https://127.0.0.1:$OURS_TLS/share/$BIG_TLS" "$COOKIE_TLS"
  measure stream_tls_nginx stream "https://127.0.0.1:$NGINX_TLS/stream.txt"
  measure small_plain_ours small "http://127.0.0.1:$OURS_PLAIN/share/$SMALL_PLAIN" "$COOKIE_PLAIN"
  measure small_plain_nginx small "http://127.0.0.1:$NGINX_PLAIN/small.mp3"
  measure small_tls_ours small "https://127.0.0.1:$OURS_TLS/share/$SMALL_TLS" "$COOKIE_TLS"
  measure small_tls_nginx small "https://127.0.0.1:$NGINX_TLS/small.mp3"
  measure new_ours sessions "$OURS_TLS" "/share/$SMALL_TLS" new "$COOKIE_TLS"
  measure new_nginx sessions "$NGINX_TLS" /small.mp3 new
  measure resume_ours sessions "$OURS_TLS" "/share/$SMALL_TLS" resume "$COOKIE_TLS"
  measure resume_nginx sessions "$NGINX_TLS" /small.mp3 resume
done
LOADED_PLAIN=$(rss_kb "$PID_plain")
LOADED_TLS=$(rss_kb "$PID_tls")

# --- the table -----------------------------------------------------------------------------------
med() { tr ' ' '\n' <<<"${results[$1]}" | grep -v '^$' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0 ? "%.2fx" : "-"), a / b}'; }
row() {  # label key
  local ours nginx
  ours=$(med "$2_ours")
  nginx=$(med "$2_nginx")
  printf '| %s | %s | %s | %s |\n' "$1" "$ours" "$nginx" "$(ratio "$ours" "$nginx")"
}

echo
echo "Serving benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), median of $RUNS runs"
echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo); $("$NGINX" -v 2>&1 | sed 's/.*: //'); load before: $LOAD_BEFORE"
echo
echo "| work | Zunacast | nginx | ratio |"
echo "|---|---|---|---|"
row "1 GiB file, curl, plain, MB/s" stream_plain
row "1 GiB file, curl, TLS, MB/s" stream_tls
row "25 KB MP3, wrk -t2 -c20 -d${SECONDS_PER_RUN}s, Connection: close, plain, req/s" small_plain
row "25 KB MP3, same, TLS, req/s" small_tls
row "25 KB MP3, 2 TLS clients, new session each connection, req/s" new
row "25 KB MP3, 2 TLS clients, session resumed, req/s" resume
echo
echo "Zunacast TLS stream / plain stream: $(ratio "$(med stream_tls_ours)" "$(med stream_plain_ours)")"
echo "Zunacast resumed / new TLS sessions: $(ratio "$(med resume_ours)" "$(med new_ours)")"
echo "Zunacast resident size, plain server: idle ${IDLE_PLAIN} kB, after 1 s of warm-up ${WARM_PLAIN} kB, after the load ${LOADED_PLAIN} kB ($(ratio "$LOADED_PLAIN" "$IDLE_PLAIN") of idle, $(ratio "$LOADED_PLAIN" "$WARM_PLAIN") of warm)"
echo "Zunacast resident size, TLS server: idle ${IDLE_TLS} kB, after 1 s of warm-up ${WARM_TLS} kB, after the load ${LOADED_TLS} kB ($(ratio "$LOADED_TLS" "$IDLE_TLS") of idle, $(ratio "$LOADED_TLS" "$WARM_TLS") of warm)"
echo "wrk errors (non-zero only):"
grep -E 'Socket errors|Non-2xx' "$WORK/errors.log" | sed 's/^/  /' || echo "  none"
echo "TLS connections (last run: req/s, resumed, failed):"
tail -n 4 "$WORK/sessions.log" | sed 's/^/  /'
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
