#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each for a while on a copy of its seed corpus
# (fuzz/corpus/<target>/), so that the seeds in the repository never change by a run.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]   (default: 30 seconds, every target)
# A crash, leak, hang or broken invariant fails the script and prints the reproducer's path; run
# the target on that file to see it again: build/fuzz/fuzz/<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

bash scripts/install-deps.sh fuzz
# Runs may go side by side (one per core); their builds of the one tree take turns.
mkdir -p build
(
  flock 9
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
) 9>build/fuzz.lock

work="$(mktemp -d "${TMPDIR:-/tmp}/pelvane-fuzz.XXXXXX")"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for target in "${targets[@]}"; do
  binary="build/fuzz/fuzz/${target}"
  [ -x "$binary" ] || { echo "no fuzz target ${target}" >&2; exit 2; }
  mkdir -p "${work}/${target}/corpus" "${work}/${target}/artifacts"
  cp fuzz/corpus/"${target}"/* "${work}/${target}/corpus/"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="${work}/${target}/artifacts/")
  case "$target" in
    json_*) args+=(-dict=fuzz/json.dict) ;;
    url_*) args+=(-dict=fuzz/url.dict) ;;
  esac
  log="${work}/${target}/log"
  if "$binary" "${args[@]}" "${work}/${target}/corpus" >"$log" 2>&1; then
    stat() { sed -n "s/^stat::$1:[[:space:]]*//p" "$log"; }
    done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
    echo "${target}: ok, $(stat number_of_executed_units) runs in ${seconds} s," \
      "$(stat average_exec_per_sec) exec/s, $(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$done_line")," \
      "corpus $(ls "${work}/${target}/corpus" | wc -l) inputs, peak RSS $(stat peak_rss_mb) MB"
  else
    tail -n 40 "$log" >&2
    for artifact in "${work}/${target}"/artifacts/*; do
      [ -e "$artifact" ] && echo "${target}: FAILED, reproducer ${artifact}" >&2
    done
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}; logs and reproducers kept in ${work}" >&2
  exit 1
fi
rm -rf "$work"
