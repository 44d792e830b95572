#!/bin/sh
# Renders every window of Quillory in the four languages (or those named), light and dark, on a
# private X server, into PNG files in OUTPUT_FOLDER.
#   scripts/screenshots.sh OUTPUT_FOLDER [zh|en|ja|ko ...]
# Works from a fresh clone: installs what building needs (scripts/setup.sh) and builds
# quillory-screenshots with the release preset, which takes only moments once built. Set
# QUILLORY_BUILD to a build folder that already holds the program to use that one instead.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 OUTPUT_FOLDER [zh|en|ja|ko ...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QUILLORY_BUILD:-}" ]; then
  bash "$here/scripts/setup.sh" >&2
  (cd "$here" && cmake --preset release >/dev/null && cmake --build --preset release --target quillory-screenshots >&2)
  build=$here/build/release
else
  build=$QUILLORY_BUILD
fi
program=$build/tools/screenshots/quillory-screenshots
[ -x "$program" ] || { echo "no quillory-screenshots in $build: build it there, or leave QUILLORY_BUILD unset" >&2; exit 1; }
# Keep the program's diagnostic log out of the user's own.
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
XDG_STATE_HOME=$state xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$program" "$@"
