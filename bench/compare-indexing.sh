#!/bin/sh
# Indexing speed before and after, on the same files in one go: builds the index benchmark from an
# older commit and from this checkout (each in a temporary build folder, Release), writes one tree
# of tagged MP3 files, then runs, round after round, the old indexer, the new one and a bare loop
# that only reads the same files' tags with TagLib (the limit any index run can reach). Prints
# every run and the median of each figure.
#
#   bench/compare-indexing.sh [old-commit] [files]      (defaults: ad77c73, 10000; ROUNDS=5)
#
# The old tree is built with this checkout's bench/IndexBenchmark.cpp, so both sides time exactly
# the same thing. Files per second are given over elapsed time ("wall") and over the CPU time of
# the indexing thread ("cpu"); on a machine shared with other work the second is the steadier.
set -eu

old=${1:-ad77c73}
files=${2:-10000}
rounds=${ROUNDS:-5}
jobs=${JOBS:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/zunacast-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

echo "== building $old and $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD || echo ' (with local changes)')"
mkdir -p "$work/old-src"
git -C "$root" archive "$old" | tar -x -C "$work/old-src"
cp "$root/bench/IndexBenchmark.cpp" "$work/old-src/bench/IndexBenchmark.cpp"
for side in old new; do
    if [ "$side" = old ]; then src="$work/old-src"; else src="$root"; fi
    cmake -S "$src" -B "$work/$side-build" -DCMAKE_BUILD_TYPE=Release >"$work/$side-cmake.log" 2>&1 ||
        { cat "$work/$side-cmake.log"; exit 1; }
    cmake --build "$work/$side-build" -j"$jobs" --target index_benchmark >"$work/$side-build.log" 2>&1 ||
        { tail -40 "$work/$side-build.log"; exit 1; }
done
oldBench=$(find "$work/old-build" -name index_benchmark -type f | head -n 1)
newBench=$(find "$work/new-build" -name index_benchmark -type f | head -n 1)

echo "== writing $files tagged MP3 files"
"$newBench" --make "$work/corpus" "$files" >/dev/null

echo "== $rounds rounds"
: >"$work/results"
round=1
while [ "$round" -le "$rounds" ]; do
    for side in old new taglib; do
        case $side in
            old) out=$("$oldBench" --corpus "$work/corpus") ;;
            new) out=$("$newBench" --corpus "$work/corpus") ;;
            taglib) out=$("$newBench" --taglib "$work/corpus") ;;
        esac
        echo "$out" | sed "s/^/round $round $side: /"
        echo "$out" | grep ' wall ' | sed "s/^/$side|/" >>"$work/results"
    done
    round=$((round + 1))
done

echo
echo "== medians (files per second)"
# Lines: side|label  seconds s  wall N cpu M
awk -F'|' '
    function median(list,    n, a, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
        label = $2; sub(/ +[0-9.]+ s .*/, "", label)
        split($2, f, " wall "); split(f[2], g, " cpu ")
        key = $1 "|" label
        if (!(key in wall)) order[++count] = key
        wall[key] = wall[key] " " g[1]; cpu[key] = cpu[key] " " g[2]
    }
    END {
        printf "%-8s %-42s %10s %10s\n", "build", "run", "wall", "cpu"
        for (i = 1; i <= count; i++) {
            split(order[i], k, "|")
            printf "%-8s %-42s %10.0f %10.0f\n", k[1], k[2], median(wall[order[i]]), median(cpu[order[i]])
            w[order[i]] = median(wall[order[i]]); c[order[i]] = median(cpu[order[i]])
        }
        first = "First run (Index All Files, tags read):"
        if (("old|" first) in w && ("new|" first) in w)
            printf "\nfirst run, new / old: wall %.2fx, cpu %.2fx\n", w["new|" first] / w["old|" first], c["new|" first] / c["old|" first]
    }' "$work/results"
