#!/bin/sh
# Runs the test node's own tests offline (GOPATH mode, Debian's Go packages).
# Usage: test.sh [cache-dir] (GOCACHE, when set, names the build cache instead)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cache=${1:-$here/bin}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
cd "$here"
exec env GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off \
	GOCACHE="${GOCACHE:-$cache/.gocache}" CGO_ENABLED=0 \
	go test -count=1 -timeout 120s .
