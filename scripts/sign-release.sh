#!/usr/bin/env bash
# Release signing for the self-update.
#
#   scripts/sign-release.sh sign VERSION PLATFORM FILE PRIVATE_KEY.pem
#       prints the update manifest for one release file: its version, SHA-256 and Ed25519 signature under
#       the platform key (linux-amd64, darwin-arm64, ...). Merge the members of several platforms by hand.
#   scripts/sign-release.sh public-key PRIVATE_KEY.pem
#       prints the public key in the form the build setting TALVIN_UPDATE_PUBLIC_KEY takes.
#
# A new key: openssl genpkey -algorithm ED25519 -out release-key.pem (keep it off every build machine).
set -euo pipefail

usage() {
  sed -n '4,9p' "$0" >&2
  exit 2
}

case "${1:-}" in
  sign)
    [[ $# -eq 5 ]] || usage
    version=${2#v} platform=$3 file=$4 key=$5
    [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "sign-release: version must be X.Y.Z" >&2; exit 2; }
    [[ $platform =~ ^[a-z0-9]+-[a-z0-9]+$ ]] || { echo "sign-release: platform must look like linux-amd64" >&2; exit 2; }
    digest=$(sha256sum -- "$file" | cut -d' ' -f1)
    statement=$(mktemp)
    trap 'rm -f -- "$statement"' EXIT
    printf 'talvin-release\nversion: %s\nplatform: %s\nsha256: %s\n' "$version" "$platform" "$digest" >"$statement"
    signature=$(openssl pkeyutl -sign -inkey "$key" -rawin -in "$statement" | base64 -w0)
    printf '{"version":"%s","sha256":{"%s":"%s"},"signature":{"%s":"%s"}}\n' \
      "$version" "$platform" "$digest" "$platform" "$signature"
    ;;
  public-key)
    [[ $# -eq 2 ]] || usage
    openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | base64 -w0
    echo
    ;;
  *) usage ;;
esac
