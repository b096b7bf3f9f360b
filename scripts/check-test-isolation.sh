#!/usr/bin/env bash
# Runs the whole test suite with the user-data root, HOME, the XDG folders and the backup folder all
# aimed at one folder that holds a marker file, a vellumark_backup folder and a user-data layout,
# and fails when the suite changed anything in that folder.
#
# Usage: scripts/check-test-isolation.sh [build folder]   (default: build, made by `make build-test`)
# JOBS sets ctest's parallel jobs (default 2).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
decoy=$(mktemp -d "${TMPDIR:-/tmp}/mirawen-decoy-XXXXXX")
trap 'rm -rf "$decoy"' EXIT

echo "a file of the user's own" > "$decoy/marker.txt"
mkdir -p "$decoy/vellumark_backup" "$decoy/Data" "$decoy/KnowledgeBase/笔记"
echo '{"bot_memory.json": {"facts": ["keep"]}}' > "$decoy/vellumark_backup/vellumark_export.json"
echo '{"api": {"unified_api_key": "sk-the-users-own"}}' > "$decoy/Data/config.json"
echo "# the user's note" > "$decoy/KnowledgeBase/笔记/note.md"

snapshot() { (cd "$decoy" && find . -printf '%y %m %s %T@ %p\n' | LC_ALL=C sort); }
before=$(snapshot)

status=0
(cd "$build" && env BILI_USER_DATA_DIR="$decoy" HOME="$decoy" BILI_BACKUP_DIR="$decoy/vellumark_backup" \
  XDG_DATA_HOME="$decoy" XDG_CONFIG_HOME="$decoy" XDG_CACHE_HOME="$decoy" XDG_STATE_HOME="$decoy" \
  ctest -j "${JOBS:-2}" --output-on-failure --timeout 1800) || status=$?

after=$(snapshot)
if [[ "$before" != "$after" ]]; then
  echo "FAIL: the test suite changed the folder its environment points at:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi
echo "OK: marker file, vellumark_backup and user-data layout untouched (ctest exit status $status)"
exit "$status"
