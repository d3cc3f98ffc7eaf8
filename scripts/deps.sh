#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, only those that are missing; with --test also
# what the test suite needs (the real hosts it loads the plug-in into).
set -euo pipefail
PKGS=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev libcairo2-dev libx11-dev libstb-dev
      libsndfile1-dev xvfb xauth dpf-source juce-modules-source-data)
if [ "${1:-}" = "--test" ]; then
  PKGS+=(qtractor ardour)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
