#!/usr/bin/env bash
# The rooms of the source tree and what each may include, checked on every
# #include "..." of the project's own sources: a room uses only the rooms below
# it, so that, for instance, nothing in the engine reaches up into the driver and
# the arithmetic never needs a series engine. Usage: include_rooms.sh SOURCE_DIR
set -euo pipefail
cd "$1"

# room: the rooms it may include besides itself.
declare -A may_use=(
    [work]=""
    [engine/arith]="work"
    [engine/transform]="work engine/arith"
    [engine/series]="work engine/arith engine/transform"
    [engine/sweep]="work engine/arith engine/transform engine/series"
    [exact]="work engine/arith engine/transform engine/series"
    [io]="work engine/arith"
    [state]="work engine/arith io"
    [driver]="work engine/arith engine/transform engine/series engine/sweep exact io state"
    [tools]="work engine/arith engine/transform engine/series engine/sweep exact io state driver"
)

room_of() {
    local path="$1" room
    for room in engine/arith engine/transform engine/series engine/sweep work exact io state driver tools; do
        case "$path" in "$room"/*) echo "$room"; return ;; esac
    done
    echo "?"
}

status=0
while IFS= read -r file; do
    from="$(room_of "$file")"
    if [ "$from" = "?" ]; then
        echo "include_rooms: $file is in no room" >&2
        status=1
        continue
    fi
    while IFS= read -r included; do
        [ -e "$included" ] || { echo "include_rooms: $file includes $included, which is not there" >&2; status=1; continue; }
        to="$(room_of "$included")"
        [ "$to" = "$from" ] && continue
        case " ${may_use[$from]} " in
            *" $to "*) ;;
            *) echo "include_rooms: $file ($from) includes $included ($to)" >&2; status=1 ;;
        esac
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find work engine exact io state driver tools -name '*.hpp' -o -name '*.cpp' | sort)
exit "$status"
