#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need
# (with --pictures, also what scripts/screenshots.sh needs; with --package, also
# what scripts/package.sh needs to build the Debian package and check it).
# Idempotent and non-interactive; works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-wayland libqt6svg6 librsvg2-bin ccache
  qt6-tools-dev qt6-l10n-tools qt6-translations-l10n locales  # lupdate/lrelease, Qt's own German texts
  qcoro-qt6-dev qtkeychain-qt6-dev
  libxcb1-dev
  libgtest-dev libgmock-dev
  libcpp-httplib-dev libssl-dev openssl
  dbus dbus-x11 gnome-keyring libsecret-tools
  python3 xvfb
  desktop-file-utils appstream man-db  # the checks of what `cmake --install` puts in place
  clang-14 libclang-rt-14-dev llvm-14
)
# scripts/screenshots.sh also needs real desktops: on Xvfb a window manager, a
# panel with a StatusNotifierItem tray, a notification server and the tools that
# click and take the pictures; on Wayland sway (headless) with waybar's tray,
# mako and grim.
# scripts/package.sh builds with debhelper and checks the package with lintian.
for set in "$@"; do
  case "$set" in
    --pictures) packages+=(xfwm4 xfce4-panel dunst librsvg2-common imagemagick xdotool x11-utils fonts-dejavu-core
                           sway waybar mako-notifier grim) ;;
    --package) packages+=(dpkg-dev debhelper lintian) ;;
    *) echo "setup: unknown option $set (--pictures, --package)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The German locale the translation tests run the applet under.
locale -a 2>/dev/null | grep -qix 'de_DE.utf8' || $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
