#!/usr/bin/env bash
# Installs Debian's clang with what the fuzzing and sanitizer builds need (the sanitizer and
# libFuzzer runtimes, lld, llvm-symbolizer) when any of it is missing. Fast when all is present.
#   scripts/install-clang.sh [VERSION]   (default: CLANG_VERSION or 14, Debian 12's clang)
set -euo pipefail
version=${1:-${CLANG_VERSION:-14}}
runtimes=$(ls /usr/lib/llvm-"$version"/lib/clang/*/lib/linux/libclang_rt.{fuzzer,tsan,asan}-x86_64.a 2>/dev/null | wc -l)
if command -v "clang++-$version" >/dev/null && command -v "ld.lld-$version" >/dev/null &&
   command -v "llvm-symbolizer-$version" >/dev/null && ((runtimes == 3)); then
  exit 0
fi
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  "clang-$version" "libclang-rt-$version-dev" "lld-$version" "llvm-$version"
