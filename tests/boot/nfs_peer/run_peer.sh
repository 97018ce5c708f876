#!/bin/sh
# run_peer.sh PEER ARGS...: rpcbind and the NFS test peer in a mount
# namespace of their own (a private /run for rpcbind's socket and lock), so
# that neither the host's rpcbind nor another test's is touched. Run it
# inside the test's network namespace; it ends both when it is killed.
exec unshare -m sh -c '
mount -t tmpfs tmpfs /run || exit 1
mkdir -p /run/rpcbind
rpcbind -w -f &
bind=$!
trap "kill \$peer \$bind 2>/dev/null; exit 0" TERM INT
i=0
until rpcinfo -p 127.0.0.1 >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -gt 100 ] && { echo "rpcbind did not start"; kill $bind; exit 1; }
  sleep 0.05
done
"$@" &
peer=$!
wait $peer
kill $bind 2>/dev/null
' run_peer "$@"
