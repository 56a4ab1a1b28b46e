#!/usr/bin/env bash
# Formats the C++ lines a change touches with clang-format and the project's .clang-format;
# lines the change does not touch are left as they are, so no file is reformatted wholesale.
#
# Usage: scripts/format.sh [--check] [BASE]
#   BASE     the commit the change starts from (default: where HEAD left main); the change is
#            everything from BASE (or where HEAD's history meets it) to the working tree,
#            committed or not
#   --check  change nothing: print what would change and exit 1 if anything would
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
base=${1:-$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)}

# A shallow clone may not hold BASE: then only HEAD's own commit is judged, or nothing when even
# its parent is missing, rather than failing on lines nobody touched.
if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  if git cat-file -e 'HEAD^^{commit}' 2>/dev/null; then
    echo "format.sh: $base is not in this clone; checking the lines of HEAD's own commit" >&2
    base=HEAD^
  else
    echo "format.sh: $base is not in this clone and HEAD has no parent here; nothing to check" >&2
    exit 0
  fi
fi
# A BASE that HEAD does not descend from would count the lines it lacks as changed: start from
# where the two histories meet.
base=$(git merge-base "$base" HEAD)

diff_tool=$(command -v clang-format-diff || command -v clang-format-diff-14 || true)
if [[ -z $diff_tool ]]; then
  echo "format.sh: clang-format-diff is not installed" >&2
  exit 2
fi

# C++ sources and headers under src/, without the vendored trees.
changes=$(git diff -U0 --no-color --relative "$base" -- 'src/*.cpp' 'src/*.h' ':!src/secp256k1/*' ':!src/leveldb/*')
if [[ -z $changes ]]; then
  exit 0
fi
if [[ $check == 1 ]]; then
  fixes=$(printf '%s\n' "$changes" | "$diff_tool" -p1 -style=file)
  if [[ -n $fixes ]]; then
    printf '%s\n' "$fixes"
    echo "format.sh: the lines above do not follow .clang-format; run scripts/format.sh to fix them" >&2
    exit 1
  fi
else
  printf '%s\n' "$changes" | "$diff_tool" -p1 -style=file -i
fi
