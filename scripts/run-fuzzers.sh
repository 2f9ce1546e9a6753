#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a share of the given total seconds.
set -euo pipefail
build=$1
total=${2:-60}
mapfile -t targets < <(find "$build/bin" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
each=$(( total / ${#targets[@]} ))
[ "$each" -ge 5 ] || each=5
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  # Seeds lie in a "seeds" folder beside the target's CMakeLists.txt.
  seeds=""
  lists=$(grep -l -w "$name" "$(dirname "$0")"/../fuzz/*/CMakeLists.txt 2>/dev/null | head -n 1 || true)
  [ -n "$lists" ] && seeds="$(dirname "$lists")/seeds"
  # A folder holding several targets' seeds names each by the last word of the target.
  [ -n "$seeds" ] && [ -d "$seeds/${name##*_}" ] && seeds="$seeds/${name##*_}"
  echo "== $name for ${each}s"
  args=("-max_total_time=$each" "-rss_limit_mb=2048" "-print_final_stats=1")
  if [ -n "$seeds" ] && [ -d "$seeds" ]; then "$t" "${args[@]}" "$corpus" "$seeds"; else "$t" "${args[@]}" "$corpus"; fi
done
