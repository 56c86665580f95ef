#!/bin/sh
# The objects compiled for AVX2 or AVX-512 (the engine's paths, the chunks'
# engine on them, the vector exp and log) may hold wide instructions only in
# their own functions: those of lane vectors on AVX registers, the paths' entry points, the vector exp
# and log, and functions of internal linkage. Any other function there is an
# inline one that other objects hold too, and the linker keeps one copy of
# it, which might then run on a processor without AVX.
#   wide_code_confined.sh OBJDUMP OBJECT...
set -eu
objdump=$1
shift
checked=0
for object in "$@"; do
  case $(basename "$object") in
    engine_avx*|chunk_engine_avx*|exp_log_avx*) ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  "$objdump" -d --no-show-raw-insn -C "$object" | awk -v object="$object" '
    /^[0-9a-f]+ <.*>:$/ {
      name = $0
      own = name ~ /Lanes<[0-9]+, (4|8)>|(fit_on_(caller|team)|chunk_engine_on)<(4|8)>|exp_log::(exp|log)_avx|\(anonymous namespace\)/
      next
    }
    !own && $2 ~ /^v/ { print object ": " name " uses " $2; own = 1; found = 1 }
    END { exit found }'
done
[ "$checked" -ge 6 ] || { echo "only $checked objects of wide code found" >&2; exit 1; }
