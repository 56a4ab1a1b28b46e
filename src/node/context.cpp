#include <node/context.h>

#include <addrman.h>
#include <banman.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/kernel_notifications.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <txmempool.h>
#include <util/scheduler.h>
#include <validation.h>

namespace node {

// Defined here, where the owned types are complete.
NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;

} // namespace node
