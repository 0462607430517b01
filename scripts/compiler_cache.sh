# Sourced by the build scripts: compiles through ccache when it is installed, so that a second
# build of the same sources on this machine, in this folder or in another clone, reuses what the
# first compiled. Sets VELQUIN_CACHE_ARGS to the CMake arguments that name the launcher.
VELQUIN_CACHE_ARGS=()
if command -v ccache >/dev/null 2>&1 && [ "${VELQUIN_CCACHE:-1}" != 0 ]; then
  # Paths below the clone are hashed relative to it, and the working folder not at all, so that a
  # clone in another folder hits; line tables still name the sources relative to the build.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  VELQUIN_CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
