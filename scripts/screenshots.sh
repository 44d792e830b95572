#!/bin/sh
# Renders every window of Quillory in the four languages (or those named), light and dark, on a
# private X server, into PNG files in OUTPUT_FOLDER.
#   scripts/screenshots.sh OUTPUT_FOLDER [zh|en|ja|ko ...]
# Uses the asan build (cmake --build --preset asan --target quillory-screenshots); set
# QUILLORY_BUILD to use another build folder.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 OUTPUT_FOLDER [zh|en|ja|ko ...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
program=${QUILLORY_BUILD:-$here/build/asan}/tools/screenshots/quillory-screenshots
[ -x "$program" ] || { echo "build quillory-screenshots first: $program" >&2; exit 1; }
# Keep the program's diagnostic log out of the user's own.
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
XDG_STATE_HOME=$state xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$program" "$@"
