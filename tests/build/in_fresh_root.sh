#!/bin/sh
# Runs COMMAND in ROOT as root's login shell would, with the /proc of this
# PID namespace, the host's /sys (its cgroups for the container tests),
# /dev and /dev/pts, and a /dev/shm, /tmp and /run of their own: as a fresh
# machine has them. Run as the first process of a mount and PID namespace
# (unshare --mount --pid --fork), so that the mounts go with it and its end
# kills every process it left. The network is the host's.
# Usage: in_fresh_root.sh ROOT COMMAND
set -eu
root=$1
command=$2
# The root a mount of its own, as a machine's / is: the package tests'
# private systems set its propagation (unshare --propagation), which a
# folder that is no mount has none of.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
# A bind of /dev holds none of its mounts: its shm is the bare folder under
# the host's tmpfs, which the root must not write.
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
# Nothing of the caller's environment: a login shell sets PATH from the
# root's own /etc/profile.
exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
  TERM=dumb /bin/bash --login -c "$command"
