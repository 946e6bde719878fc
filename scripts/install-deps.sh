#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing bugdrop need, only those
# that are missing, with sudo when not run as root (and without sudo, says what to
# run as root instead). Pass --bench or --fuzz to add what the benchmarks or the fuzz
# targets need as well.
set -euo pipefail

packages=(
  make g++ cmake ninja-build pkg-config git clang-format
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libyaml-dev rapidjson-dev
  zlib1g-dev libarchive-dev libre2-dev libgtest-dev libgmock-dev
  python3 python3-pytest python3-aiosmtpd media-types curl ca-certificates openssl
  dpkg-dev systemd nginx-light python3-requests nodejs
  libsqlite3-dev libpq-dev postgresql chromium chromium-driver python3-selenium
)
case ${1:-} in
  --bench) packages+=(wrk procps gzip tar) ;;
  --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

sudo=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root (su -), then run make again:" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
