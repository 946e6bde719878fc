#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing bugdrop need, only those
# that are missing, with sudo when not run as root (and without sudo, says what to
# run as root instead). --build installs only what building the service needs (a
# first make run does not wait for a browser and a database); --bench or --fuzz add
# what the benchmarks or the fuzz targets need.
set -euo pipefail

# What building the service needs: make run, make install, make package (CPack's
# dependency scan needs dpkg-dev and file).
build=(
  make g++ cmake ninja-build pkg-config git dpkg-dev file
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libyaml-dev rapidjson-dev
  zlib1g-dev libisal-dev libarchive-dev libre2-dev libgtest-dev libgmock-dev libsqlite3-dev libpq-dev
  media-types curl ca-certificates
)
# What make test needs as well: the e2e suite runs these programs itself.
tests=(
  clang-format python3 python3-pytest python3-aiosmtpd python3-requests openssl nodejs
  systemd adduser nginx-light postgresql chromium chromium-driver python3-selenium prometheus
)
case ${1:-} in
  --build) packages=("${build[@]}") ;;
  --bench) packages=("${build[@]}" "${tests[@]}" wrk procps gzip tar strace valgrind linux-perf) ;;
  --fuzz) packages=("${build[@]}" "${tests[@]}" clang-16 libclang-rt-16-dev llvm-16) ;;
  *) packages=("${build[@]}" "${tests[@]}") ;;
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
