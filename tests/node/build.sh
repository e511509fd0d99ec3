#!/bin/sh
# Builds the test node (or the Go package in package-dir) offline from Debian's Go packages
# (GOPATH mode), with the Go build cache GOCACHE names (by default one beside the output).
# Usage: build.sh [output-path [package-dir]]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/bin/zarvex-test-node}
outdir=$(dirname "$out")
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
cd "${2:-$here}"
exec env GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off \
	GOCACHE="${GOCACHE:-$outdir/.gocache}" CGO_ENABLED=0 \
	go build -trimpath -o "$outdir/$(basename "$out")" .
