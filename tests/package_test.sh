#!/usr/bin/env bash
# The Debian package and the install from source.
#   package_test.sh build <build dir>: builds the package (scripts/package: dpkg-buildpackage),
#     its output kept in <build dir>/package.log;
#   package_test.sh check <build dir>: lintian on what was built (any error or warning fails;
#     the informational tags are printed), the hardening of the binary, the control fields,
#     the files, the manual page against the README's settings, the unit (verified, its offline
#     security exposure printed and held at 4.0 or below), and an install from source whose
#     unit names the binary it installed.
set -euo pipefail
mode="$1"
build="$(cd "$2" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
version="$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)"
arch="$(dpkg --print-architecture)"
deb="$build/tamrel-ingressd_${version}_${arch}.deb"

if [ "$mode" = build ]; then
  rm -f "$deb"
  "$src/scripts/package" "$build" >"$build/package.log" 2>&1 || {
    tail -n 40 "$build/package.log"; echo "dpkg-buildpackage failed: $build/package.log"; exit 1; }
  [ -f "$deb" ] || { echo "no $deb"; exit 1; }
  exit 0
fi

fail() { echo "$*"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -f "$deb" ] || fail "no $deb: the Package.Built test makes it"

# lintian over the binary packages and the .changes, informational and pedantic tags shown.
changes="$build/package/tamrel-ingressd_${version}_${arch}.changes"
lintian --fail-on error,warning --display-info --pedantic --tag-display-limit 0 "$changes" ||
  fail "lintian reports errors or warnings"

dpkg -x "$deb" "$work/root"
daemon="$work/root/usr/sbin/tamrel-ingressd"
# Fortified functions, stack protector, PIE, full RELRO (relro and bind-now). Not control-flow
# protection: Debian 12's C start files carry no CET property, so no program linked with them
# shows one.
hardening-check --nocfprotection "$daemon" || fail "the binary lacks hardening"

info="$(dpkg-deb -I "$deb")"
for want in 'Depends: .*openssl' 'Depends: .*libssl3' 'Depends: .*libcurl4' 'Depends: .*libsystemd0' \
            'Depends: .*libprometheus-cpp-core1.0' 'Recommends: certbot'; do
  grep -q "$want" <<<"$info" || { echo "$info"; fail "package control lacks: $want"; }
done
banner="$("$daemon" --version)"
[[ "$banner" =~ ^Tamrel\ App\ Ingress\ Daemon\ 0\.3\.11\ \(commit:\ ([0-9a-f]+|unknown)\)$ ]] ||
  fail "unexpected banner: $banner"
unit="$work/root/lib/systemd/system/tamrel-ingressd.service"
for f in "$unit" etc/tamrel-ingressd/ingressd.env.example usr/share/doc/tamrel-ingressd/README.md \
         usr/share/doc/tamrel-ingressd/copyright usr/share/man/man8/tamrel-ingressd.8.gz \
         usr/share/tamrel-ingressd/alerts.rules.yml; do
  [[ "$f" = /* ]] || f="$work/root/$f"
  [ -f "$f" ] || fail "missing $f"
done
grep -qx 'ExecStart=/usr/sbin/tamrel-ingressd' "$unit" || fail "the packaged unit does not run /usr/sbin"
# Every setting of the README's table has its entry in the manual page.
man="$(zcat "$work/root/usr/share/man/man8/tamrel-ingressd.8.gz")"
settings="$(grep -oE '^\| `[A-Z_]+`(, `[A-Z_]+`)? \|' "$src/README.md" | grep -oE '[A-Z_]{4,}')"
[ -n "$settings" ] || fail "no settings found in the README's table"
for s in $settings; do
  grep -qE "^\.BR? .*\b$s\b" <<<"$man" || fail "the manual page does not describe $s"
done

if command -v promtool >/dev/null; then
  promtool check rules "$work/root/usr/share/tamrel-ingressd/alerts.rules.yml" >/dev/null
fi
if command -v systemd-analyze >/dev/null; then
  # Point the unit at the unpacked binary so that its ExecStart can be checked too.
  mkdir -p "$work/unit"
  sed "s|/usr/sbin/tamrel-ingressd|$daemon|" "$unit" >"$work/unit/tamrel-ingressd.service"
  # Its Documentation= names the manual page, found in the unpacked package.
  MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/unit/tamrel-ingressd.service"
  security="$(systemd-analyze security --offline=true --threshold=40 \
    "$work/unit/tamrel-ingressd.service" 2>&1)" || {
    echo "$security"; fail "unit exposure above 4.0"; }
  grep 'Overall exposure level' <<<"$security"
fi

# From source: the unit installed names the binary where the same install put it.
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
DESTDIR="$work/source" cmake --install "$build" >/dev/null
installed="$(find "$work/source" -name tamrel-ingressd.service)"
[ -n "$installed" ] || fail "cmake --install installed no unit"
exec_start="$(sed -n 's/^ExecStart=//p' "$installed")"
[ "$exec_start" = "$prefix/sbin/tamrel-ingressd" ] && [ -x "$work/source$exec_start" ] ||
  fail "the unit installed from source runs $exec_start, not the installed binary"
echo "$banner"
