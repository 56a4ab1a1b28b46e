#!/bin/sh
# Runs a command as root of a user namespace of its own, so that a test inside it can make its own
# network namespace even once it has threads (as every process under ThreadSanitizer has). Where
# user namespaces are unavailable the command runs as it is, and such a test says why it skips.
#   test/run_in_user_namespace.sh COMMAND [ARGUMENTS...]
if unshare --user --map-root-user true 2>/dev/null; then
  exec unshare --user --map-root-user "$@"
fi
exec "$@"
