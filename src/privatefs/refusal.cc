#include "privatefs/refusal.h"

#include "common/trace.h"

namespace qel::privatefs::detail {

void refused(const std::string& path, std::string_view rule) {
  if (trace::on()) trace::write("private file " + trace::quote(path) + " refused: " + std::string(rule));
}

}  // namespace qel::privatefs::detail
