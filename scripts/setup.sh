#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Quillory needs.
# Idempotent: does nothing when all of them are present. Runs as root or through sudo.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config ccache git
  # core
  libsimdjson-dev libicu-dev libsodium-dev libssl-dev
  # application
  qt6-base-dev qt6-websockets-dev qt6-svg-dev qtkeychain-qt6-dev libsecret-1-0
  libgl-dev
  # screen capture helper
  libx11-dev libxrandr-dev libxext-dev zlib1g-dev libjpeg-dev
  # opening files and links
  xdg-utils
  # tests
  googletest libgtest-dev libgmock-dev
  xvfb xauth x11-xserver-utils x11-apps xclip dbus dbus-x11 gnome-keyring zsh python3-nacl
  # a system tray on a bare X server, for the tray test
  trayer
  # a Wayland desktop for the session tests: sway without a screen, its XWayland, grim for the
  # reference picture, the desktop portal (whose Screenshot needs an Access backend, gtk's, and
  # whose wlroots backend needs pipewire), wl-clipboard, and Qt's Wayland platform for a window
  sway xwayland grim wl-clipboard xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk
  pipewire qt6-wayland
  # windows and their screenshots: real glyphs for Chinese, Japanese and Korean texts
  fonts-noto-cjk
  # packaging: the .deb's computed dependencies (dpkg-shlibdeps, which CPack runs over `file`),
  # and the validators of the desktop entry and the metainfo file
  dpkg-dev file desktop-file-utils appstream
  # fuzzing (clang with libFuzzer and the sanitizer runtimes)
  clang libclang-rt-14-dev
  # benchmarks
  libbenchmark-dev rapidjson-dev scrot
  # the end-to-end speed comparison against a private sshd, and its profile (bench/e2e --perf)
  openssh-server openssh-client linux-perf
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
