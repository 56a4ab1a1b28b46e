"""End-to-end tests of the node: start real node processes on loopback and speak JSON-RPC to them."""
