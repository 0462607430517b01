# Sourced by the test command: the tools that make its three builds quicker, where installed.
# Sets VELQUIN_TOOL_ARGS to the CMake arguments that name them.
#   ccache  a second build of the same sources on this machine, in this folder or in another clone,
#           reuses what the first compiled (VELQUIN_CCACHE=0 turns it off)
#   lld     links in a fifth of the time of the default linker; the sanitizer builds' programs
#           take half a minute each with it
VELQUIN_TOOL_ARGS=()
if command -v ccache >/dev/null 2>&1 && [ "${VELQUIN_CCACHE:-1}" != 0 ]; then
  # Paths below the clone are hashed relative to it, and the working folder not at all, so that a
  # clone in another folder hits; line tables still name the sources relative to the build.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  VELQUIN_TOOL_ARGS+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if command -v ld.lld >/dev/null 2>&1; then
  VELQUIN_TOOL_ARGS+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
    -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi
