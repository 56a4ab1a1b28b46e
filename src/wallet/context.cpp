#include <wallet/context.h>

namespace wallet {

WalletContext::WalletContext() = default;
// Members go in reverse declaration order: the callbacks, then the wallet references.
WalletContext::~WalletContext() = default;

} // namespace wallet
