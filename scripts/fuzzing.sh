# What the fuzz checks share, sourced by them: one clang build tree with
# libFuzzer for every fuzz target, and a short run that fails on any finding.
# The sourcing check sets root to the repository first.

fuzz_build="${MESH_BUILD:-$root/build}-fuzz"

# fuzz_targets TARGET...: configures the fuzz tree and builds only these.
fuzz_targets() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja -DMESH_FUZZ=ON \
    -DMESH_BENCH=OFF >/dev/null
  local log
  if ! log=$(cmake --build "$fuzz_build" --target "$@" -j 2 2>&1); then
    tail -n 60 <<<"$log" >&2
    echo "the fuzz targets $* do not build" >&2
    return 1
  fi
}

# fuzz_run TARGET SECONDS [FLAG...] -- SEEDS...: fuzzes TARGET for SECONDS
# from a fresh corpus holding the files of the SEEDS directories, with the
# libFuzzer flags given; prints the number of runs, and the end of the log
# when it fails. Memory is a finding too: one allocation of more than
# fuzz_malloc_mb (an input of at most 64 KiB that makes a reader allocate
# hundreds of times its size, as one counting values instead of bytes does),
# or a process that grows past fuzz_rss_mb.
fuzz_malloc_mb=16
fuzz_rss_mb=512
fuzz_run() {
  local target=$1 seconds=$2
  shift 2
  local flags=()
  while (($#)) && [[ $1 != -- ]]; do
    flags+=("$1")
    shift
  done
  shift
  local work status=0 binary dir
  work=$(mktemp -d)
  mkdir "$work/corpus"
  for dir in "$@"; do cp "$dir"/* "$work/corpus/"; done
  binary=$(find "$fuzz_build/" -type f -name "$target" -perm -u+x | head -n1)
  if [[ -z $binary ]]; then
    echo "$target is not built in $fuzz_build" >&2
    rm -rf "$work"
    return 1
  fi
  echo "fuzzing $target for ${seconds}s"
  (cd "$work" && "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$fuzz_rss_mb" \
    -malloc_limit_mb="$fuzz_malloc_mb" \
    -print_final_stats=1 "${flags[@]}" "$work/corpus" >"$work/log" 2>&1) || status=$?
  grep -E "^stat::number_of_executed_units" "$work/log" || true
  if ((status != 0)); then
    tail -n 40 "$work/log" >&2
    echo "$target failed (status $status)" >&2
  fi
  rm -rf "$work"
  return "$status"
}
