#!/usr/bin/env bash
# Installs the server package on a fresh Debian 12 made for the purpose, boots it with systemd and
# checks that the service answers on port 8081 and stops cleanly. Needs root, debootstrap and
# systemd-container (systemd-nspawn), and Debian's mirror through apt's configured sources.
#
#   scripts/try-install.sh PACKAGE.deb [WORK]     WORK (default: a new folder under /var/tmp) keeps
#                                                 the system, the boot log and the findings
set -euo pipefail
deb=$(realpath "${1:?the zunacast package to install}")
work=${2:-$(mktemp -d /var/tmp/zunacast-try.XXXXXX)}
root="$work/root"
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}

[ -d "$root" ] || debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/root/"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null || true' EXIT
# systemd to boot with and curl to ask; what the package needs is fetched now and installed once the
# system runs (it has no network then), so that its scripts meet a running systemd.
chroot "$root" sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q systemd systemd-sysv dbus curl \
  && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --download-only /root/$(basename "$deb")" >"$work/install.log" 2>&1
umount "$root/proc"

# Once booted: install, ask the service, note how it runs, stop it, keep its journal, power off.
cat >"$root/etc/systemd/system/try-zunacast.service" <<'UNIT'
[Unit]
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/*.deb >/root/install.log 2>&1; for i in $(seq 1 100); do c=$(curl -s -o /dev/null -w "%%{http_code}" http://127.0.0.1:8081/) && [ "$c" != 000 ] && break; sleep 0.3; done; echo "HTTP $c" >/root/findings; systemctl show zunacast -p ActiveState -p User >>/root/findings; systemctl stop zunacast; systemctl show zunacast -p Result -p ExecMainStatus >>/root/findings; stat -c "%%U %%a %%n" /var/lib/zunacast >>/root/findings; journalctl -u zunacast --no-pager >/root/journal; systemctl poweroff'
[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/try-zunacast.service "$root/etc/systemd/system/multi-user.target.wants/"
rm -f "$root/root/findings"
# Inside a container whose cgroups are the hybrid kind, nspawn boots only on the unified hierarchy.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 timeout 300 systemd-nspawn -q -D "$root" --register=no --keep-unit --boot \
  --private-network </dev/null >"$work/boot.log" 2>&1 || true
grep -A2 '^Zunacast answers' "$root/root/install.log" || true
cat "$root/root/findings" "$root/root/journal"
grep -q '^HTTP \(200\|302\|401\)$' "$root/root/findings" && grep -q '^ExecMainStatus=0$' "$root/root/findings"
