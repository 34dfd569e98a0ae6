#include "support/wine.h"

namespace qel::test {

bool underWine() { return false; }

}  // namespace qel::test
