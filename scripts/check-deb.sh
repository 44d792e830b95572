#!/usr/bin/env bash
# Builds the release preset, makes the .deb with CPack and checks it without installing it:
# its control fields (computed dependencies), its file list, and the quillory it carries,
# unpacked with dpkg-deb -x and run headless in a temporary HOME until it reports itself
# installed, then stopped with SIGTERM. Leaves the package in build/release/.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release
cpack --preset deb

deb=$(ls -t build/release/quillory_*.deb | head -n 1)
echo "== $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends Suggests
dpkg-deb --contents "$deb" | awk '{print $6}'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/quillory usr/bin/quillory-agent usr/libexec/quillory/quillory-screencapture \
         usr/share/applications/quillory.desktop usr/share/metainfo/io.quillory.Quillory.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/quillory.svg usr/share/man/man1/quillory.1.gz; do
  [ -e "$work/root/$f" ] || { echo "check-deb: missing $f" >&2; exit 1; }
done
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$work/root/usr/share/metainfo/io.quillory.Quillory.metainfo.xml"
fi

# The unpacked quillory, headless: no display, no session bus, a relay address nothing serves.
home="$work/home"
mkdir -p "$home/config/quillory"
printf '{"relayURL":"ws://127.0.0.1:9"}\n' >"$home/config/quillory/settings.json"
log="$home/state/quillory/app.log"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" \
  XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
  QT_QPA_PLATFORM=offscreen "$work/root/usr/bin/quillory" &
pid=$!
for _ in $(seq 100); do
  grep -q 'capture helper: ' "$log" 2>/dev/null && break
  sleep 0.2
done
kill -TERM "$pid"
wait "$pid"
cat "$log"
grep -q 'Quillory starting (bundle=yes)' "$log"
grep -q 'login item: enabled' "$log"
grep -q "capture helper: $work/root/usr/libexec/quillory/quillory-screencapture" "$log"
grep -q 'Quillory stopped' "$log"
echo "check-deb: $deb is good"
