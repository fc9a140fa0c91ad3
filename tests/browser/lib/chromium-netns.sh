#!/bin/sh
# Debian's Chromium inside a lab host. playwright-core starts this instead of the browser; ip netns
# exec replaces itself with Chromium, so the debugging pipe it inherited stays connected.
set -e
: "${CORVANTIS_NETNS:?CORVANTIS_NETNS names the lab host namespace}"
exec ip netns exec "$CORVANTIS_NETNS" "${CORVANTIS_CHROMIUM:-/usr/bin/chromium}" "$@"
