# The compiler cache every build of this machine shares (sourced by build.sh, thread_safety.sh,
# fuzz.sh and sanitize.sh). Paths under the source root are hashed relative to it, so a fresh
# clone in another folder reuses the objects of earlier builds.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halmiret-ccache}
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
# A whole build takes about 0.4 GB of it (compressed; gcc's precompiled headers shrink well) and
# the clang objects of thread_safety.sh about 0.35 GB, so this holds several versions of both.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# gcc's builds precompile headers (the libraries' standard headers, the test and benchmark
# targets' common ones); without these the cache would refuse every file that includes one.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
mkdir -p "$CCACHE_DIR"

# ccache_make_room FOLDER NEED_KB: when the disk of FOLDER (made if missing) has less than
# NEED_KB free, the cache, which usually shares that disk, gives up its oldest entries until it
# has, or until the cache is empty. A build that runs out of disk fails with no clearer message
# than a compiler's failed write.
ccache_make_room() {
  local folder=$1 need_kb=$2 free_kb cache_kb keep_kb
  mkdir -p "$folder"
  free_kb=$(df -Pk "$folder" | awk 'NR == 2 { print $4 }')
  ((free_kb < need_kb)) || return 0
  cache_kb=$(du -sk "$CCACHE_DIR" | awk '{ print $1 }')
  keep_kb=$((cache_kb - (need_kb - free_kb)))
  ((keep_kb > 0)) || keep_kb=0
  echo "$(basename "$0"): $((free_kb / 1024)) MB free beside $folder; trimming the compiler" \
    "cache from $((cache_kb / 1024)) MB to $((keep_kb / 1024)) MB"
  CCACHE_MAXSIZE="${keep_kb}Ki" ccache --cleanup >/dev/null || true
  ((keep_kb > 0)) || ccache --clear >/dev/null || true
}
