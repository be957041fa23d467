/*
 * Compares two JSON values by content, recursing through objects and arrays.
 */
#include "mox/record/json.hpp"

namespace mox::record::json {

bool same_value(const Value& a, const Value& b) {
  // Signed and unsigned 5 differ in type yet are equal, so integers are compared before the type
  // test, which still tells 1 from 1.0.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      // With equal sizes and unique keys, finding each key of `a` in `b` is enough.
      const auto other = b.find(key);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace mox::record::json
