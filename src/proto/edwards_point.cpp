#include "edwards_point.hpp"

#include <openssl/bn.h>

#include <memory>

#include "mox/platform/fatal.hpp"

namespace mox::proto::identity {

namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The big-number library fails only when memory runs out.
void check(int ok) {
  if (ok == 0) platform::fatal("big-number arithmetic failed: out of memory");
}

Bn make_bn() {
  Bn n(BN_new());
  if (!n) platform::fatal("big-number arithmetic failed: out of memory");
  return n;
}

Bn from_word(BN_ULONG w) {
  Bn n = make_bn();
  check(BN_set_word(n.get(), w));
  return n;
}

}  // namespace

bool is_curve_point(const std::array<std::uint8_t, 32>& compressed) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) platform::fatal("big-number arithmetic failed: out of memory");
  BN_CTX* c = ctx.get();

  // p = 2^255 - 19
  Bn p = make_bn();
  check(BN_set_bit(p.get(), 255));
  check(BN_sub_word(p.get(), 19));

  // The low 255 bits, little-endian, are y; the top bit is the sign of x.
  std::array<std::uint8_t, 32> y_bytes = compressed;
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  if (!y) platform::fatal("big-number arithmetic failed: out of memory");
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  Bn d = make_bn();
  Bn denominator_inverse(BN_mod_inverse(nullptr, from_word(121666).get(), p.get(), c));
  if (!denominator_inverse) platform::fatal("big-number arithmetic failed: out of memory");
  check(BN_mod_mul(d.get(), from_word(121665).get(), denominator_inverse.get(), p.get(), c));
  check(BN_mod_sub(d.get(), p.get(), d.get(), p.get(), c));

  // From -x^2 + y^2 = 1 + d x^2 y^2: x^2 = (y^2 - 1) / (d y^2 + 1).
  const Bn one = from_word(1);
  Bn y2 = make_bn();
  check(BN_mod_sqr(y2.get(), y.get(), p.get(), c));
  Bn u = make_bn();
  check(BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), c));
  Bn v = make_bn();
  check(BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c));
  check(BN_mod_add(v.get(), v.get(), one.get(), p.get(), c));
  // v is never 0: -1/d is not a square modulo p.
  Bn v_inverse(BN_mod_inverse(nullptr, v.get(), p.get(), c));
  if (!v_inverse) platform::fatal("big-number arithmetic failed: d y^2 + 1 has no inverse");
  Bn x2 = make_bn();
  check(BN_mod_mul(x2.get(), u.get(), v_inverse.get(), p.get(), c));

  // x = 0 has no negative form.
  if (BN_is_zero(x2.get())) return !x_negative;

  // Euler's criterion: x^2 has a square root exactly when x2^((p-1)/2) = 1.
  Bn half = make_bn();
  check(BN_sub(half.get(), p.get(), one.get()));
  check(BN_rshift1(half.get(), half.get()));
  Bn legendre = make_bn();
  check(BN_mod_exp(legendre.get(), x2.get(), half.get(), p.get(), c));
  return BN_is_one(legendre.get()) != 0;
}

}  // namespace mox::proto::identity
