#ifndef HALMIRET_SCRIPT_DESCRIPTOR_INFER_H
#define HALMIRET_SCRIPT_DESCRIPTOR_INFER_H

// Descriptor inference inside the descriptor module: the most specific descriptor of a script
// in one context, from what a signing provider knows.

#include <script/descriptor_impl.h>
#include <script/descriptor_keyparse.h>

#include <memory>

/** Nothing when no rule of the context fits; at TOP always a descriptor (addr() or raw() at
 *  the least). */
std::unique_ptr<DescriptorImpl> InferDescriptorInContext(const CScript& script, ParseScriptContext ctx,
                                                         const SigningProvider& provider);

#endif // HALMIRET_SCRIPT_DESCRIPTOR_INFER_H
