"""A node that kills itself (SIGKILL) once the k-th step of an operation is done: the node reads
the step from an environment variable at its start and logs each step it reaches to its stderr as
"<operation> step <n>: <name>"."""

import http.client
import os
import signal

from test_framework.util import assert_equal


def killed_after_step(node, variable, k, call, operation):
    """Starts `node` with `variable` set to `k` and runs `call()`. Answers the last step line of
    `operation` the node logged before it killed itself ("killed" when it logged none), or None
    when `call` returned: the operation has no k-th step and ran to its end, on a node still up."""
    os.environ[variable] = str(k)
    try:
        node.start()
    finally:
        del os.environ[variable]
    try:
        call()
    except (OSError, http.client.HTTPException):
        pass  # the connection goes with the process
    else:
        return None
    assert_equal(node.reap(), -signal.SIGKILL, f"the node's exit after {operation} step {k}")
    with open(os.path.join(node.datadir, "stderr.txt"), encoding="utf8") as f:
        steps = [line for line in f.read().splitlines() if line.startswith(f"{operation} step ")]
    return steps[-1] if steps else "killed"
