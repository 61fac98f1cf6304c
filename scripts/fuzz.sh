#!/usr/bin/env bash
# Builds every fuzz target (the targets named fuzz_*) with clang and libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for a bounded time.
# Fails when a target does not build or a run finds a crash.
#   FUZZ_BUILD_DIR  build folder (default: build/fuzz)
#   FUZZ_SECONDS    time per target (default: 15)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

build_dir=${FUZZ_BUILD_DIR:-$here/build/fuzz}
seconds=${FUZZ_SECONDS:-15}
jobs=$(nproc)

# clang and its libFuzzer runtime come from Debian.
if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
  else
    echo "fuzz.sh: clang and libclang-rt-14-dev are needed" >&2
    exit 1
  fi
fi

mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DUT_FUZZ=ON -DUT_SANITIZE=address -DUT_BUILD_TESTS=ON >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log"; exit 1; }

# Whatever fuzz targets exist right now; a group that has not added its own yet is simply absent.
mapfile -t targets < <(cmake --build "$build_dir" --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  if ! cmake --build "$build_dir" -j "$jobs" --target "$target" >"$build_dir/$target.build.log" 2>&1; then
    echo "fuzz.sh: $target does not build (see $build_dir/$target.build.log)"
    tail -20 "$build_dir/$target.build.log"
    failed+=("$target (build)")
    continue
  fi
  binary=$(find "$build_dir" -type f -name "$target" -perm -u+x | head -n 1)
  corpus=$build_dir/corpus/$target
  artifacts=$build_dir/artifacts/$target/
  mkdir -p "$corpus" "$artifacts"
  # Seeds kept beside a target's source, as tests/<folder>/<target>_seed/.
  seeds=()
  for dir in tests/*/"${target}_seed"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  echo "fuzz.sh: running $target for ${seconds}s"
  # The watchdog: libFuzzer stops itself after max_total_time; timeout ends a run that does not.
  if ! timeout $((seconds + 60)) "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" "${seeds[@]}" >"$build_dir/$target.run.log" 2>&1; then
    echo "fuzz.sh: $target failed (see $build_dir/$target.run.log, inputs in $artifacts)"
    tail -40 "$build_dir/$target.run.log"
    failed+=("$target")
    continue
  fi
  grep -E '^stat::number_of_executed_units' "$build_dir/$target.run.log" | sed "s/^/fuzz.sh: $target /" || true
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz.sh: all fuzz targets ran clean"
