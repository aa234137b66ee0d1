#!/bin/bash
# Builds the release server of an earlier commit (default: the one the HAS figure is set
# against) into build/bench-base/<commit>/ and prints the binary's path. Built once per
# commit; later runs reuse it.
#   bench/base_binary.sh [commit]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
commit="$(git -C "$root" rev-parse "${1:-cde3f4cdea974c3726b2fdf86cf2f053176e567b}^{commit}")"
dir="$root/build/bench-base/$commit"
if [ ! -x "$dir/build/quill_nest" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/src"
  git -C "$root" archive "$commit" | tar -x -C "$dir/src"
  cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQN_BUILD_TESTS=OFF -DQN_BUILD_BENCH=OFF >"$dir/configure.log" 2>&1
  cmake --build "$dir/build" --target quill_nest -j6 >"$dir/build.log" 2>&1
fi
echo "$dir/build/quill_nest"
