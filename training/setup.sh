#!/usr/bin/env bash
# Installs the Debian packages that only training needs: real photographs
# for plate backgrounds and extra free fonts for plate characters. The
# project's own dependencies (PyTorch, OpenCV, PIL, base fonts) come from
# tools/install-deps.sh. Safe to run again.
set -euo pipefail

packages=(
  plasma-workspace-wallpapers   # real photographs, cut into plate and scene backgrounds
  mate-backgrounds              # more photographs: the cascade's negatives
  ukui-wallpapers
  lomiri-wallpapers-20.04
  gnome-backgrounds
  fonts-dejavu-extra            # DejaVu Sans Condensed (Bold) for plate letters and digits
  fonts-liberation              # Liberation Sans (Narrow) Bold for plate letters and digits
  fonts-wqy-microhei            # a second CJK face for the region characters
)

# A CDPATH of the caller's would make cd print the folder, or go elsewhere.
unset CDPATH
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/../tools/install-deps.sh"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
