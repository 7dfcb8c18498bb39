// The path the math library chose and why, from its own decision(), in a
// build of the library compiled without copy elision: the reason text must
// be the one the ordinary build gives (a reason that pointed into a copied
// object would be garbage here).
#include <stdio.h>

#include "math/vector_math.hpp"

int main() {
    const siteamp::math::Decision& d = siteamp::math::decision();
    printf("%s\n%s\n%d\n", siteamp::math::path_name(d.path), d.reason, d.warn ? 1 : 0);
    return 0;
}
