#!/bin/sh
# The media library against minidlna, on the same files in one run: writes FILES (10000) real files
# in six formats (MP3, FLAC, Ogg Vorbis, Opus, AAC in M4A, WAV; made with ffmpeg, tagged through
# TagLib), then, round after round, indexes them with the server's indexer and library
# (bench/LibraryBenchmark.cpp, Release build in build-release/) and with minidlna (its own
# database in the temporary folder, inside a network namespace of its own, so its announcements
# reach nobody), measuring files per second and peak resident memory. Then times the library's
# answers over an index of 1,000,000 generated tracks.
#
#   bench/library-bench.sh [files]        (ROUNDS=3, TRACKS=1000000)
#
# Needs root (apt-get for ffmpeg and minidlna when missing, unshare -n). Prints Markdown for
# bench/RESULTS.md.
set -eu

files=${1:-10000}
rounds=${ROUNDS:-3}
tracks=${TRACKS:-1000000}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/zunacast-library-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

missing=
command -v ffmpeg >/dev/null || missing="$missing ffmpeg"
command -v minidlnad >/dev/null || missing="$missing minidlna"
if [ -n "$missing" ]; then
    apt-get install -y --no-install-recommends $missing >/dev/null
fi

echo "== building library_benchmark (Release)" >&2
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-release" -j"${JOBS:-2}" --target library_benchmark >/dev/null
bench=$(find "$root/build-release" -name library_benchmark -type f | head -n 1)

echo "== writing $files files" >&2
mkdir -p "$work/base"
for format in mp3 flac ogg opus m4a wav; do
    case $format in
        ogg) codec="-c:a libvorbis" ;;
        opus) codec="-c:a libopus" ;;
        m4a) codec="-c:a aac -b:a 128k" ;;
        *) codec="" ;;
    esac
    ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -ac 2 $codec "$work/base/base.$format"
done
"$bench" --make "$work/corpus" "$files" "$work"/base/base.* >&2

# minidlna: one scan from an empty database; the time until its log says the scan finished, and
# the highest VmHWM of its processes (it scans in a child process).
minidlna_run() {
    rm -rf "$work/dlna"
    mkdir -p "$work/dlna/db" "$work/dlna/log"
    cat >"$work/dlna/minidlna.conf" <<CONF
media_dir=A,$work/corpus
db_dir=$work/dlna/db
log_dir=$work/dlna/log
log_level=general,artwork,database,inotify,http,ssdp,tivo,metadata=error,scanner=info
port=18200
network_interface=lo
inotify=no
album_art_names=Cover.jpg/cover.jpg/Folder.jpg/folder.jpg
CONF
    unshare -n sh -c '
        ip link set lo up
        start=$(date +%s.%N)
        minidlnad -f "$1/minidlna.conf" -P "$1/pid" -S >"$1/out.log" 2>&1 &
        peak=0
        i=0
        while [ $i -lt 6000 ]; do
            for pid in $(pgrep -x minidlnad); do
                hwm=$(awk "/VmHWM/ {print \$2}" /proc/$pid/status 2>/dev/null || echo 0)
                [ "${hwm:-0}" -gt "$peak" ] && peak=$hwm
            done
            if grep -q "finished" "$1/log/minidlna.log" "$1/out.log" 2>/dev/null; then break; fi
            sleep 0.05
            i=$((i + 1))
        done
        end=$(date +%s.%N)
        kill $(cat "$1/pid" 2>/dev/null || pgrep -x minidlnad) 2>/dev/null || true
        wait
        count=$(grep -ho "finished ([0-9]* files)" "$1/log/minidlna.log" "$1/out.log" 2>/dev/null | head -n 1 | tr -dc 0-9)
        echo "$start $end ${count:-0} $peak"
    ' sh "$work/dlna"
}

echo "== $rounds rounds" >&2
: >"$work/results"
round=1
while [ "$round" -le "$rounds" ]; do
    ours=$("$bench" --index "$work/corpus")
    echo "round $round zunacast: $ours" >&2
    echo "$ours" | awk '{ print "zunacast", $2, $5, $10 }' >>"$work/results"
    set -- $(minidlna_run)
    theirs=$(awk -v s="$1" -v e="$2" -v n="$3" -v p="$4" 'BEGIN { t = e - s; printf "%d %.2f %.0f %d", n, t, n / t, p }')
    echo "round $round minidlna: files, seconds, files/s, peak KiB: $theirs" >&2
    set -- $theirs
    echo "minidlna $1 $2 $4" >>"$work/results"
    round=$((round + 1))
done

echo
echo "### Indexing $files files in six formats (median of $rounds rounds)"
echo
echo "| indexer | files | seconds | files/s | peak resident KiB |"
echo "|---|---|---|---|---|"
for side in zunacast minidlna; do
    grep "^$side " "$work/results" | sort -k3 -n | awk -v n="$rounds" -v side="$side" '
        { f[NR] = $2; t[NR] = $3; p[NR] = $4 }
        END { m = int((n + 1) / 2); printf "| %s | %d | %.2f | %.0f | %d |\n", side, f[m], t[m], f[m] / t[m], p[m] }'
done

echo
echo "### Answers over $tracks tracks"
"$bench" --queries "$tracks"
