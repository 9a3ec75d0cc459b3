#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Does nothing when all are there. As root it installs what is missing with
# apt-get; as any other user it names the missing packages and stops.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libminizip-dev zlib1g-dev
  libboost-dev libboost-date-time-dev libboost-system-dev
  libgtest-dev googletest
  clang libclang-rt-dev
  python3 python3-docx python3-openpyxl
  unzip zip 7zip time libzip-dev
  libisal-dev isal pigz
  # opcpkg: content types and relationships (build), LibreOffice and
  # pdftotext as judges of the documents it changes (tests)
  libpugixml-dev
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui poppler-utils
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
