#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again:
# packages already present are skipped and the package index is refreshed
# at most once per run.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libopencv-dev libopencv-contrib-dev opencv-data
  libfreetype-dev libzbar-dev libx11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3-torch python3-opencv python3-numpy python3-protobuf protobuf-compiler python3-pil
  fonts-droid-fallback fonts-wqy-zenhei fonts-dejavu-core
  locales xvfb x11-utils xauth
  # the monitor's tests: keys sent through XTEST, live streams served by
  # ffmpeg and by GStreamer's RTSP server
  xdotool ffmpeg python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # the passage journal and its publisher; the broker and its clients for the tests
  libsqlite3-dev libmosquitto-dev mosquitto mosquitto-clients
  # the web page's server; the browser that tests the page, and the client
  # that drives it over its debugging protocol
  libcpp-httplib-dev chromium python3-websocket
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: need root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The overlays are drawn in Chinese; the monitor asks for this locale.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf8$'; then
  if [ "$(id -u)" -eq 0 ]; then
    sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null
  fi
fi
