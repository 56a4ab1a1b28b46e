#!/bin/sh
# A stand-in for an external signer program. Called as: signer.sh DIR ARGUMENT...
# Records each argument on a line of DIR/argv and, with --stdin, the standard input in DIR/stdin;
# copies DIR/stderr (if any) to standard error, answers with DIR/reply and exits with the status
# in DIR/status (0 when absent).
dir=$1
shift
printf '%s\n' "$@" > "$dir/argv"
for arg in "$@"; do
    if [ "$arg" = "--stdin" ]; then
        cat > "$dir/stdin"
    fi
done
if [ -f "$dir/stderr" ]; then
    cat "$dir/stderr" >&2
fi
cat "$dir/reply"
if [ -f "$dir/status" ]; then
    exit "$(cat "$dir/status")"
fi
exit 0
