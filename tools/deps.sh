#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, only those that are missing.
set -euo pipefail
pkgs=(build-essential cmake pkg-config git
      libpoco-dev libluajit-5.1-dev libjsoncpp-dev libssl-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      libx11-dev libxtst-dev xvfb xdotool openssl python3 curl
      libbluetooth3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
