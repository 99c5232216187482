#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a temporary root, runs the installed binary's
# version flag and checks the systemd unit: verified, and its offline security exposure printed
# and held at 4.0 or below.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb="$(ls "$work"/out/tamrel-ingressd_*.deb)"
info="$(dpkg-deb -I "$deb")"
for want in 'Depends: .*openssl' 'Depends: .*libssl3' 'Depends: .*libcurl4' 'Depends: .*libsystemd0' \
            'Depends: .*libprometheus-cpp-core1.0' \
            'Recommends: certbot'; do
  grep -q "$want" <<<"$info" || { echo "package control lacks: $want"; echo "$info"; exit 1; }
done
dpkg -x "$deb" "$work/root"
banner="$("$work/root/usr/sbin/tamrel-ingressd" --version)"
[[ "$banner" =~ ^Tamrel\ App\ Ingress\ Daemon\ 0\.3\.11\ \(commit:\ [0-9a-f]+|unknown\)$ ]] || {
  echo "unexpected banner: $banner"; exit 1; }
for f in usr/lib/systemd/system/tamrel-ingressd.service etc/tamrel-ingressd/ingressd.env.example \
         usr/share/doc/tamrel-ingressd/README.md usr/share/tamrel-ingressd/alerts.rules.yml; do
  [ -f "$work/root/$f" ] || { echo "missing $f"; exit 1; }
done
if command -v promtool >/dev/null; then
  promtool check rules "$work/root/usr/share/tamrel-ingressd/alerts.rules.yml" >/dev/null
fi
if command -v systemd-analyze >/dev/null; then
  # Point the unit at the unpacked binary so that its ExecStart can be checked too.
  mkdir -p "$work/unit"
  sed "s|/usr/sbin/tamrel-ingressd|$work/root/usr/sbin/tamrel-ingressd|" \
    "$work/root/usr/lib/systemd/system/tamrel-ingressd.service" >"$work/unit/tamrel-ingressd.service"
  systemd-analyze verify "$work/unit/tamrel-ingressd.service"
  security="$(systemd-analyze security --offline=true --threshold=40 \
    "$work/unit/tamrel-ingressd.service" 2>&1)" || {
    echo "$security"; echo "unit exposure above 4.0"; exit 1; }
  grep 'Overall exposure level' <<<"$security"
fi
echo "$banner"
