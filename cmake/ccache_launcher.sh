#!/bin/bash
# Compiler launcher: ccache, set up so that it also caches units built with a precompiled header,
# across clones too.
#
# A precompiled header records the absolute paths of the clone it was built in, so it is always
# built here (never taken from the cache) and differs from clone to clone. Beside it goes a checksum
# of what it was made from, the contents of every file in its dependency list, which is the same in
# every clone; ccache hashes that checksum in place of the header (pch_external_checksum). Without
# the checksum ccache hashes the header itself: still correct, only no hits from other clones.
# Usage: ccache_launcher.sh <ccache> <compiler> <arguments...>
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_PCH_EXTSUM=true

ccache=$1
shift
case " $* " in
  *" -emit-pch "*) ;;
  *) exec "$ccache" "$@" ;;
esac

out=
deps=
prev=
for arg in "$@"; do
  case $prev in
    -o) out=$arg ;;
    -MF) deps=$arg ;;
  esac
  prev=$arg
done
rm -f "$out.sum"
"$@" || exit

# The dependency file reads "<target>: <file> <file> \", a blank inside a name escaped as "\ ".
set -o pipefail
sed -e '1s/^[^:]*://' -e 's/\\$//' -e 's/\\ /\x01/g' "$deps" | tr -s ' \t' '\n\n' |
  sed -e '/^$/d' -e 's/\x01/ /g' | xargs -d '\n' cat -- | sha256sum > "$out.sum" || rm -f "$out.sum"
