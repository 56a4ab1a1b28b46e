#ifndef HALMIRET_TEST_UTIL_PERMISSION_BITS_H
#define HALMIRET_TEST_UTIL_PERMISSION_BITS_H

// Makes the permission bits of files bind a test's forked child, as they bind a user's node, when
// the tests run as root (whom the bits do not stop).

namespace test {

/** In a forked child (it changes the whole process): root keeps its user but gives up every
 *  effective capability, those that let it pass any permission bits among them, so that the bits
 *  of the files it made (the test's own, which it owns) apply to it as to their owner. Keeping the
 *  user, rather than becoming an unprivileged one, lets the child still reach the test's folder
 *  through a temporary folder only its owner may search (mode 0700). Any other user is bound
 *  already. False when the capabilities could not be given up. */
[[nodiscard]] bool ObeyPermissionBits();

} // namespace test

#endif
